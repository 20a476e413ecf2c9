// skftool_test.cpp - the skftool program against running virtual keys, its outputs checked with
// the openssl command where OpenSSL can judge them.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPinIncorrect[] = "SAR_PIN_INCORRECT (0x0A000024)";

TEST_F(SkftoolTest, ListsKeysAndDescribesTheChosenOne) {
  RunResult none = Skftool({"list"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  RunResult no_key = Skftool({"info"});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_THAT(no_key.err, HasSubstr("skftool: no key found: " + key_dir() + " does not exist"));

  const std::string first = AddKey("alpha");
  const std::string second = AddKey("beta");
  RunResult list = Skftool({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // A header, then one key a line: name, label, serial number, state, path; no library lines.
  EXPECT_THAT(list.out, ::testing::MatchesRegex("NAME +LABEL +SERIAL +STATE +PATH\n"
                                                "alpha +QVSKF VKEY +[0-9A-F]{16} +ready +" + first + "\n"
                                                "beta +QVSKF VKEY +[0-9A-F]{16} +ready +" + second + "\n"));

  RunResult label = Skftool({"label", "set", "Second key", "--key", second});
  ASSERT_EQ(label.exit_code, 0) << label.err;

  RunResult info = Skftool({"info"});  // read-only: the first key, named on standard error
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_THAT(info.err, HasSubstr("2 keys attached, using alpha (" + first + "); choose one with --key"));
  EXPECT_THAT(info.out, HasSubstr("Key:                   " + first + "\n"));
  EXPECT_THAT(info.out, HasSubstr("Label:                 QVSKF VKEY\n"));
  EXPECT_THAT(info.out, HasSubstr("Hash algorithms:       0x00000001 (SM3)\n"));
  EXPECT_THAT(info.out, HasSubstr("Max buffer size:       32768 bytes\n"));
  RunResult info_second = Skftool({"--key", second, "info"});
  ASSERT_EQ(info_second.exit_code, 0) << info_second.err;
  EXPECT_EQ(info_second.err, "");
  EXPECT_THAT(info_second.out, HasSubstr("Label:                 Second key\n"));

  RunResult random = Skftool({"random", "40000", "--key", "alpha"});  // more than one card command's worth
  ASSERT_EQ(random.exit_code, 0) << random.err;
  EXPECT_EQ(random.out.size(), 2 * 40000u + 1);
  EXPECT_EQ(random.out.find_first_not_of("0123456789abcdef"), 2 * 40000u);
}

// Standard output holds the result alone, whatever the library's console setting says; with
// --verbose the library's lines go to standard error.
TEST_F(SkftoolTest, StandardOutputHoldsTheResultAlone) {
  AddKey("clean");
  for (const char* console : {"stdout", "stderr", "bogus"}) {
    SCOPED_TRACE(console);
    RunResult r = Skftool({"random", "4"}, {{"QVSKF_CONSOLE", console}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::MatchesRegex("[0-9a-f]{8}\n"));
    EXPECT_EQ(r.err, "");
  }
  RunResult verbose = Skftool({"--verbose", "random", "4"}, {{"QVSKF_CONSOLE", "stdout"}});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_THAT(verbose.out, ::testing::MatchesRegex("[0-9a-f]{8}\n"));
  EXPECT_THAT(verbose.err, HasSubstr("[LOGD]"));
  RunResult failed = Skftool({"--verbose", "file", "info", "nothing"});
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("===[Error Tips]:<SKF_GetFileInfo>:"));
}

// The signature skftool makes is what OpenSSL verifies with SM3 and the signer's ID, over
// messages that fit one digest command, fill it, and need several.
TEST_F(SkftoolTest, SignatureVerifiesInOpensslWithTheSignersId) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("signer");
  RunResult keygen = SkftoolWithPin({"keygen", "signing", "--out", Path("pub.pem")});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  EXPECT_THAT(ReadFile("pub.pem"), HasSubstr("-----BEGIN PUBLIC KEY-----"));

  struct Case {
    const char* label;
    std::size_t length;
    std::string id;  // empty: the default ID
  };
  const Case cases[] = {
      {"one byte", 1, ""},
      {"one update exactly", 32768, ""},
      {"three updates", 70000, ""},
      {"own ID", 100, "alice@example.com"},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("message", BinaryBytes(c.length, seed++));
    std::vector<std::string> sign = {"sign", "signing", "-i", Path("message"), "-o", Path("sig.der")};
    if (!c.id.empty()) sign.insert(sign.end(), {"--id", c.id});
    RunResult signed_ = SkftoolWithPin(sign);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;

    const std::string id = c.id.empty() ? "1234567812345678" : c.id;
    RunResult openssl = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("pub.pem"), "-rawin", "-in",
                                 Path("message"), "-sigfile", Path("sig.der"), "-digest", "sm3", "-pkeyopt",
                                 "distid:" + id});
    EXPECT_EQ(openssl.exit_code, 0) << openssl.out << openssl.err;
    RunResult wrong_id = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("pub.pem"), "-rawin", "-in",
                                  Path("message"), "-sigfile", Path("sig.der"), "-digest", "sm3", "-pkeyopt",
                                  "distid:someone else"});
    EXPECT_NE(wrong_id.exit_code, 0) << "the ID must enter the digest";

    // skftool verifies it too, with the key in the container and with the PEM file.
    std::vector<std::string> by_container = {"verify", "-c", "signing", "-s", Path("sig.der"), "-i", Path("message")};
    std::vector<std::string> by_file = {"verify", "-p", Path("pub.pem"), "-s", Path("sig.der"), "-i", Path("message")};
    for (auto* args : {&by_container, &by_file}) {
      if (!c.id.empty()) args->insert(args->end(), {"--id", c.id});
      RunResult verified = Skftool(*args);
      EXPECT_EQ(verified.exit_code, 0) << verified.err;
      EXPECT_EQ(verified.out, "signature verifies\n");
    }
  }

  // A changed message does not verify: exit 1 with the card's answer.
  WriteFile("message", BinaryBytes(100, 99));
  RunResult tampered = Skftool({"verify", "-p", Path("pub.pem"), "-s", Path("sig.der"), "-i", Path("message"),
                                "--id", "alice@example.com"});
  EXPECT_EQ(tampered.exit_code, 1);
  EXPECT_THAT(tampered.err, HasSubstr("signature does not verify: card status 6A80 (0x00006A80)"));

  // A second keygen would replace the pair: refused without --force.
  RunResult again = SkftoolWithPin({"keygen", "signing"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_THAT(again.err, HasSubstr("--force"));
  RunResult same_key = Skftool({"pubkey", "export", "signing"});
  ASSERT_EQ(same_key.exit_code, 0) << same_key.err;
  EXPECT_EQ(same_key.out, ReadFile("pub.pem"));
}

// What OpenSSL encrypts to the container's public key, skftool decrypts on the key; what skftool
// encrypts (DER or raw C1C3C2) decrypts again.
TEST_F(SkftoolTest, Sm2CiphertextsOfOpensslAndOfTheKeyDecrypt) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("cipher");
  ASSERT_EQ(SkftoolWithPin({"keygen", "box", "--out", Path("pub.pem")}).exit_code, 0);
  const std::string plaintext = BinaryBytes(1000, 7);
  WriteFile("plain", plaintext);

  RunResult by_openssl = Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("pub.pem"), "-in", Path("plain"),
                                  "-out", Path("openssl.der")});
  ASSERT_EQ(by_openssl.exit_code, 0) << by_openssl.err;
  RunResult decrypted = SkftoolWithPin({"decrypt", "box", "-i", Path("openssl.der")});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, plaintext);

  for (const char* form : {"der", "raw"}) {
    SCOPED_TRACE(form);
    RunResult encrypted = Skftool({"encrypt", "-p", Path("pub.pem"), "-f", form, "-i", Path("plain"), "-o", Path("ct")});
    ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
    EXPECT_EQ(ReadFile("ct")[0], form == std::string("der") ? '\x30' : '\x04');
    RunResult back = SkftoolWithPin({"decrypt", "box", "-i", Path("ct")});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, plaintext);
  }
}

