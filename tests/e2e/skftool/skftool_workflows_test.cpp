// skftool_workflows_test.cpp - the workflows of the people who issue and use keys: device
// authentication and the device key, card initialisation, key events, raw frames, certificate
// requests and certificates, SM4 and MAC with session keys on the key, SM3 digests, and a PIN
// blocked and unblocked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

using ::testing::HasSubstr;

// The tests need this value spelt out where a command takes the device key through --devauth-key,
// as `app create` does in the blocked PIN test. It is given there as 16 characters of text, while
// the replacement key in the next test is 32 hex digits.
constexpr char kFactoryDeviceKey[] = "1234567812345678";
// An option value for OpenSSL, passed with -sigopt when it signs, -vfyopt when it checks a request
// and -pkeyopt in pkeyutl. SM2 hashes the signer's ID into the signed digest, so the signing and
// the verifying side must name the same ID. It pairs with skftool runs that give no --id.
constexpr char kSignerId[] = "distid:1234567812345678";

// The steps build on one another: the factory key must work first, the change must then lock it
// out, and the new key has to be accepted from the environment, from a file and on the command
// line. Initialisation comes last because it wipes the applications.
TEST_F(SkftoolTest, DeviceKeyChangeAndCardInitialisation) {
  AddKey("issuer");
  RunResult factory = Skftool({"devauth", "--factory-key"});
  EXPECT_EQ(factory.exit_code, 0) << factory.err;
  EXPECT_EQ(factory.out, "device authenticated\n");

  const std::string new_key = "00112233445566778899aabbccddeeff";
  RunResult change = Skftool({"devkey", "change", "--factory-key"}, {{"QVSKF_NEW_DEVAUTH_KEY", new_key}});
  ASSERT_EQ(change.exit_code, 0) << change.err;
  // Repeating the command that succeeded above shows that the change replaced the device key
  // rather than adding a second one. The message must carry both the card status and the hint at
  // --devauth-key.
  RunResult old_key = Skftool({"devauth", "--factory-key"});
  EXPECT_EQ(old_key.exit_code, 1);
  EXPECT_THAT(old_key.err, HasSubstr("card status 6300 (0x00006300), wrong device key; this key's device key is not "
                                     "the factory one: give it with --devauth-key"));
  EXPECT_EQ(Skftool({"devauth"}, {{"QVSKF_DEVAUTH_KEY", new_key}}).exit_code, 0);
  // The file ends in a newline, as an editor would leave it, so reading the key has to cope with
  // it.
  WriteFile("device.key", new_key + "\n");
  RunResult from_file = Skftool({"devauth", "--devauth-key-file", Path("device.key")});
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;

  // Initialisation with the current device key erases the applications.
  RunResult init = Skftool({"initcard", "--yes-erase-everything", "--devauth-key", new_key});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "card initialised\n");
  // The exit code is checked beside the empty output, because a failed listing could print nothing
  // on standard output too.
  RunResult apps = Skftool({"apps"});
  EXPECT_EQ(apps.exit_code, 0) << apps.err;
  EXPECT_EQ(apps.out, "");
}

