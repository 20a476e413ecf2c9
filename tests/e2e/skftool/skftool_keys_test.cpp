// skftool_keys_test.cpp - choosing a key: several attached with and without --key, a key another
// program holds, a path with no key behind it, why no key was found; the --json documents; labels
// in UTF-8 and labels that are not.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_value.h"
#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

using ::testing::HasSubstr;

// Runs skftool against virtual keys started by the fixture and compares exit codes, messages and
// --json documents with the expected ones. The tests attach keys with AddKey, then take them
// through free, held and stopped, and judge each state by the output of a fresh run. JSON output
// goes through one helper that expects exit code 0 and parsable text; on a failure it records it
// and hands back a default value instead of ending the test. Labels, serial numbers and files
// written by one run serve as selectors or expected values for later ones, so the order of the
// steps matters.
JsonValue Json(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string error;
  std::optional<JsonValue> value = ParseJson(r.out, &error);
  EXPECT_TRUE(value.has_value()) << error << " in: " << r.out;
  return value.value_or(JsonValue{});
}

TEST_F(SkftoolTest, SeveralKeysNeedKeyForChangesAndNameTheKeyForReads) {
  const std::string alpha = AddKey("alpha");
  const std::string beta = AddKey("beta");
  // The listing order matters below: beta is expected at index 1, so alpha is the first key, the
  // one a read-only command falls back to.
  const JsonValue listed = Json(Skftool({"list", "--json"}));
  ASSERT_EQ(listed["keys"].items.size(), 2u);
  // Kept because beta is chosen by this serial number further down.
  const std::string beta_serial = listed["keys"][1]["serial"].text;
  EXPECT_EQ(listed["keys"][1]["name"].text, "beta");
  EXPECT_EQ(listed["keys"][1]["path"].text, beta);
  EXPECT_EQ(listed["keys"][1]["state"].text, "ready");
  EXPECT_EQ(beta_serial.size(), 16u);

  // Commands that change a key, or spend a PIN try, refuse to guess.
  const std::vector<std::vector<std::string>> changing = {{"label", "set", "x"},
                                                          {"pin", "verify"},
                                                          {"keygen", "c"},
                                                          {"container", "create", "c"},
                                                          {"devauth", "--factory-key"},
                                                          {"file", "read", "f", "--login", "user"}};
  // The PIN is supplied, so a missing PIN cannot be the reason for the refusal; what remains is
  // the choice between two keys. Exit code 2 marks it as wrong usage.
  for (const auto& args : changing) {
    SCOPED_TRACE(args[0]);
    RunResult r = SkftoolWithPin(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr("2 keys attached: choose one with --key"));
  }
  // Read-only commands use the first and say so on standard error.
  RunResult read = Skftool({"pin", "info"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // The whole of standard error is compared, so the notice must be this one line and nothing more.
  EXPECT_EQ(read.err, "skftool: 2 keys attached, using alpha (" + alpha + "); choose one with --key\n");

  // --key by name, path, serial number and label all choose beta.
  ASSERT_EQ(Skftool({"--key", "beta", "label", "set", "Beta key"}).exit_code, 0);
  // Alpha still has its factory label, so reading back "Beta key" proves that beta was chosen. The
  // empty standard error shows that the "using ..." notice is dropped once --key is given. Here
  // --key follows the command, while the run above puts it first; both places must work.
  for (const std::string& selector : {std::string("beta"), beta, beta_serial, std::string("Beta key")}) {
    SCOPED_TRACE(selector);
    RunResult r = Skftool({"label", "--key", selector});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Beta key\n");
    EXPECT_EQ(r.err, "");
  }
  // The same command was refused in the loop above; naming the key is all that changed.
  RunResult verified = SkftoolWithPin({"--key", "alpha", "pin", "verify"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;

  // Two keys with one label: the label does not choose.
  ASSERT_EQ(Skftool({"--key", "beta", "label", "set", "QVSKF VKEY"}).exit_code, 0);
  RunResult ambiguous = Skftool({"--key", "QVSKF VKEY", "info"});
  EXPECT_EQ(ambiguous.exit_code, 2);
  EXPECT_THAT(ambiguous.err, HasSubstr("2 keys have the label 'QVSKF VKEY': choose one by name or serial number"));
}

TEST_F(SkftoolTest, ABusyKeyIsToldApartFromAMissingPath) {
  const std::string path = AddKey("held");
  ASSERT_TRUE(HoldKey(path));
  // With one key attached there is nothing to choose, so the run gets as far as connecting and
  // fails there: exit code 1, not the 2 of wrong usage.
  RunResult busy = Skftool({"info"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_THAT(busy.err, HasSubstr("skftool: connect to " + path +
                                  ": SAR_MEMORYERR (0x0A00000E); another program "
                                  "holds this key"));
  // A held key keeps its row, with dashes in the two columns that cannot be filled while it is
  // busy. The path goes into the pattern unescaped, so its dots match any character.
  RunResult list = Skftool({"list"});
  EXPECT_THAT(list.out, ::testing::MatchesRegex("NAME.*\nheld +- +- +busy +" + path + "\n"));
  // Chosen by the serial number `list` showed before: a busy key cannot say it, and the message
  // says so rather than that no key has it.
  ReleaseKey();
  const RunResult described = Skftool({"--json", "list"});
  const std::string serial_field = "\"serial\": \"";
  // The serial number is cut out of the raw text: the search string is 11 characters long, so the
  // value starts at `at` + 11 and runs for 16 characters. This relies on the single space printed
  // after the colon.
  const std::size_t at = described.out.find(serial_field);
  ASSERT_NE(at, std::string::npos) << described.out;
  const std::string serial = described.out.substr(at + serial_field.size(), 16);
  // The key has to be held again here: reading the serial number needed it free, and the message
  // under test appears only while it is busy.
  ASSERT_TRUE(HoldKey(path));
  RunResult by_serial = Skftool({"--key", serial, "info"});
  EXPECT_EQ(by_serial.exit_code, 1);
  EXPECT_THAT(by_serial.err, HasSubstr("skftool: no key with the name, serial number or label '" + serial +
                                       "' (attached: held); busy, so its serial number and label are unknown: held"));
  EXPECT_EQ(std::count(by_serial.err.begin(), by_serial.err.end(), '\n'), 1) << by_serial.err;
  ReleaseKey();
  // Once released, the key answers again, so the failures above came from the connection being
  // held.
  EXPECT_EQ(Skftool({"info"}).exit_code, 0);

  StopKeys();  // the socket goes with the key
  RunResult gone = Skftool({"--key", path, "info"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, HasSubstr("skftool: connect to " + path + ": no key at this path"));
}

TEST_F(SkftoolTest, NoKeyFoundSaysWhatWasSearched) {
  // This must run before the first AddKey, while the key directory does not exist yet; later cases
  // get other messages.
  RunResult absent = Skftool({"info"});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_THAT(absent.err, HasSubstr("no key found: " + key_dir() +
                                    " does not exist (no virtual key was started "
                                    "there); and no USB key plugged in"));

  AddKey("k");
  // The key is still running, so the mode alone causes the refusal. Restoring 0700 below makes the
  // same key usable again without a restart.
  ASSERT_EQ(chmod(key_dir().c_str(), 0755), 0);
  RunResult open_dir = Skftool({"info"});
  EXPECT_EQ(open_dir.exit_code, 1);
  EXPECT_THAT(open_dir.err,
              HasSubstr(key_dir() + " was refused: group or others may use it (mode 0755; chmod 700 it)"));
  ASSERT_EQ(chmod(key_dir().c_str(), 0700), 0);
  EXPECT_EQ(Skftool({"info"}).exit_code, 0);

  StopKeys();  // the directory stays, empty
  RunResult empty = Skftool({"info"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_THAT(empty.err, HasSubstr("skftool: no key found in " + key_dir() +
                                   " (no running virtual key there) and no USB key plugged in"));

  // The value passed here replaces the test's own key directory, and a relative one is refused
  // with its own message instead of being searched.
  RunResult relative = Skftool({"info"}, {{"QVSKF_VKEY_DIR", "keys"}});
  EXPECT_EQ(relative.exit_code, 1);
  EXPECT_THAT(relative.err, HasSubstr("QVSKF_VKEY_DIR is not an absolute path"));
}

// Every command that prints data prints one JSON document with --json.
TEST_F(SkftoolTest, JsonDocumentsParse) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("json");
  // These three steps supply expected values for later checks: pub.pem must equal the exported
  // key, f1 must report size 10, and the message is what gets digested and signed.
  ASSERT_EQ(SkftoolWithPin({"keygen", "c1", "-o", Path("pub.pem")}).exit_code, 0);
  ASSERT_EQ(Skftool({"file", "create", "f1", "-s", "10"}).exit_code, 0);
  WriteFile("message", "abc");

  const JsonValue info = Json(Skftool({"info", "--json"}));
  EXPECT_EQ(info["label"].text, "QVSKF VKEY");
  EXPECT_EQ(info["max_buffer"].number, 32768);
  EXPECT_EQ(info["name"].text, "json");
  const JsonValue pins = Json(Skftool({"--json", "pin", "info"}));
  // The only PIN given to this key so far was the right one, in keygen, so the full count is
  // expected.
  EXPECT_EQ(pins["user"]["tries_left"].number, 10);
  EXPECT_TRUE(pins["admin"]["default_pin"].boolean);
  EXPECT_EQ(Json(Skftool({"apps", "--json"}))["applications"][0].text, "DEFAULT_APP");
  EXPECT_EQ(Json(Skftool({"files", "--json"}))["files"][0].text, "f1");
  EXPECT_EQ(Json(Skftool({"containers", "--json"}))["containers"][0].text, "c1");
  EXPECT_EQ(Json(Skftool({"file", "info", "f1", "--json"}))["size"].number, 10);
  const JsonValue container = Json(Skftool({"container", "info", "c1", "--json"}));
  // A plain keygen makes the signing pair only, so the exchange flag must be false.
  EXPECT_TRUE(container["signing_key"].boolean);
  EXPECT_FALSE(container["exchange_key"].boolean);
  const JsonValue pubkey = Json(Skftool({"pubkey", "export", "c1", "--json"}));
  EXPECT_EQ(pubkey["pem"].text, ReadFile("pub.pem"));
  EXPECT_EQ(pubkey["x"].text.size(), 64u);
  // 16 random bytes are printed as two hex digits each, which gives 32 characters.
  EXPECT_EQ(Json(Skftool({"random", "16", "--json"}))["random"].text.size(), 32u);
  EXPECT_EQ(Json(Skftool({"label", "--json"}))["label"].text, "QVSKF VKEY");
  // SM3("abc"), the standard's example.
  EXPECT_EQ(Json(Skftool({"digest", "-i", Path("message"), "--json"}))["sm3"].text,
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  ASSERT_EQ(SkftoolWithPin({"sign", "c1", "-i", Path("message"), "-o", Path("message.sig")}).exit_code, 0);
  // Signing needed the PIN; verifying runs without one.
  EXPECT_TRUE(Json(Skftool({"verify", "-c", "c1", "-s", Path("message.sig"), "-i", Path("message"), "--json"}))
                  ["verified"]
                      .boolean);
  const JsonValue list = Json(Skftool({"list", "--json"}));
  EXPECT_EQ(list["keys"][0]["label"].text, "QVSKF VKEY");
}

TEST_F(SkftoolTest, LabelsAreUtf8AndWhatIsNotIsShownEscaped) {
  AddKey("labels");
  // 12 characters but 17 bytes: ü takes two bytes and each Chinese character three. That stays
  // within the 32 bytes a label may have.
  const std::string label = "Schl\xc3\xbcssel \xe5\xaf\x86\xe9\x92\xa5";  // "Schlüssel 密钥"
  ASSERT_EQ(Skftool({"label", "set", label}).exit_code, 0);
  EXPECT_THAT(Skftool({"info"}).out, HasSubstr("Label:                 " + label + "\n"));
  EXPECT_EQ(Skftool({"label"}).out, label + "\n");
  std::string error;
  const auto json = ParseJson(Skftool({"info", "--json"}).out, &error);
  ASSERT_TRUE(json.has_value()) << error;
  EXPECT_EQ((*json)["label"].text, label);

  // A label written past the tool ("ab", FF, "c", then ESC) is shown escaped, never raw.
  RunResult raw = Skftool({"transmit", "12000c800200000000056162ff631b"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_THAT(raw.out, ::testing::EndsWith("9000\n"));
  EXPECT_EQ(Skftool({"label"}).out, "ab\\xffc\\x1b\n");
  const auto escaped = ParseJson(Skftool({"label", "--json"}).out, &error);
  ASSERT_TRUE(escaped.has_value()) << error;
  // The parsed text still contains the backslashes, so JSON readers get the same escaped form as
  // the plain output, and the document stays valid despite the bad byte.
  EXPECT_EQ((*escaped)["label"].text, "ab\\xffc\\x1b");
}

}  // namespace
}  // namespace skftool_e2e