TEST_F(SkftoolTest, FileWriteAndReadRoundTrip) {
  AddKey("files");
  ASSERT_EQ(Skftool({"file", "create", "notes", "--size", "8191"}).exit_code, 0);
  const std::string content = BinaryBytes(8191, 3);  // zeros and newlines included
  WriteFile("content", content);
  RunResult write = Skftool({"file", "write", "notes", "-i", Path("content")});
  ASSERT_EQ(write.exit_code, 0) << write.err;

  RunResult read = Skftool({"file", "read", "notes"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, content);  // whole file to standard output, byte for byte
  RunResult to_file = Skftool({"file", "read", "notes", "--offset", "8000", "-o", Path("tail")});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(ReadFile("tail"), content.substr(8000));

  WriteFile("patch", "PATCH");
  ASSERT_EQ(Skftool({"file", "write", "notes", "--offset", "10", "-i", Path("patch")}).exit_code, 0);
  RunResult patched = Skftool({"file", "read", "notes", "--offset", "8", "--size", "9"});
  ASSERT_EQ(patched.exit_code, 0) << patched.err;
  EXPECT_EQ(patched.out, content.substr(8, 2) + "PATCH" + content.substr(15, 2));

  RunResult info = Skftool({"file", "info", "notes"});
  EXPECT_THAT(info.out, HasSubstr("Size:         8191 bytes\n"));
  EXPECT_EQ(Skftool({"files"}).out, "notes\n");

  // Past the end: the library refuses, nothing is written.
  RunResult past = Skftool({"file", "write", "notes", "--offset", "8190", "-i", Path("patch")});
  EXPECT_EQ(past.exit_code, 1);
  EXPECT_THAT(past.err, HasSubstr("SAR_INVALIDPARAMERR (0x0A000006)"));

  ASSERT_EQ(Skftool({"file", "delete", "notes"}).exit_code, 0);
  EXPECT_EQ(Skftool({"files"}).out, "");
}

// A file only the user may read needs --login user, and reads with it.
TEST_F(SkftoolTest, FileRightsNeedTheLogin) {
  AddKey("rights");
  ASSERT_EQ(Skftool({"file", "create", "private", "-s", "4", "--read-rights", "user", "--write-rights", "user"}).exit_code, 0);
  WriteFile("four", "1234");
  RunResult refused = Skftool({"file", "write", "private", "-i", Path("four")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("card status 6982"));
  ASSERT_EQ(SkftoolWithPin({"file", "write", "private", "-i", Path("four"), "--login", "user"}).exit_code, 0);
  RunResult read = SkftoolWithPin({"file", "read", "private", "--login", "user"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "1234");
}

TEST_F(SkftoolTest, WrongPinExitsOneWithTheCodeAndTriesLeft) {
  AddKey("pins");
  RunResult first = Skftool({"pin", "verify"}, {{"QVSKF_PIN", "87654321"}});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_THAT(first.err, HasSubstr(std::string("verify user PIN: ") + kPinIncorrect + ", 9 tries left"));
  EXPECT_THAT(first.err + first.out, Not(HasSubstr("87654321")));  // the PIN is never shown

  RunResult by_option = Skftool({"pin", "verify", "--pin", "11111111"});
  EXPECT_EQ(by_option.exit_code, 1);
  EXPECT_THAT(by_option.err, HasSubstr(std::string(kPinIncorrect) + ", 8 tries left"));

  // A command that needs the PIN stops at it; nothing is created.
  RunResult create = Skftool({"container", "create", "c"}, {{"QVSKF_PIN", "00000000"}});
  EXPECT_EQ(create.exit_code, 1);
  EXPECT_THAT(create.err, HasSubstr(std::string(kPinIncorrect) + ", 7 tries left"));
  EXPECT_EQ(Skftool({"containers"}).out, "");

  // A wrong current PIN in a change reports the card's count too.
  RunResult change = Skftool({"pin", "change"}, {{"QVSKF_PIN", "99999999"}, {"QVSKF_NEW_PIN", "abcdefgh"}});
  EXPECT_EQ(change.exit_code, 1);
  EXPECT_THAT(change.err, HasSubstr(std::string("change user PIN: ") + kPinIncorrect + ", 6 tries left"));

  RunResult right = SkftoolWithPin({"pin", "verify"});
  EXPECT_EQ(right.exit_code, 0) << right.err;
  EXPECT_EQ(right.out, "user PIN verified, 10 tries left\n");
  RunResult info = Skftool({"pin", "info"});
  EXPECT_EQ(info.out,
            "user PIN: 10 of 10 tries left, default PIN\n"
            "administrator PIN: 10 of 10 tries left, default PIN\n");
}

// The host SM4 of the library, as skftool exposes it, equals OpenSSL's.
TEST_F(SkftoolTest, Sm4MatchesOpenssl) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  const std::string key = "0123456789abcdeffedcba9876543210";
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  WriteFile("key", key + "\n");
  // Lengths across the 1 MiB pieces the input is read in, and around them.
  for (std::size_t length : {0u, 1u, 16u, 37u, 4096u, 1048576u, 1048592u, 3000001u}) {
    for (const std::string mode : {"ecb", "cbc"}) {
      SCOPED_TRACE(std::to_string(length) + " bytes " + mode);
      auto sm4 = [&](const char* direction, const std::string& in, const std::string& out) {
        std::vector<std::string> args = {"sm4", direction, "-m", mode, "--key-file", Path("key"),
                                         "-i", Path(in), "-o", Path(out)};
        if (mode == "cbc") args.insert(args.end(), {"--iv", iv});
        return Skftool(args);
      };
      WriteFile("plain", BinaryBytes(length, static_cast<unsigned>(length)));
      std::vector<std::string> openssl = {"enc", "-sm4-" + mode, "-K", key, "-in", Path("plain"), "-out", Path("theirs")};
      if (mode == "cbc") openssl.insert(openssl.end(), {"-iv", iv});
      RunResult encrypted = sm4("-e", "plain", "mine");
      ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
      ASSERT_EQ(Openssl(openssl).exit_code, 0);
      EXPECT_EQ(ReadFile("mine"), ReadFile("theirs"));  // PKCS#7 padding as OpenSSL's
      RunResult back = sm4("-d", "mine", "back");
      ASSERT_EQ(back.exit_code, 0) << back.err;
      EXPECT_EQ(ReadFile("back"), ReadFile("plain"));
    }
  }
}

}  // namespace
}  // namespace skftool_e2e
