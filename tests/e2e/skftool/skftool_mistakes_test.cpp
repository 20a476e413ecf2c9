// skftool_mistakes_test.cpp - the mistakes a user makes, each with the one line skftool answers
// and its exit code: 2 for wrong usage (nothing sent to the key), 1 for what the key or the
// library refused.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the table: a command line, the variables set for that run, and what must come back.
// The exit code is compared exactly, while the message need only occur somewhere in standard
// error, so a row can carry just the part that tells its mistake from the others.
struct Mistake {
  const char* label;
  // An argument that starts with '@' stands for a file in the test's work directory; the loop
  // below expands it.
  std::vector<std::string> args;
  // Empty means that no PIN is available at all, because the fixture removes QVSKF_PIN and gives
  // the program no terminal; the "no PIN and no terminal" row depends on this.
  Environment env;
  int exit_code;
  std::string message;  // part of standard error
};

// Prepares one key with two files and a container, runs each row against that same key, and lists
// the key at the end. Since the rows share the key, none of them may change it: a new row that
// succeeds in creating something breaks the final listings.
TEST_F(SkftoolTest, MistakesAreOneLineWithTheExitCode) {
  // The name is part of the expectations: a row selects the key with `--key usage`, and the "no
  // such key" row expects "(attached: usage)", so no second key may be attached here.
  const std::string path = AddKey("usage");
  // Serves two rows: as a signature that is not DER, and as a path that exists but is no key.
  WriteFile("sig", "not a signature");
  WriteFile("notcert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Four bytes, the exact size of both files on the key. Written at offset 0 it fits, so the
  // access-denied rows fail on rights and not on length; at offset 2 it would end at byte 6 of 4.
  WriteFile("four", "1234");
  // The byte 0xFF never occurs in UTF-8. The literal is split because "\xffc" would be read as one
  // longer hex escape.
  const std::string invalid_utf8 =
      "ab\xff"
      "c";
  // A file only the user may write, for the access-denied case.
  ASSERT_EQ(
      Skftool({"file", "create", "private", "-s", "4", "--read-rights", "user", "--write-rights", "user"}).exit_code,
      0);
  // A file anyone may read and write, for reads and writes past its end.
  ASSERT_EQ(Skftool({"file", "create", "small", "-s", "4"}).exit_code, 0);
  // The factory image has this one value for both PINs, so the `--login admin` row presents a
  // correct administrator PIN and is refused by the file's rights alone.
  const Environment pin = {{"QVSKF_PIN", kFactoryPin}};
  // The last row asks for this container's exchange key, which this command does not make, and the
  // final listing expects the container.
  ASSERT_EQ(SkftoolWithPin({"keygen", "signer", "-o", Path("signer.pem")}).exit_code, 0);
  // Limits are tested just outside their range: a label of 33 bytes where 32 is the most, PINs of
  // 5 and 14 characters around the allowed 6 to 13. Going past a file's end gives exit 2 for a
  // read but exit 1 for a write, where the library is the one to refuse.
  const std::vector<Mistake> mistakes = {
      // Wrong usage: exit 2.
      {"no command", {}, {}, 2, "skftool: A subcommand is required"},
      {"unknown command", {"frobnicate"}, {}, 2, "skftool: unknown command 'frobnicate'"},
      {"unknown command in a group", {"file", "frobnicate"}, {}, 2, "skftool: unknown command 'file frobnicate'"},
      {"unknown command after a global option",
       {"--key", "usage", "frobnicate"},
       {},
       2,
       "skftool: unknown command 'frobnicate'"},
      {"unknown option", {"list", "--frobnicate"}, {}, 2, "--frobnicate"},
      {"random without a count", {"random"}, {}, 2, "count is required"},
      {"random of zero", {"random", "0"}, {}, 2, "not in range"},
      {"group without its command", {"file"}, {}, 2, "A subcommand is required"},
      {"file without its size", {"file", "create", "f"}, {}, 2, "--size is required"},
      {"file too large", {"file", "create", "f", "--size", "8192"}, {}, 2, "not in range"},
      {"bad rights", {"file", "create", "f", "-s", "1", "--read-rights", "somebody"}, {}, 2, "rights"},
      {"verify with two keys", {"verify", "-c", "x", "-p", "y", "-s", "z"}, {}, 2, "excludes"},
      {"signature not DER", {"verify", "-c", "x", "-s", "@sig", "-i", "@sig"}, {}, 2, "ECDSA-Sig-Value"},
      {"label too long", {"label", "set", std::string(33, 'L')}, {}, 2, "a label is 1 to 32 bytes of UTF-8"},
      {"label not UTF-8", {"label", "set", invalid_utf8}, {}, 2, "the label is not printable UTF-8"},
      {"sm4 without a direction", {"sm4", "-m", "ecb"}, {}, 2, "--encrypt or --decrypt"},
      {"no PIN and no terminal", {"pin", "verify"}, {}, 2, "set QVSKF_PIN, run on a terminal, or give --pin"},
      {"PIN too short", {"pin", "verify", "--pin", "12345"}, {}, 2, "skftool: a PIN has 6 to 13 characters"},
      {"PIN too long", {"pin", "verify", "--pin", "12345678901234"}, {}, 2, "skftool: a PIN has 6 to 13 characters"},
      {"new PIN too short",
       {"pin", "change"},
       {{"QVSKF_PIN", kFactoryPin}, {"QVSKF_NEW_PIN", "123"}},
       2,
       "a PIN has 6 to 13 characters"},
      {"initcard unconfirmed", {"initcard", "--factory-key"}, {}, 2, "add --yes-erase-everything"},
      {"transmit not hex", {"transmit", "zz"}, {}, 2, "not hex digits"},
      {"transmit too short", {"transmit", "0102"}, {}, 2, "a command frame is 10 to 65024 bytes"},
      {"SM4-CBC without IV",
       {"encrypt", "--sm4", "-i", "@four"},
       {{"QVSKF_SM4_KEY", std::string(32, '0')}},
       2,
       "CBC needs --iv"},
      {"request subject", {"req", "c", "--subject", "CN=x"}, pin, 2, "--subject is /TYPE=value"},
      {"not a certificate", {"cert", "import", "c", "-i", "@notcert"}, pin, 2, "not a PEM certificate"},
      {"missing input file", {"digest", "-i", "@nothing-here"}, {}, 2, "cannot open"},
      {"device key of the wrong length", {"devauth", "--devauth-key", "abc"}, {}, 2, "32 hex digits or 16 characters"},
      {"read past the end of a file",
       {"file", "read", "small", "--offset", "2", "--size", "4"},
       {},
       2,
       "skftool: --offset 2 and --size 4 go past the end of file small (4 bytes)"},
      // Refused by the key or the library: exit 1, the step, the code by name, its meaning, a hint.
      {"no such key",
       {"--key", "gamma", "info"},
       {},
       1,
       "skftool: no key with the name, serial number or label 'gamma' (attached: usage)"},
      {"no key at a path",
       {"--key", "@nothing.sock", "info"},
       {},
       1,
       "no key at this path; `skftool list` shows the keys attached"},
      {"a path that is no key", {"--key", "@sig", "info"}, {}, 1,
       "not a key the library lists (`skftool list` shows them)"},
      {"access denied",
       {"file", "write", "private", "-i", "@four"},
       {},
       1,
       "skftool: write file private: card status 6982 (0x00006982), access denied; needs the user PIN: add --login "
       "user (or --login admin)"},
      {"access denied with the wrong PIN", {"file", "write", "private", "-i", "@four", "--login", "admin"}, pin, 1,
       "card status 6982 (0x00006982), access denied; the file's rights do not take the administrator PIN: try "
       "--login user"},
      {"write past the end of a file",
       {"file", "write", "small", "--offset", "2", "-i", "@four"},
       {},
       1,
       "skftool: write file small: SAR_INVALIDPARAMERR (0x0A000006); past the end of the file? `skftool file info "
       "small` shows its size"},
      {"no such file",
       {"file", "info", "nothing"},
       {},
       1,
       "skftool: file nothing: card status 6A82 (0x00006A82), no such file"},
      {"no such container",
       {"container", "info", "nothing"},
       {},
       1,
       "skftool: open container nothing: SAR_CONTAINER_NOT_EXISTS (0x0A000034); `skftool containers` lists them"},
      {"no such application",
       {"--app", "NOAPP", "files"},
       {},
       1,
       "skftool: open application NOAPP: SAR_APPLICATION_NOT_EXISTS (0x0A00002E)"},
      {"wrong device key",
       {"devauth", "--devauth-key", "00112233445566778899aabbccddeeff"},
       {},
       1,
       "skftool: device authentication: card status 6300 (0x00006300), wrong device key"},
      {"no such key pair", {"pubkey", "export", "signer", "--exchange"}, {}, 1,
       "skftool: export exchange public key: card status 6A88 (0x00006A88), no such key or object open"},
  };
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.label);
    std::vector<std::string> args = m.args;
    for (std::string& a : args) {
      // "@four" becomes the work directory's path of "four"; "@nothing-here" becomes a path where
      // no file exists, as its row needs. No row can therefore pass a literal argument that begins
      // with '@'.
      if (!a.empty() && a[0] == '@') a = Path(a.substr(1));
    }
    RunResult r = Skftool(args, m.env);
    EXPECT_EQ(r.exit_code, m.exit_code) << r.err;
    EXPECT_THAT(r.err, StartsWith("skftool: "));
    EXPECT_THAT(r.err, HasSubstr(m.message));
    // With the prefix check above, this fails if a usage text or a second diagnostic is printed
    // along with the message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "") << "nothing on standard output";
  }
  // An exact match: had one of the three refused `file create f` rows taken effect, "f" would be
  // listed too.
  EXPECT_EQ(Skftool({"files"}).out, "private\nsmall\n") << "no usage error created anything";
  // Likewise, the `req c` and `cert import c` rows must not have left a container "c".
  EXPECT_EQ(Skftool({"containers"}).out, "signer\n");
}