// The program is started with posix_spawn instead of through Skftool(), whose result already holds
// the exit code: here the keys have to change while the child is still running.
TEST_F(SkftoolTest, WaitPrintsArrivalsAndRemovals) {
  AddKey("first");
  // skftool wait -n 2 in the background, then one key in and one out.
  const std::string out_path = Path("wait.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 goes to a file that the test reads after the child has ended, so no pipe has to
  // be drained meanwhile. Standard error is left as the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string dir = "QVSKF_VKEY_DIR=" + key_dir();
  std::vector<std::string> argv_strings = {SKFTOOL_PATH, "wait", "-n", "2"};
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so argv_strings must not grow or go away
  // before posix_spawn has returned. The nullptr pushed below ends the list, as the call requires.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string env_dir = dir;
  // The child's environment consists of this one variable, so it looks at the test's key directory
  // and picks up no setting from the shell that runs the tests.
  char* envp[] = {env_dir.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, SKFTOOL_PATH, &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  usleep(700 * 1000);  // the wait takes its first look at the keys
  const std::string second = AddKey("second");
  // Time for the arrival to be noticed before the keys stop. If both changes fell between two
  // looks, the second key could come and go unseen.
  usleep(700 * 1000);
  StopKeys();
  int status = 0;
  // waitpid gives 0 while the child runs, so this polls up to 100 times at 100 ms, about 10
  // seconds in all, and stops as soon as the child has been reaped.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
  // The result is 0 only if the child is still running after the loop. If the loop has already
  // reaped it, the call fails with -1, and the status stored by the loop is the one judged below.
  // A child that hangs is killed and reaped before FAIL() leaves the test, so none outlives it.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "skftool wait did not end after two events";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string printed = ReadFile("wait.out");
  EXPECT_THAT(printed, HasSubstr("arrived second " + second + "\n"));
  // No name is expected here: StopKeys() is called with two keys attached, and the child ends
  // after its second event, so the removal it prints may be that of either key.
  EXPECT_THAT(printed, HasSubstr("removed "));
}

TEST_F(SkftoolTest, TransmitSendsAFrameAndPrintsTheAnswer) {
  AddKey("raw");
  // Get device information: the answer frame starts with the tag and ends with 9000.
  RunResult info = Skftool({"transmit",
                            "120007800400000000"
                            "00"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  // MatchesRegex must match the whole output, so this also demands lower-case hex, a single line
  // and nothing after the status.
  EXPECT_THAT(info.out, ::testing::MatchesRegex("12[0-9a-f]+9000\n"));
}

// Two containers are made so that the certificate for "me" can be offered to one whose key does
// not fit. The chain runs from the key pair to the request, the certificate, its import and
// export, and a signature checked with it.
TEST_F(SkftoolTest, RequestCertificateAndSignatureVerifyInOpenssl) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("pki");
  ASSERT_EQ(SkftoolWithPin({"keygen", "me", "-o", Path("pub.pem")}).exit_code, 0);
  ASSERT_EQ(SkftoolWithPin({"keygen", "other", "-o", Path("other.pem")}).exit_code, 0);

  for (const std::string id : {"1234567812345678", "alice@example.com"}) {
    SCOPED_TRACE(id);
    RunResult req = SkftoolWithPin({"req", "me", "--subject", "/CN=Alice/O=Example", "--id", id, "-o", Path("me.csr")});
    ASSERT_EQ(req.exit_code, 0) << req.err;
    RunResult verified = Openssl({"req", "-in", Path("me.csr"), "-verify", "-noout", "-vfyopt", "distid:" + id});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_THAT(verified.out + verified.err, HasSubstr("verify OK"));
    // The outcome is read from OpenSSL's text on either stream, not from its exit code. The same
    // request passed just above with the right ID, so the ID alone makes the difference.
    RunResult wrong_id = Openssl({"req", "-in", Path("me.csr"), "-verify", "-noout", "-vfyopt", "distid:someone"});
    EXPECT_THAT(wrong_id.out + wrong_id.err, HasSubstr("verify failure")) << "the ID enters the signature";
  }
  // me.csr is the request from the last round of the loop, as each round overwrites the file. The
  // public key in it must equal the PEM text that keygen wrote.
  RunResult subject = Openssl({"req", "-in", Path("me.csr"), "-noout", "-subject", "-pubkey"});
  EXPECT_THAT(subject.out, HasSubstr("CN = Alice, O = Example"));
  EXPECT_THAT(subject.out, HasSubstr(ReadFile("pub.pem")));

  // A throw-away CA certifies the request made with the default ID.
  ASSERT_EQ(SkftoolWithPin({"req", "me", "--subject", "/CN=Alice", "-o", Path("me.csr")}).exit_code, 0);
  ASSERT_EQ(
      Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", Path("ca.key")}).exit_code,
      0);
  ASSERT_EQ(Openssl({"req", "-x509", "-new", "-key", Path("ca.key"), "-subj", "/CN=CA", "-days", "1", "-sm3", "-sigopt",
                     kSignerId, "-out", Path("ca.pem")})
                .exit_code,
            0);
  // The two options do different work: -vfyopt gives the ID for checking the request's own
  // signature, -sigopt the ID for the signature the CA puts on the certificate.
  RunResult issued = Openssl({"x509", "-req", "-in", Path("me.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
                              "-CAcreateserial", "-days", "1", "-sm3", "-sigopt", kSignerId, "-vfyopt", kSignerId,
                              "-out", Path("me.pem")});
  ASSERT_EQ(issued.exit_code, 0) << issued.err;

  // The certificate goes only into the container whose key it certifies.
  RunResult wrong = SkftoolWithPin({"cert", "import", "other", "-i", Path("me.pem")});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_THAT(wrong.err, HasSubstr("the certificate's public key is not the signing key of container other; --force"));
  // "me" has a signing pair from keygen and no exchange pair, so there is no key to compare the
  // certificate with.
  RunResult no_exchange = SkftoolWithPin({"cert", "import", "me", "--exchange", "-i", Path("me.pem")});
  EXPECT_EQ(no_exchange.exit_code, 2);
  EXPECT_THAT(no_exchange.err, HasSubstr("container me has no exchange key for the certificate"));
  // With --force the mismatch refused above is let through. It touches container "other", so the
  // import into "me" below still starts without a certificate.
  EXPECT_EQ(SkftoolWithPin({"cert", "import", "other", "--force", "-i", Path("me.pem")}).exit_code, 0);
  RunResult stored = SkftoolWithPin({"cert", "import", "me", "-i", Path("me.pem")});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "signing certificate stored in container me\n");
  // Export runs without a PIN and must give back the PEM text exactly as OpenSSL wrote it.
  RunResult exported = Skftool({"cert", "export", "me"});
  EXPECT_EQ(exported.out, ReadFile("me.pem"));

  // A signature on the key verifies with the certificate in OpenSSL.
  WriteFile("message", BinaryBytes(5000, 11));
  ASSERT_EQ(SkftoolWithPin({"sign", "me", "-i", Path("message"), "-o", Path("message.sig")}).exit_code, 0);
  RunResult checked =
      Openssl({"pkeyutl", "-verify", "-certin", "-inkey", Path("me.pem"), "-rawin", "-in", Path("message"), "-sigfile",
               Path("message.sig"), "-digest", "sm3", "-pkeyopt", kSignerId});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("Signature Verified Successfully"));
}

// SM4 with a session key on the key, the MAC and SM3 equal OpenSSL's.
TEST_F(SkftoolTest, SessionKeySm4MacAndDigestMatchOpenssl) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("crypto");
  const std::string key = "0123456789abcdeffedcba9876543210";
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  WriteFile("key", key + "\n");
  // Empty, under a block, a block, one piece of the key's commands exactly, several pieces.
  for (std::size_t length : {0u, 5u, 16u, 32752u, 32768u, 100001u}) {
    // The seed follows from the length, so the data differ between lengths yet are the same on
    // each run.
    WriteFile("plain", BinaryBytes(length, static_cast<unsigned>(length) + 3));
    for (const std::string mode : {"ecb", "cbc"}) {
      SCOPED_TRACE(std::to_string(length) + " bytes " + mode);
      std::vector<std::string> common = {"--sm4", "-m", mode, "--key-file", Path("key")};
      // ECB takes no IV, so the option is added for CBC alone, here and for OpenSSL below.
      if (mode == "cbc") common.insert(common.end(), {"--iv", iv});
      std::vector<std::string> encrypt = {"encrypt", "-i", Path("plain"), "-o", Path("mine")};
      encrypt.insert(encrypt.end(), common.begin(), common.end());
      RunResult encrypted = Skftool(encrypt);
      ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
      std::vector<std::string> openssl = {"enc", "-sm4-" + mode, "-K",   key,
                                          "-in", Path("plain"),  "-out", Path("theirs")};
      if (mode == "cbc") openssl.insert(openssl.end(), {"-iv", iv});
      ASSERT_EQ(Openssl(openssl).exit_code, 0);
      // Equality covers the PKCS#7 padding, which always adds 1 to 16 bytes: empty input gives 16
      // bytes, 5 bytes give 16, 16 give 32, 32752 give 32768, and 100001 give 100016.
      EXPECT_EQ(ReadFile("mine"), ReadFile("theirs"));
      // Decryption starts from OpenSSL's ciphertext, so an error shared by skftool's two
      // directions cannot cancel itself out.
      std::vector<std::string> decrypt = {"decrypt", "-i", Path("theirs"), "-o", Path("back")};
      decrypt.insert(decrypt.end(), common.begin(), common.end());
      RunResult decrypted = Skftool(decrypt);
      ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
      EXPECT_EQ(ReadFile("back"), ReadFile("plain"));
    }
    SCOPED_TRACE(std::to_string(length) + " bytes digest and MAC");
    RunResult digest = Skftool({"digest", "-i", Path("plain")});
    RunResult theirs = Openssl({"dgst", "-sm3", "-r", Path("plain")});
    ASSERT_EQ(digest.exit_code, 0) << digest.err;
    // An SM3 digest is 32 bytes, hence 64 hex digits. Cutting there drops the file name that
    // OpenSSL prints after the digest with -r.
    EXPECT_EQ(digest.out.substr(0, 64), theirs.out.substr(0, 64));
    // The MAC is the last block of the padded CBC encryption.
    RunResult mac = Skftool({"mac", "--key-file", Path("key"), "--iv", iv, "-i", Path("plain")});
    ASSERT_EQ(mac.exit_code, 0) << mac.err;
    ASSERT_EQ(Openssl({"enc", "-sm4-cbc", "-K", key, "-iv", iv, "-in", Path("plain"), "-out", Path("cbc")}).exit_code,
              0);
    const std::string cbc = ReadFile("cbc");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string last;
    // Padding makes the ciphertext at least 16 bytes long even for empty input, so the subtraction
    // cannot wrap around.
    for (char c : cbc.substr(cbc.size() - 16)) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. For
      // example, 0xa7 gives 'a' from the high half and '7' from the low one.
      last += kDigits[static_cast<unsigned char>(c) >> 4];
      last += kDigits[static_cast<unsigned char>(c) & 15];
    }
    EXPECT_EQ(mac.out, last + "\n");
  }

  // A wrong key gives a wrong pad, refused.
  WriteFile("plain", "some text");
  ASSERT_EQ(Skftool({"encrypt", "--sm4", "--key-file", Path("key"), "--iv", iv, "-i", Path("plain"), "-o", Path("ct")})
                .exit_code,
            0);
  // The wrong key comes from the environment: 32 times 'a' is valid hex, so it is accepted as a
  // key and the failure shows up in the padding. Key, IV and text are fixed, so the garbled last
  // block is the same on each run.
  RunResult wrong = Skftool({"decrypt", "--sm4", "--iv", iv, "-i", Path("ct"), "-o", Path("out")},
                            {{"QVSKF_SM4_KEY", std::string(32, 'a')}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("the padding is wrong"));
  EXPECT_NE(access(Path("out").c_str(), F_OK), 0) << "a failed stream leaves no output file";
}

// The signer's digest (SM3 over Z || message) is what the key signs: the signature over the
// digest computed with -c verifies where OpenSSL computes Z itself.
TEST_F(SkftoolTest, DigestWithZMatchesTheSignature) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("z");
  ASSERT_EQ(SkftoolWithPin({"keygen", "s", "-o", Path("pub.pem")}).exit_code, 0);
  WriteFile("message", "abc");
  // The public key that enters Z comes from the container here and from the PEM file in the next
  // run. Both use the default ID, so the digests must agree, while the plain digest has no Z and
  // must differ.
  RunResult by_container = Skftool({"digest", "-c", "s", "-i", Path("message")});
  RunResult by_file = Skftool({"digest", "-p", Path("pub.pem"), "-i", Path("message")});
  RunResult plain = Skftool({"digest", "-i", Path("message")});
  ASSERT_EQ(by_container.exit_code, 0) << by_container.err;
  EXPECT_EQ(by_container.out, by_file.out);
  EXPECT_NE(by_container.out, plain.out);
  // Key and message stay the same and the ID alone changes, which must be enough to change the
  // digest.
  RunResult other_id = Skftool({"digest", "-c", "s", "--id", "bob", "-i", Path("message")});
  EXPECT_NE(other_id.out, by_container.out);
}

TEST_F(SkftoolTest, ABlockedPinSaysHowToUnblockAndTheAdministratorsTriesCount) {
  AddKey("blocked");
  // An application of its own allows small retry limits: two wrong user PINs block it, and one
  // wrong administrator PIN leaves 2 of 3 tries.
  RunResult app = Skftool(
      {"app", "create", "SHOP", "--user-retries", "2", "--admin-retries", "3", "--devauth-key", kFactoryDeviceKey},
      {{"QVSKF_ADMIN_PIN", "adminpin1"}, {"QVSKF_USER_PIN", "userpin1"}});
  ASSERT_EQ(app.exit_code, 0) << app.err;
  for (const char* left : {"1 try left", "0 tries left; the PIN is now blocked"}) {
    RunResult wrong = Skftool({"--app", "SHOP", "pin", "verify"}, {{"QVSKF_PIN", "wrongpin"}});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_THAT(wrong.err, HasSubstr(std::string("SAR_PIN_INCORRECT (0x0A000024), ") + left));
  }
  // This is the correct PIN. Once the tries are used up it is refused as well, with the locked
  // code instead of the incorrect one.
  RunResult blocked = Skftool({"--app", "SHOP", "pin", "verify"}, {{"QVSKF_PIN", "userpin1"}});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_THAT(blocked.err, HasSubstr("verify user PIN: SAR_PIN_LOCKED (0x0A000025); PIN blocked: `skftool pin "
                                     "unblock`"));
  // For unblock, QVSKF_PIN carries the administrator PIN and QVSKF_NEW_PIN the user PIN to set.
  // The tries reported are therefore the administrator's.
  RunResult wrong_admin =
      Skftool({"--app", "SHOP", "pin", "unblock"}, {{"QVSKF_PIN", "notadmin"}, {"QVSKF_NEW_PIN", "userpin2"}});
  EXPECT_EQ(wrong_admin.exit_code, 1);
  EXPECT_THAT(wrong_admin.err, HasSubstr("unblock user PIN: SAR_PIN_INCORRECT (0x0A000024), 2 tries left of the "
                                         "administrator PIN"));
  RunResult unblocked =
      Skftool({"--app", "SHOP", "pin", "unblock"}, {{"QVSKF_PIN", "adminpin1"}, {"QVSKF_NEW_PIN", "userpin2"}});
  EXPECT_EQ(unblocked.exit_code, 0) << unblocked.err;
  // Verifying with userpin2 shows that unblocking both reopened the PIN and replaced it.
  EXPECT_EQ(Skftool({"--app", "SHOP", "pin", "verify"}, {{"QVSKF_PIN", "userpin2"}}).exit_code, 0);
}