// No key is started here, so help and version have to work with none attached.
TEST_F(SkftoolTest, HelpAndVersionExitZero) {
  RunResult help = Skftool({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("devauth"));
  RunResult group_help = Skftool({"file", "write", "--help"});
  EXPECT_EQ(group_help.exit_code, 0);
  EXPECT_THAT(group_help.out, HasSubstr("--offset"));
  RunResult version = Skftool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The macro has to expand to a string literal, as it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(version.out, "skftool " QVSKF_PROJECT_VERSION "\n") << "the project's version";
  RunResult vkey_help = RunProgram(SKF_VKEY_PATH, {"--help"});
  EXPECT_EQ(vkey_help.exit_code, 0);
  EXPECT_THAT(vkey_help.out, HasSubstr("skf-vkey serve"));
}

// --list-commands: one line a command, "words<TAB>options<TAB>description", agreeing with what
// each command's --help shows; the device key options on exactly the commands that authenticate.
TEST_F(SkftoolTest, TheCommandListIsTheParsersTable) {
  RunResult list = Skftool({"--list-commands"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::map<std::string, std::vector<std::string>> options_of;  // command words -> option entries
  std::istringstream lines(list.out);
  std::string line;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    const std::size_t tab1 = line.find('\t');
    // When the first tab is missing, tab1 + 1 wraps to 0 and this search finds nothing either, so
    // the one assertion below covers both tabs.
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos);
    EXPECT_EQ(line.find('\t', tab2 + 1), std::string::npos) << "three fields";
    EXPECT_GT(line.size(), tab2 + 1) << "a description";
    const std::string words = line.substr(0, tab1);
    std::istringstream entries(line.substr(tab1 + 1, tab2 - tab1 - 1));
    // Creates the entry even for a command without options, so the map holds every listed command.
    std::vector<std::string>& options = options_of[words];
    for (std::string entry; entries >> entry;) options.push_back(entry);
    // The command's own help shows each of its options, by its last name.
    std::vector<std::string> args;
    std::istringstream split(words);
    for (std::string word; split >> word;) args.push_back(word);
    // Skftool() supplies the program itself: "skftool file write" is run as `file write --help`,
    // and the bare "skftool" line as `--help`.
    args.erase(args.begin());  // "skftool"
    args.push_back("--help");
    RunResult help = Skftool(args);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    for (const std::string& entry : options) {
      // Positional entries such as "<name>" are not looked up in the help.
      if (entry[0] != '-') continue;
      const std::string names = entry.substr(0, entry.find('='));
      // "-k,--key=TEXT" is cut to "-k,--key" and then to "--key". Without a comma, rfind gives
      // npos, npos + 1 is 0, and the whole name is used.
      EXPECT_THAT(help.out, HasSubstr(names.substr(names.rfind(',') + 1)));
    }
  }
  // If a command is missing from the list, operator[] yields an empty vector and the matcher
  // fails, with no separate lookup check needed.
  EXPECT_THAT(options_of["skftool"], ::testing::IsSupersetOf({"-k,--key=TEXT", "--pin=TEXT", "--json", "--version",
                                                               "--list-commands"}));
  EXPECT_THAT(options_of["skftool app create"],
              ::testing::IsSupersetOf({"<name>", "--admin-retries=UINT", "--admin-pin=TEXT", "--user-pin=TEXT"}));
  EXPECT_THAT(options_of["skftool sign"], ::testing::Contains("<container>"));
  std::vector<std::string> authenticating;
  for (const auto& [words, options] : options_of) {
    // The entry must match in full, "=TEXT" included; a command that has it must offer the other
    // two ways to give the device key as well.
    if (std::find(options.begin(), options.end(), "--devauth-key=TEXT") == options.end()) continue;
    authenticating.push_back(words);
    EXPECT_THAT(options, ::testing::IsSupersetOf({"--devauth-key-file=TEXT", "--factory-key"})) << words;
  }
  // An exact set in any order: a command that gains or loses the device key options fails here
  // until this list is changed.
  EXPECT_THAT(authenticating, ::testing::UnorderedElementsAre("skftool devauth", "skftool devkey change",
                                                              "skftool initcard", "skftool app create",
                                                              "skftool app delete"));
}

}  // namespace
}  // namespace skftool_e2e