// An exchange pair from a PEM key goes in enveloped under the signing key; OpenSSL's ciphertext to
// its public key decrypts on the key, and two keys agree on a session key with their exchange pairs.
TEST_F(SkftoolTest, ImportedExchangePairsDecryptAndAgree) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("alice");
  AddKey("bob");
  for (const char* name : {"alice", "bob"}) {
    const std::string file = std::string(name) + ".key";
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", Path(file)})
                  .exit_code,
              0);
    // The import is tried before keygen on purpose: the pair is enveloped under the container's
    // signing key, so it cannot go in until that key exists.
    RunResult none = SkftoolWithPin({"--key", name, "import-keypair", "box", "-i", Path(file)});
    EXPECT_EQ(none.exit_code, 1) << "no container yet";
    ASSERT_EQ(SkftoolWithPin({"--key", name, "keygen", "box", "-o", Path("sign.pem")}).exit_code, 0);
    RunResult imported = SkftoolWithPin({"--key", name, "import-keypair", "box", "-i", Path(file)});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_EQ(imported.out, "exchange key pair imported into container box\n");
    RunResult again = SkftoolWithPin({"--key", name, "import-keypair", "box", "-i", Path(file)});
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_THAT(again.err, HasSubstr("already has an exchange key; --force replaces it"));
  }
  // The exported exchange key must be the public half of the PEM key that was imported, not the
  // signing key that keygen made in the same container.
  RunResult exported = Skftool({"--key", "alice", "pubkey", "export", "box", "--exchange"});
  RunResult theirs = Openssl({"pkey", "-in", Path("alice.key"), "-pubout"});
  EXPECT_EQ(exported.out, theirs.out);

  WriteFile("plain", "to the exchange key");
  WriteFile("alice.pub", exported.out);
  ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("alice.pub"), "-in", Path("plain"), "-out",
                     Path("ct")})
                .exit_code,
            0);
  RunResult decrypted = SkftoolWithPin({"--key", "alice", "decrypt", "box", "--exchange", "-i", Path("ct")});
  EXPECT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, "to the exchange key");
  // The same ciphertext without --exchange is tried with the signing key, which must fail. This
  // shows that the two pairs in one container are kept apart.
  RunResult with_signing_key = SkftoolWithPin({"--key", "alice", "decrypt", "box", "-i", Path("ct")});
  EXPECT_EQ(with_signing_key.exit_code, 1);

  RunResult agreed = SkftoolWithPin({"--key", "alice", "agree", "box", "box", "--peer-key", "bob", "--json"});
  ASSERT_EQ(agreed.exit_code, 0) << agreed.err;
  // The check value is 32 hex digits, that is 16 bytes. It differs from run to run, so its form
  // alone is tested.
  EXPECT_THAT(agreed.out, ::testing::MatchesRegex("\\{\"agreed\": true, \"check\": \"[0-9a-f]{32}\"\\}\n"));
  RunResult other_ids = SkftoolWithPin({"--key", "alice", "agree", "box", "box", "--peer-key", "bob", "--id", "a"});
  ASSERT_EQ(other_ids.exit_code, 0) << other_ids.err;
  // Without --peer-key the command is refused with exit code 2, the code that the refused exchange
  // keygen below gives too.
  RunResult one_key = SkftoolWithPin({"--key", "alice", "agree", "box", "other"});
  EXPECT_EQ(one_key.exit_code, 2);

  RunResult exchange_keygen = SkftoolWithPin({"--key", "alice", "keygen", "box", "--exchange"});
  EXPECT_EQ(exchange_keygen.exit_code, 2);
  EXPECT_THAT(exchange_keygen.err, HasSubstr("an exchange pair comes enveloped: skftool import-keypair"));
}

TEST_F(SkftoolTest, FingersEnrolVerifyAndDelete) {
  AddKey("finger");
  // Sets which finger the virtual key's sensor sees. The choice stays in force for the skftool
  // runs that follow, until the next call.
  auto present = [&](const std::string& what) {
    return RunProgram(SKF_VKEY_PATH, {"finger", "--name", "finger", "present", what}).exit_code;
  };
  ASSERT_EQ(present("none"), 0);
  RunResult no_finger = Skftool({"finger", "enroll"});
  EXPECT_EQ(no_finger.exit_code, 1);
  EXPECT_THAT(no_finger.err, HasSubstr("enrol a finger, step 1: fingerprint status 0x0E000001, no finger on the "
                                       "sensor; put the finger on the sensor first"));
  ASSERT_EQ(present("7"), 0);
  RunResult enrolled = Skftool({"finger", "enroll"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "finger 1 enrolled\n");
  EXPECT_EQ(Skftool({"finger", "verify"}).out, "finger verified\n");
  // From here on finger 8 stays on the sensor: first as a stranger that must not match, then
  // enrolled under number 2 because finger 1 still holds the first number.
  ASSERT_EQ(present("8"), 0);
  RunResult stranger = Skftool({"finger", "verify"});
  EXPECT_EQ(stranger.exit_code, 1);
  EXPECT_THAT(stranger.err, HasSubstr("no match: the finger is not enrolled"));
  EXPECT_EQ(Skftool({"finger", "enroll", "--json"}).out, "{\"finger\": 2}\n");
  EXPECT_EQ(Skftool({"finger", "delete", "1"}).out, "finger 1 deleted\n");
  RunResult gone = Skftool({"finger", "delete", "1"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, HasSubstr("no finger with that number"));
  EXPECT_EQ(Skftool({"finger", "delete", "--all"}).exit_code, 0);
  // Finger 8 is still on the sensor and was enrolled, so this failure comes from the deletion of
  // all fingers.
  EXPECT_EQ(Skftool({"finger", "verify"}).exit_code, 1);
  // Neither a number nor --all is given, so the command must refuse with exit code 2 instead of
  // picking a finger itself.
  EXPECT_EQ(Skftool({"finger", "delete"}).exit_code, 2);
}

}  // namespace
}  // namespace skftool_e2e
