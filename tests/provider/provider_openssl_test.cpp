// provider_openssl_test.cpp - the openssl command line with keys on virtual keys: the store,
// signatures of digests and files, certificate requests and certificates, decryption, PINs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider_fixture.h"
#include "skf.h"
#include "support/e2e_fixture.h"

namespace provider_test {
namespace {

// Fills a string with n random bytes. For n = 0 it returns an empty string without calling
// RAND_bytes, which the empty-file signature case relies on. The check is EXPECT because ASSERT
// needs a function that returns void; n must fit in an int for the cast.
std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)), 1);
  }
  return bytes;
}

// An empty part is found in any text, so an expected part must not be empty or the check proves
// nothing.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The -passin option takes a source, not a bare password: the pass: prefix says that the rest is
// the PIN itself.
const std::string kPass = std::string("pass:") + kPin;

// The tests name the keys of container c1 on tok1 through these helpers. Without a use attribute
// the URI stands for the signing key; the exchange key must be asked for.
class OpensslTest : public ProviderTest {
 protected:
  static std::string SignUri() { return Uri("tok1", "c1"); }
  static std::string ExchangeUri() { return Uri("tok1", "c1", "use=exchange"); }
  // at() throws for a container the fixture did not make, where operator[] would add an empty one
  // and let a test compare with empty PEM text.
  static const Container& C1() { return first_.containers.at("c1"); }
};

TEST_F(OpensslTest, StoreListsThePublicKeyTheCertificateAndThePrivateKey) {
  RunResult all = Openssl("storeutl", {"-passin", kPass, SignUri()});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, "0: Public key\n" + C1().sign_public_pem)) << all.out;
  EXPECT_TRUE(Contains(all.out, "1: Certificate\n" + C1().sign_certificate_pem)) << all.out;
  EXPECT_TRUE(Contains(all.out, "2: Pkey")) << all.out;
  // The total rules out a fourth object: the container's exchange key must not turn up under a URI
  // that does not ask for it.
  EXPECT_TRUE(Contains(all.out, "Total found: 3")) << all.out;

  // Only the certificate: no PIN is asked for (none is given, and the run cannot prompt).
  RunResult certs = Openssl("storeutl", {"-certs", SignUri()});
  ASSERT_EQ(certs.exit_code, 0) << certs.err;
  EXPECT_TRUE(Contains(certs.out, "Total found: 1")) << certs.out;
  EXPECT_TRUE(Contains(certs.out, C1().sign_certificate_pem));
}

// The run has no -passin, and -pubin makes openssl load only the public part, so a provider that
// wanted the PIN first would fail here.
TEST_F(OpensslTest, PublicKeysExportWithoutThePinByEveryWayOfNamingTheKey) {
  struct Case {
    std::string uri;
    std::string pem;
  };
  // A key can be named by its name, socket path, serial number or label. In odd%3Bname%251, %3B
  // gives the semicolon that would otherwise end the attribute and %25 gives a percent sign, so
  // the name is odd;name%1. The URIs for the second key that leave out the container work because
  // it holds just one.
  const std::vector<Case> cases = {
      {SignUri(), C1().sign_public_pem},
      {ExchangeUri(), C1().exchange_public_pem},
      {"skf:key=tok1;container=odd%3Bname%251", first_.containers.at("odd;name%1").sign_public_pem},
      {"skf:key=tok2", second_.containers.at("c2").sign_public_pem},
      {"skf:key=" + second_.process->path(), second_.containers.at("c2").sign_public_pem},
      {"skf:key=" + second_.serial, second_.containers.at("c2").sign_public_pem},
      {"skf:key=second%20key;use=sign", second_.containers.at("c2").sign_public_pem},
      {"skf:key=QVSKF%20VKEY;container=c1", C1().sign_public_pem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    RunResult r = Openssl("pkey", {"-pubin", "-in", c.uri, "-pubout"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.pem);
  }
}

// The colons on both sides tie the match to the reason field of an openssl error line, so the same
// words in the detail text after it do not count.
constexpr char kMalformed[] = ":malformed skf: URI:";
constexpr char kNotFound[] = ":key not found:";
constexpr char kAmbiguous[] = ":the URI fits more than one key:";

// Each case checks two things: the reason, which programs can act on, and the detail, which tells
// the user what to change. A refusal for some other cause would have a different detail and fail
// the test.
TEST_F(OpensslTest, BadUrisAreRefusedWithTheReason) {
  struct Case {
    std::string uri;
    std::string detail;
    const char* reason;
  };
  // In c%G1 the G is no hex digit. The URI with only container=c1 is ambiguous although one key
  // alone may hold c1, because two keys are attached and none is named. The URI with only key=tok1
  // is ambiguous one level down, as that key holds c1 and odd;name%1.
  const std::vector<Case> cases = {
      {SignUri() + ";pin-value=12345678", "never given in the URI", kMalformed},
      {"skf:key=tok1;colour=red", "unknown attribute: colour", kMalformed},
      {"skf:key=tok1;container=c%G1", "bad percent-encoding", kMalformed},
      {"skf:key=tok1;container=c1;container=c2", "given twice", kMalformed},
      {"skf:key=tok1;use=both", "use must be sign or exchange", kMalformed},
      {"skf:key=nosuch", "no attached key has the name, label or serial number nosuch", kNotFound},
      {"skf:container=c1", "2 keys are attached: name one with key=", kAmbiguous},
      {"skf:key=tok1;app=DEFAULT_APP;container=nosuch", "SAR_CONTAINER_NOT_EXISTS (0x0A000034)", kNotFound},
      {"skf:key=tok1;app=NOAPP;container=c1", "SAR_APPLICATION_NOT_EXISTS (0x0A00002E)", kNotFound},
      {"skf:key=tok1", "the key holds 2 containers: name one in the URI with container=", kAmbiguous},
      {"skf:key=tok2;container=c2;use=exchange", "the exchange key of container c2", kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    RunResult r = Openssl("pkey", {"-pubin", "-in", c.uri, "-pubout"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(Contains(r.err, c.detail)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.reason)) << r.err;
    // Standard output must stay empty, so that a caller who redirects it does not take part of an
    // answer for a key.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Bytes of a URI (percent-encoded there) reach the error text as \xHH: a line end cannot forge
// another error line, an escape cannot reach the terminal.
TEST_F(OpensslTest, ErrorsShowTheUrisControlBytesEscaped) {
  // The digest has the right length, so it is the URI and not the input that gets refused.
  WriteFile("digest", RandomBytes(32));
  struct Case {
    const char* name;
    std::string uri;
    std::string shown;
  };
  // In the first case %0A decodes to a line feed that would start a forged error line, and the
  // text must show it as the four characters \x0a; %1B[2J would clear the screen. The second tries
  // to set the terminal's title, and the third puts the bytes into a file name, with 0x7F as the
  // one control byte above the printable ASCII range.
  const std::vector<Case> cases = {
      {"key", "skf:key=x%0Aerror:40000001:qvskf:forged line%1B[2J", "x\\x0aerror:40000001:qvskf:forged line\\x1b[2J"},
      {"container", "skf:key=tok1;app=DEFAULT_APP;container=c%0D%1B]0%3Btitle%07",
       "container c\\x0d\\x1b]0;title\\x07"},
      {"pin-source", SignUri() + ";pin-source=file:" + Path("none%0Aforged%7F"), Path("none\\x0aforged\\x7f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Openssl("pkeyutl", {"-sign", "-inkey", c.uri, "-in", Path("digest")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(Contains(r.err, c.shown)) << r.err;
    // Line feeds are let through because openssl ends its own lines with them; the two checks
    // after the loop cover a line feed that came from the URI.
    for (char ch : r.err) {
      // A plain char may be signed: without the cast a byte of 0x80 or more would be negative and
      // be taken for a control byte.
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << "control byte " << static_cast<int>(byte);
    }
    // The forged text itself may appear in the output, but not at the start of a line, where it
    // would pass for an error of its own.
    EXPECT_FALSE(Contains(r.err, "\nerror:40000001")) << r.err;
    EXPECT_FALSE(Contains(r.err, "\nforged")) << r.err;
  }
}

// A third key, on a fresh image, for tests that change what a key holds.
class ThirdKeyTest : public OpensslTest {
 protected:
  // If an ASSERT here fails, GoogleTest skips the test body but still runs TearDown, so TearDown
  // must cope with a third_ that is null.
  void SetUp() override {
    // The image is named after the running test, so two tests of this class do not write to the
    // same one.
    const std::string image =
        Path(::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".img"));
    ASSERT_EQ(e2e::RunVkey("init --image " + image), 0);
    // The process gets the same key directory as the fixture's keys, which is why openssl finds it
    // as key=tok3 next to tok1 and tok2.
    third_ = std::make_unique<e2e::KeyProcess>(key_dir_, "tok3", image);
    ASSERT_TRUE(third_->Start());
  }
  // reset() on a null pointer does nothing, so this also works after a SetUp that stopped early.
  void TearDown() override { third_.reset(); }

  // Connected, with the default application open and its user PIN verified. The test disconnects
  // (Done) before openssl uses the key: a key serves one program at a time.
  HAPPLICATION OpenDefaultApplication() {
    // The SKF functions take non-const character pointers, so the path, name and PIN are passed
    // from writable copies and not from literals.
    std::string path = third_->path();
    EXPECT_EQ(SKF_ConnectDev(path.data(), &device_), SAR_OK);
    // The checks below are EXPECT because the function returns a value; if opening fails, the
    // caller gets this null handle and its own ASSERTs stop the test.
    HAPPLICATION app = nullptr;
    char name[] = "DEFAULT_APP";
    char pin[] = "12345678";
    ULONG tries = 0;
    EXPECT_EQ(SKF_OpenApplication(device_, name, &app), SAR_OK);
    // The PIN must be verified on this application handle before a container can be made or a key
    // pair generated through it.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, pin, &tries), SAR_OK);
    return app;
  }
  // The application is closed before the device it was opened on. The results are dropped because
  // a failure here would show up as a busy key in the openssl run that follows.
  void Done(HAPPLICATION app) {
    (void)SKF_CloseApplication(app);
    (void)SKF_DisConnectDev(device_);
    device_ = nullptr;
  }

  std::unique_ptr<e2e::KeyProcess> third_;
  // Set by OpenDefaultApplication and cleared by Done; test bodies use it only between the two
  // calls.
  DEVHANDLE device_ = nullptr;
};

// Creating an application needs device authentication first, on the same connection: the test gets
// a random challenge, encrypts it with the device key and sends it back, and only then adds SECOND
// beside DEFAULT_APP.
TEST_F(ThirdKeyTest, KeyWithTwoApplicationsAndNoAppInTheUriIsAmbiguousNotMissing) {
  HAPPLICATION app = OpenDefaultApplication();
  // The braces zero the whole block. The token fills only the first 8 bytes, so the other 8 go
  // into the encryption as zeros.
  e2e::Key16 challenge{};
  ASSERT_EQ(SKF_GenRandom(device_, challenge.data(), 8), SAR_OK);
  // The token compares this with its own encryption of the same padded challenge, so the block
  // must be encrypted whole and not cut to 8 bytes.
  e2e::Key16 cryptogram = e2e::Sm4Encrypt(e2e::kDefaultDevAuthKey, challenge);
  ASSERT_EQ(SKF_DevAuth(device_, cryptogram.data(), static_cast<ULONG>(cryptogram.size())), SAR_OK);
  char second[] = "SECOND", admin[] = "12345678", user[] = "12345678";
  HAPPLICATION created = nullptr;
  // Both PINs of the new application get 10 tries, and SECURE_ANYONE_ACCOUNT sets no PIN condition
  // on creating files in it. The new application handle is closed before Done disconnects.
  ASSERT_EQ(SKF_CreateApplication(device_, second, admin, 10, user, 10, SECURE_ANYONE_ACCOUNT, &created), SAR_OK);
  (void)SKF_CloseApplication(created);
  Done(app);
  RunResult r = Openssl("pkey", {"-pubin", "-in", "skf:key=tok3", "-pubout"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.err, "the key holds 2 applications: name one in the URI with app=")) << r.err;
  EXPECT_TRUE(Contains(r.err, kAmbiguous)) << r.err;
  // A script may answer "not found" by creating a key, which would be wrong here, so the two
  // reasons must not appear together.
  EXPECT_FALSE(Contains(r.err, kNotFound)) << r.err;
}

// The card keeps whatever bytes a certificate import gives it: a blob that is not a certificate
// is no object of the key, and the other objects load as ever.
TEST_F(ThirdKeyTest, BlobThatIsNotACertificateIsSkipped) {
  HAPPLICATION app = OpenDefaultApplication();
  char name[] = "junk";
  HCONTAINER container = nullptr;
  // The container starts with no keys and no certificates, so what openssl lists later is just
  // what the next two calls put in.
  ASSERT_EQ(SKF_CreateContainer(app, name, &container), SAR_OK);
  ECCPUBLICKEYBLOB blob{};
  // The pair gives the container a public and a private key, the two objects that must still load
  // beside the junk.
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &blob), SAR_OK);
  // The space after the last escape ends it. A letter from a to f or a digit there would be read
  // as part of the escape and change the byte.
  std::string junk = "\x30\x03\x02\x01\x01 not a certificate";
  // TRUE stores the blob as the signing certificate, the one that belongs to the key a URI without
  // use= names. SAR_OK is part of the test: the import itself does not reject the bytes.
  ASSERT_EQ(
      SKF_ImportCertificate(container, TRUE, reinterpret_cast<BYTE*>(junk.data()), static_cast<ULONG>(junk.size())),
      SAR_OK);
  (void)SKF_CloseContainer(container);
  // openssl runs as another program, so this connection has to be gone before it can reach the
  // key.
  Done(app);
  const std::string uri = "skf:key=tok3;container=junk";
  RunResult certs = Openssl("storeutl", {"-certs", uri});
  EXPECT_EQ(certs.exit_code, 0) << certs.err;
  EXPECT_TRUE(Contains(certs.out, "Total found: 0")) << certs.out;
  // Skipping must be silent: an error line here would make a listing that succeeded look broken.
  EXPECT_TRUE(certs.err.empty()) << certs.err;
  RunResult all = Openssl("storeutl", {"-passin", kPass, uri});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, "0: Public key")) << all.out;
  // The private key has number 1 and not 2, as it has when there is a certificate: a skipped
  // object takes no number.
  EXPECT_TRUE(Contains(all.out, "1: Pkey")) << all.out;
  EXPECT_TRUE(Contains(all.out, "Total found: 2")) << all.out;
}

// Two keys now carry the same label. Only tok1 was given a container c1, yet the URI is refused:
// the container is not used to choose between keys, so adding a container to one key cannot change
// which key a label means.
TEST_F(OpensslTest, LabelThatSeveralKeysCarryNamesNoneOfThem) {
  ASSERT_EQ(e2e::RunVkey("init --image " + Path("tok3.img")), 0);
  e2e::KeyProcess third(key_dir_, "tok3", Path("tok3.img"));  // the factory label, as tok1's
  ASSERT_TRUE(third.Start());
  RunResult r = Openssl("pkey", {"-pubin", "-in", "skf:key=QVSKF%20VKEY;container=c1", "-pubout"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.err, "2 attached keys have the label QVSKF VKEY")) << r.err;
  // Serial numbers differ even where labels are the same, so this URI still leads to the first key
  // while the third is attached.
  RunResult by_serial = Openssl("pkey", {"-pubin", "-in", "skf:key=" + first_.serial + ";container=c1", "-pubout"});
  EXPECT_EQ(by_serial.out, C1().sign_public_pem) << by_serial.err;
}

// A key another program holds (a key serves one program at a time): named by its name, the
// error says it is busy; by its serial number, that it could not be asked.
TEST_F(OpensslTest, AKeyAnotherProgramHoldsIsSaidToBeBusy) {
  // A bare socket stands in for the other program. It connects and then says nothing, which is
  // enough to keep the key occupied.
  const int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = second_.process->path();
  // Strictly less, because the path is copied with its terminating zero and needs size() + 1
  // bytes.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  char greeting = 0;
  ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // connect() on a Unix socket can succeed while the connection still waits in the queue. Reading
  // the greeting makes sure the key has taken this connection, so the openssl runs below cannot
  // get in first.
  ASSERT_EQ(read(held, &greeting, 1), 1);
  ASSERT_EQ(greeting, 0x01);
  RunResult by_name = Openssl("pkey", {"-pubin", "-in", "skf:key=tok2;container=c2", "-pubout"});
  EXPECT_NE(by_name.exit_code, 0);
  EXPECT_TRUE(Contains(by_name.err, "SAR_MEMORYERR (0x0A00000E); another program holds this key")) << by_name.err;
  // A serial number can only be compared by asking each key for its own. The busy one cannot
  // answer, so the error must name tok2 as a key that was not checked and not just say that
  // nothing matched.
  RunResult by_serial = Openssl("pkey", {"-pubin", "-in", "skf:key=" + second_.serial + ";container=c2", "-pubout"});
  EXPECT_NE(by_serial.exit_code, 0);
  EXPECT_TRUE(Contains(by_serial.err, "no attached key has the name, label or serial number " + second_.serial +
                                          "; busy, so its serial number and label are unknown: tok2"))
      << by_serial.err;
  // Frees the second key, which other tests use as well.
  close(held);
}

// The signature is made through the URI but checked against a PEM file, so the verifying run does
// not touch the token key.
TEST_F(OpensslTest, DigestSignedOnTheKeyVerifiesWithThePublicKey) {
  WriteFile("sign.pub", C1().sign_public_pem);
  const std::string digest = RandomBytes(32);
  WriteFile("digest", digest);
  RunResult sign = Openssl(
      "pkeyutl", {"-sign", "-inkey", SignUri(), "-passin", kPass, "-in", Path("digest"), "-out", Path("digest.sig")});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  RunResult good = PlainOpenssl("pkeyutl", {"-verify", "-pubin", "-inkey", Path("sign.pub"), "-in", Path("digest"),
                                            "-sigfile", Path("digest.sig")});
  EXPECT_EQ(good.exit_code, 0) << good.err << good.out;
  EXPECT_TRUE(Contains(good.out, "Signature Verified Successfully"));

  // The same signature over a different digest must fail, which shows that the check above depends
  // on the data.
  WriteFile("other", RandomBytes(32));
  RunResult other = PlainOpenssl("pkeyutl", {"-verify", "-pubin", "-inkey", Path("sign.pub"), "-in", Path("other"),
                                             "-sigfile", Path("digest.sig")});
  EXPECT_NE(other.exit_code, 0);

  // e is 32 bytes: anything else is refused before the token is asked.
  WriteFile("short", RandomBytes(31));
  RunResult short_digest =
      Openssl("pkeyutl", {"-sign", "-inkey", SignUri(), "-passin", kPass, "-in", Path("short"), "-out", Path("x")});
  EXPECT_NE(short_digest.exit_code, 0);
  EXPECT_TRUE(Contains(short_digest.err, "32-byte digest")) << short_digest.err;
}

// An SM2 signature covers a hash that takes in the signer's ID as well as the message. Each case
// is therefore verified twice, with the ID it was signed with and with a different one, and the
// second must fail.
TEST_F(OpensslTest, FileSignaturesVerifyWithTheSignersIdOnly) {
  WriteFile("sign.pub", C1().sign_public_pem);
  struct Case {
    const char* name;
    std::vector<std::string> sign_options;  // none: the default ID
    std::string id;
    std::size_t length;
  };
  // The lengths run from an empty file to 100000 bytes, too much for a single small buffer. The
  // last ID begins with a zero byte, so it is built with an explicit length of 3; from a plain
  // literal the string would end up empty.
  const std::vector<Case> cases = {
      {"default ID, empty file", {}, kDefaultId, 0},
      {"default ID", {}, kDefaultId, 1000},
      {"distid", {"-sigopt", "distid:alice@example.org"}, "alice@example.org", 100000},
      {"hexdistid", {"-sigopt", "hexdistid:00ff10"}, std::string("\x00\xff\x10", 3), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("message", RandomBytes(c.length));
    // dgst reads options up to the first file name, so the case's options go in before the message
    // path is added.
    std::vector<std::string> args{"-sm3", "-sign", SignUri(), "-passin", kPass, "-out", Path("message.sig")};
    args.insert(args.end(), c.sign_options.begin(), c.sign_options.end());
    args.push_back(Path("message"));
    RunResult sign = Openssl("dgst", args);
    ASSERT_EQ(sign.exit_code, 0) << sign.err;
    std::string hex;
    // Turns the ID into hex, high half of the byte first: 0x10 gives "1" and then "0". The loop
    // variable is unsigned because a signed 0xff would shift to a negative index.
    for (unsigned char ch : c.id) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    // The ID is always given in hex, since distid: could not carry the zero byte. In the default
    // cases this also proves that signing without an option uses kDefaultId.
    RunResult good = PlainOpenssl("dgst", {"-sm3", "-verify", Path("sign.pub"), "-sigopt", "hexdistid:" + hex,
                                           "-signature", Path("message.sig"), Path("message")});
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
    EXPECT_TRUE(Contains(good.out, "Verified OK"));
    RunResult wrong_id = PlainOpenssl("dgst", {"-sm3", "-verify", Path("sign.pub"), "-sigopt", "distid:mallory",
                                               "-signature", Path("message.sig"), Path("message")});
    EXPECT_NE(wrong_id.exit_code, 0);
  }
}

TEST_F(OpensslTest, SignaturesAreWithSm3Only) {
  WriteFile("message", "hash me");
  RunResult sha = Openssl("dgst", {"-sha256", "-sign", SignUri(), "-passin", kPass, Path("message")});
  EXPECT_NE(sha.exit_code, 0);
  // There is no -out option, so a signature would have gone to standard output; nothing may be
  // written before the refusal.
  EXPECT_TRUE(sha.out.empty());
  EXPECT_TRUE(Contains(sha.err, "use SM3, not")) << sha.err;
}

TEST_F(OpensslTest, StandardOutputHoldsTheSignatureAloneWhateverTheConsoleSetting) {
  WriteFile("sign.pub", C1().sign_public_pem);
  WriteFile("message", "pipes stay clean");
  // The empty string stands for the variable not being set at all, which is why it is not put into
  // the environment below.
  for (const char* console : {"", "stderr"}) {
    SCOPED_TRACE(console);
    Environment env;
    if (console[0] != '\0') env["QVSKF_CONSOLE"] = console;
    RunResult sign = Openssl("dgst", {"-sm3", "-sign", SignUri(), "-passin", kPass, Path("message")}, env);
    ASSERT_EQ(sign.exit_code, 0) << sign.err;
    // The captured output is used as the signature file just as it came. A single log line before
    // or after the signature would spoil its encoding, so verification also proves that nothing
    // else was printed.
    WriteFile("stdout.sig", sign.out);
    RunResult verify =
        PlainOpenssl("dgst", {"-sm3", "-verify", Path("sign.pub"), "-sigopt", std::string("distid:") + kDefaultId,
                              "-signature", Path("stdout.sig"), Path("message")});
    EXPECT_EQ(verify.exit_code, 0) << "standard output held more than the signature: " << sign.out.size() << " bytes";
    // With the console set to stderr the library may log there, and the PIN must not be in those
    // lines.
    EXPECT_FALSE(Contains(sign.err, kPin));
  }
  // Asked to write its lines to standard output, the library would corrupt it: the provider
  // does not load.
  RunResult refused =
      Openssl("dgst", {"-sm3", "-sign", SignUri(), "-passin", kPass, Path("message")}, {{"QVSKF_CONSOLE", "stdout"}});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_TRUE(Contains(refused.err, "QVSKF_CONSOLE=stdout")) << refused.err;
}

TEST_F(OpensslTest, PrivateKeyNeverLeavesTheToken) {
  for (const char* format : {"PEM", "DER"}) {
    SCOPED_TRACE(format);
    RunResult r = Openssl("pkey", {"-in", SignUri(), "-passin", kPass, "-outform", format});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(Contains(r.out, "PRIVATE KEY"));
    // DER has no "PRIVATE KEY" heading to look for, so the size is checked as well: an SM2 private
    // value takes 32 bytes, and less output than that cannot hold it.
    EXPECT_LT(r.out.size(), 32u);
    EXPECT_TRUE(Contains(r.err, "the private key never leaves the token")) << "a refusal without a reason: " << r.err;
  }
  // Its public half does: the same as the container's public key.
  RunResult pub = Openssl("pkey", {"-in", SignUri(), "-passin", kPass, "-pubout"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_EQ(pub.out, C1().sign_public_pem);
}

// The request is signed on the token and then checked from its file alone: the signature, the
// public key in it and the algorithm name.
TEST_F(OpensslTest, CertificateRequestMadeOnTheKeyVerifies) {
  RunResult req = Openssl("req", {"-new", "-key", SignUri(), "-passin", kPass, "-subj", "/CN=made on the token", "-sm3",
                                  "-out", Path("token.csr")});
  ASSERT_EQ(req.exit_code, 0) << req.err;
  // The verifier must be told the ID. Without the same ID the hash differs and a good signature
  // would be refused.
  RunResult verify = PlainOpenssl(
      "req", {"-verify", "-in", Path("token.csr"), "-noout", "-vfyopt", std::string("distid:") + kDefaultId});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  // Both streams are searched, so it does not matter on which one openssl prints the result.
  EXPECT_TRUE(Contains(verify.err + verify.out, "verify OK"));
  RunResult pubkey = PlainOpenssl("req", {"-in", Path("token.csr"), "-pubkey", "-noout"});
  EXPECT_EQ(pubkey.out, C1().sign_public_pem);
  RunResult text = PlainOpenssl("req", {"-in", Path("token.csr"), "-noout", "-text"});
  EXPECT_TRUE(Contains(text.out, "SM2-with-SM3")) << text.out;
}

// The self-signed certificate's signature over its TBS part, checked with the ID.
bool SelfSignatureVerifies(const std::string& pem) {
  // The BIO reads straight from the string without copying it, so pem has to live until the
  // certificate is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  // The length is written out as 16 and is not taken from kDefaultId, so the two have to be
  // changed together.
  ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDefaultId), 16);
  // set0 hands the ID to the certificate, and X509_free releases it along with the rest; freeing
  // it here too would be a double free.
  X509_set0_distinguishing_id(cert, id);
  // X509_verify can return a negative value on error, so only 1 counts as a good signature. The
  // public key is borrowed from the certificate and is not freed.
  const bool ok = X509_verify(cert, X509_get0_pubkey(cert)) == 1;
  X509_free(cert);
  return ok;
}

TEST_F(OpensslTest, SelfSignedCertificateWithATokenKey) {
  RunResult cert = Openssl("req", {"-x509", "-new", "-key", SignUri(), "-passin", kPass, "-subj", "/CN=self signed",
                                   "-sm3", "-days", "10", "-out", Path("self.pem")});
  ASSERT_EQ(cert.exit_code, 0) << cert.err;
  const std::string pem = ReadFile("self.pem");
  EXPECT_TRUE(SelfSignatureVerifies(pem));
  RunResult pubkey = PlainOpenssl("x509", {"-in", Path("self.pem"), "-pubkey", "-noout"});
  EXPECT_EQ(pubkey.out, C1().sign_public_pem);
  // By default openssl does not check the signature of a self-signed certificate it already has as
  // a trust anchor. This run shows that the certificate is accepted as one; SelfSignatureVerifies
  // is what checks the signature.
  RunResult verify = PlainOpenssl("verify", {"-CAfile", Path("self.pem"), Path("self.pem")});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

// The key in c2 on the second token first signs its own CA certificate and then a leaf
// certificate, so the same URI serves as -key and as -CAkey.
TEST_F(OpensslTest, CaKeyOnTheTokenIssuesACertificateThatVerifies) {
  const std::string ca_uri = Uri("tok2", "c2");
  // basicConstraints with CA:TRUE marks the certificate as an issuer, which the verify run below
  // requires of it.
  RunResult ca =
      Openssl("req", {"-x509", "-new", "-key", ca_uri, "-passin", kPass, "-subj", "/CN=token CA", "-sm3", "-days", "10",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-out", Path("tokca.pem")});
  ASSERT_EQ(ca.exit_code, 0) << ca.err;
  // The leaf has an ordinary key in a file and its request is made without the token, so a failure
  // to issue points to the CA key.
  ASSERT_EQ(PlainOpenssl("genpkey", {"-algorithm", "SM2", "-out", Path("leaf.key")}).exit_code, 0);
  ASSERT_EQ(
      PlainOpenssl("req", {"-new", "-key", Path("leaf.key"), "-subj", "/CN=leaf", "-sm3", "-out", Path("leaf.csr")})
          .exit_code,
      0);
  RunResult issue = Openssl("x509", {"-req", "-in", Path("leaf.csr"), "-CA", Path("tokca.pem"), "-CAkey", ca_uri,
                                     "-passin", kPass, "-sm3", "-days", "5", "-out", Path("leaf.pem")});
  ASSERT_EQ(issue.exit_code, 0) << issue.err;
  const std::string id = std::string("distid:") + kDefaultId;
  // The chain check verifies the leaf's signature, so it needs the signer's ID too.
  RunResult verify = PlainOpenssl("verify", {"-CAfile", Path("tokca.pem"), "-vfyopt", id, Path("leaf.pem")});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_TRUE(Contains(verify.out, "leaf.pem: OK"));
  // The token's exchange public key put into a certificate by URI (x509 -force_pubkey).
  RunResult forced =
      Openssl("x509", {"-req", "-in", Path("leaf.csr"), "-CA", Path("tokca.pem"), "-CAkey", ca_uri, "-passin", kPass,
                       "-force_pubkey", ExchangeUri(), "-sm3", "-out", Path("forced.pem")});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  // The request holds the leaf's key, so finding the exchange key here shows that it was replaced.
  // That run used both tokens: the CA key on tok2 and the public key on tok1.
  EXPECT_EQ(PlainOpenssl("x509", {"-in", Path("forced.pem"), "-pubkey", "-noout"}).out, C1().exchange_public_pem);
  // Not by another CA.
  RunResult other = PlainOpenssl("verify", {"-CAfile", Path("ca.pem"), "-vfyopt", id, Path("leaf.pem")});
  EXPECT_NE(other.exit_code, 0);
  // A CA certificate whose key is not the token key is refused before anything is signed.
  RunResult mismatch = Openssl("x509", {"-req", "-in", Path("leaf.csr"), "-CA", Path("ca.pem"), "-CAkey", ca_uri,
                                        "-passin", kPass, "-sm3", "-out", Path("mismatch.pem")});
  EXPECT_NE(mismatch.exit_code, 0);
}

TEST_F(OpensslTest, ExchangeKeyDecryptsWhatOpensslEncrypted) {
  WriteFile("exchange.pub", C1().exchange_public_pem);
  // SM2 encrypts with a key stream as long as the message, so a single byte, a block of digest
  // size and a text much longer than either must all work.
  for (std::size_t length : {1u, 32u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string plain = RandomBytes(length);
    WriteFile("plain", plain);
    RunResult encrypt = PlainOpenssl(
        "pkeyutl", {"-encrypt", "-pubin", "-inkey", Path("exchange.pub"), "-in", Path("plain"), "-out", Path("ct")});
    ASSERT_EQ(encrypt.exit_code, 0) << encrypt.err;
    // Without -out the plaintext comes on standard output, and it is compared byte for byte, as
    // random data may hold zeros and line ends.
    RunResult decrypt = Openssl("pkeyutl", {"-decrypt", "-inkey", ExchangeUri(), "-passin", kPass, "-in", Path("ct")});
    ASSERT_EQ(decrypt.exit_code, 0) << decrypt.err;
    EXPECT_EQ(decrypt.out, plain);
  }
  // Encryption with the token key object itself is OpenSSL's, with its public key.
  WriteFile("plain", "to the token");
  RunResult encrypt = Openssl(
      "pkeyutl", {"-encrypt", "-inkey", ExchangeUri(), "-passin", kPass, "-in", Path("plain"), "-out", Path("ct2")});
  ASSERT_EQ(encrypt.exit_code, 0) << encrypt.err;
  RunResult decrypt = Openssl("pkeyutl", {"-decrypt", "-inkey", ExchangeUri(), "-passin", kPass, "-in", Path("ct2")});
  EXPECT_EQ(decrypt.out, "to the token") << decrypt.err;
  // A changed ciphertext does not decrypt; the signing key does not decrypt at all.
  std::string ct = ReadFile("ct");
  // The message part comes last in the ciphertext's encoding, so flipping one bit of the final
  // byte keeps the structure valid. Only the hash inside the ciphertext can reveal the change.
  ct[ct.size() - 1] = static_cast<char>(ct[ct.size() - 1] ^ 1);
  WriteFile("bad.ct", ct);
  RunResult bad = Openssl("pkeyutl", {"-decrypt", "-inkey", ExchangeUri(), "-passin", kPass, "-in", Path("bad.ct")});
  EXPECT_NE(bad.exit_code, 0);
  // No part of the altered plaintext may come out before the hash has been compared.
  EXPECT_TRUE(bad.out.empty());
  RunResult with_sign_key = Openssl("pkeyutl", {"-decrypt", "-inkey", SignUri(), "-passin", kPass, "-in", Path("ct")});
  EXPECT_NE(with_sign_key.exit_code, 0);
  // The refusal has to name the attribute that selects the right key, since the two URIs differ
  // only there.
  EXPECT_TRUE(Contains(with_sign_key.err, "use=exchange")) << with_sign_key.err;
  WriteFile("garbage", RandomBytes(100));
  RunResult garbage =
      Openssl("pkeyutl", {"-decrypt", "-inkey", ExchangeUri(), "-passin", kPass, "-in", Path("garbage")});
  EXPECT_NE(garbage.exit_code, 0);
}

// The counterpart of decrypting with the signing key: the digest and the PIN are good, so the kind
// of key is the only ground for refusal.
TEST_F(OpensslTest, ExchangeKeyDoesNotSign) {
  WriteFile("digest", RandomBytes(32));
  RunResult sign = Openssl("pkeyutl", {"-sign", "-inkey", ExchangeUri(), "-passin", kPass, "-in", Path("digest")});
  EXPECT_NE(sign.exit_code, 0);
  EXPECT_TRUE(Contains(sign.err, "use=sign")) << sign.err;
}

TEST_F(OpensslTest, WrongPinCostsOneTryPerRunAndSaysHowManyAreLeft) {
  const std::string wrong = "87654321";
  WriteFile("digest", RandomBytes(32));
  // The counts below start from 10, so earlier tests must leave the first key with all its tries.
  ASSERT_EQ(RemainingTries(first_), 10u);
  // Run 1 leaves 9 tries, run 2 leaves 8 and run 3 leaves 7. The number in the message and the one
  // asked from the key must agree, so a hidden second attempt in one run would show.
  for (unsigned run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    RunResult r = Openssl("pkeyutl", {"-sign", "-inkey", SignUri(), "-passin", "pass:" + wrong, "-in", Path("digest")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(Contains(r.err, "wrong PIN")) << r.err;
    EXPECT_TRUE(Contains(r.err, "SAR_PIN_INCORRECT (0x0A000024), " + std::to_string(10 - run) + " tries left"))
        << r.err;
    // The PIN that was tried must not be echoed either: a wrong one is often a typing slip away
    // from the right one.
    EXPECT_FALSE(Contains(r.err + r.out, wrong));
    EXPECT_EQ(RemainingTries(first_), 10u - run);
  }
  // storeutl goes on to the next object after a failed one: still one try.
  RunResult listing = Openssl("storeutl", {"-passin", "pass:" + wrong, SignUri()});
  EXPECT_TRUE(Contains(listing.err, "6 tries left")) << listing.err;
  EXPECT_EQ(RemainingTries(first_), 6u);
  // A correct PIN sets the counter back to 10, which also leaves the key as other tests expect it.
  RunResult right = Openssl("pkeyutl", {"-sign", "-inkey", SignUri(), "-passin", kPass, "-in", Path("digest")});
  EXPECT_EQ(right.exit_code, 0) << right.err;
  EXPECT_EQ(RemainingTries(first_), 10u);
}

TEST_F(OpensslTest, PinComesFromPassinTheUriFileOrTheEnvironment) {
  WriteFile("sign.pub", C1().sign_public_pem);
  WriteFile("digest", RandomBytes(32));
  // Files written with an editor or echo end with a line end. It must not become part of the PIN,
  // or the pin-source case would fail and cost a try.
  WriteFile("pin.txt", std::string(kPin) + "\n");
  struct Case {
    const char* name;
    std::string uri;
    std::vector<std::string> options;
    Environment env;
    std::string input;
  };
  // Each case offers the PIN by one way only, so one that worked cannot hide another that did not.
  const std::vector<Case> cases = {
      {"-passin stdin", SignUri(), {"-passin", "stdin"}, {}, std::string(kPin) + "\n"},
      {"pin-source", SignUri() + ";pin-source=file:" + Path("pin.txt"), {}, {}, ""},
      {"QVSKF_PIN", SignUri(), {}, {{"QVSKF_PIN", kPin}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-sign", "-inkey", c.uri, "-in", Path("digest"), "-out", Path("digest.sig")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult sign = Openssl("pkeyutl", args, c.env, c.input);
    ASSERT_EQ(sign.exit_code, 0) << sign.err;
    RunResult verify = PlainOpenssl("pkeyutl", {"-verify", "-pubin", "-inkey", Path("sign.pub"), "-in", Path("digest"),
                                                "-sigfile", Path("digest.sig")});
    EXPECT_EQ(verify.exit_code, 0);
  }
  // With no source for the PIN and no way to prompt, the run has to end with an error and not
  // wait.
  RunResult none = Openssl("pkeyutl", {"-sign", "-inkey", SignUri(), "-in", Path("digest")});
  EXPECT_NE(none.exit_code, 0);
  RunResult missing = Openssl(
      "pkeyutl", {"-sign", "-inkey", SignUri() + ";pin-source=file:" + Path("no-such-file"), "-in", Path("digest")});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_TRUE(Contains(missing.err,
                       "the pin-source file " + Path("no-such-file") + " cannot be opened: No such file or directory"))
      << missing.err;
  // A successful signature would have reset the counter, but the last two runs both failed after
  // it, so 10 shows that neither of them sent a PIN to the key.
  EXPECT_EQ(RemainingTries(first_), 10u);
}

// A PIN file is believed only when it is private to this user: a PIN someone else could plant
// there would cost a try (each file below holds a wrong one), and a FIFO would hold openssl, and
// the key with it, until someone writes to it.
TEST_F(OpensslTest, PinFileIsBelievedOnlyWhenItIsPrivateToThisUser) {
  WriteFile("digest", RandomBytes(32));
  // With a wrong PIN in the refused files, reading one by mistake shows up in the tries that
  // remain and not just in the missing message.
  const std::string wrong = "87654321\n";
  // The one file that must be accepted; it also shows that WriteFile leaves files closed to group
  // and others.
  WriteFile("good.pin", std::string(kPin) + "\n");
  WriteFile("open.pin", wrong);
  // The mode is set with chmod, which the umask does not change, because the expected message
  // quotes it exactly.
  ASSERT_EQ(chmod(Path("open.pin").c_str(), 0644), 0);
  WriteFile("group.pin", wrong);
  ASSERT_EQ(chmod(Path("group.pin").c_str(), 0640), 0);
  WriteFile("target.pin", wrong);
  // The target would be acceptable by its mode and owner, so the link itself is the only thing to
  // refuse.
  ASSERT_EQ(symlink(Path("target.pin").c_str(), Path("link.pin").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo.pin").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("dir.pin").c_str(), 0700), 0);
  // Another user's file: as root, one given to another uid; otherwise a system file.
  std::string foreign = "/etc/passwd";
  std::string foreign_owner = "uid 0";
  if (geteuid() == 0) {
    WriteFile("foreign.pin", wrong);
    // Root can still open the file after this, so the refusal must come from comparing owners and
    // not from a failed open.
    ASSERT_EQ(chown(Path("foreign.pin").c_str(), 65534, 65534), 0);
    foreign = Path("foreign.pin");
    foreign_owner = "uid 65534";
  }
  const std::string me = "not by this user (uid " + std::to_string(geteuid()) + ")";
  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // empty: the PIN is read
  };
  const std::vector<Case> cases = {
      {"private", Path("good.pin"), ""},
      {"readable by all", Path("open.pin"), "may be read or written by group or others (mode 0644)"},
      {"readable by the group", Path("group.pin"), "may be read or written by group or others (mode 0640)"},
      {"symbolic link", Path("link.pin"), "is a symbolic link, which is not followed"},
      {"FIFO", Path("fifo.pin"), "is not a regular file"},
      {"directory", Path("dir.pin"), "is not a regular file"},
      {"another user's", foreign, "is owned by " + foreign_owner + ", " + me},
  };
  // Should openssl wait on the FIFO, a writer lets it go on (to an empty PIN) after a while, so
  // that the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable done;
  // Shared with the releaser thread, and read and written only with the mutex held.
  bool finished = false;
  std::thread releaser([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait also tests the flag before sleeping, so it returns at once if the cases have
    // already ended, and a spurious wakeup does not count as the end.
    if (done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) return;
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, so this
    // thread cannot hang in its turn. If openssl is waiting, the open lets it go on and the close
    // gives it the end of the file.
    const int fd = open(Path("fifo.pin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Openssl(
        "pkeyutl", {"-sign", "-inkey", SignUri() + ";pin-source=file:" + c.path, "-in", Path("digest"), "-out", "-"});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(r.out.empty());
    } else {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_TRUE(r.out.empty());
      EXPECT_TRUE(Contains(r.err, "the pin-source file " + c.path + " " + c.refusal)) << r.err;
    }
    // Checked after each case, so the trace names the file whose PIN was sent to the key.
    EXPECT_EQ(RemainingTries(first_), 10u) << "a PIN from a file that is not private was tried";
  }
  {
    // The flag changes under the mutex; otherwise the change could fall between the thread's test
    // and its sleep, and the wakeup would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_all();
  // The thread uses the mutex, the condition and the flag of this function, so it must end before
  // they go. Destroying a thread that was not joined would also end the whole program.
  releaser.join();
}

// A provider activated by a configuration that refuses to load is not dropped without a word.
TEST_F(OpensslTest, ProviderThatAConfigurationActivatesSaysOnceWhyItDoesNotLoad) {
  WriteFile("message", "not signed");
  WriteFile("refused.cnf", ProviderConfiguration());
  const std::string why = "qvskf provider not loaded: QVSKF_CONSOLE=stdout would mix the token library's lines";
  const Environment env{{"OPENSSL_CONF", Path("refused.cnf")}, {"QVSKF_CONSOLE", "stdout"}};
  // One command that only lists providers and one that needs the key. The exit codes are not
  // checked, since the point is the message.
  const std::vector<std::vector<std::string>> commands = {
      {"list", "-providers"},
      {"dgst", "-sm3", "-sign", SignUri(), "-passin", kPass, Path("message")},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    // Run is used with the configuration in the environment, so the provider is activated by that
    // file alone.
    RunResult r = Run(OPENSSL_COMMAND, command, env);
    const std::size_t first = r.err.find(why);
    EXPECT_NE(first, std::string::npos) << r.err;
    // The search goes on one character after the first match, so any second copy is found. If
    // there was no match, first + 1 wraps to 0 and the search just fails again.
    EXPECT_EQ(r.err.find(why, first + 1), std::string::npos) << "said more than once: " << r.err;
    EXPECT_FALSE(Contains(r.out, why));
  }
}

// The same configuration as in the test above, but without the console setting that blocks
// loading, has to be enough for dgst to resolve the URI and sign.
TEST_F(OpensslTest, ConfigurationFileLoadsTheProvider) {
  WriteFile("sign.pub", C1().sign_public_pem);
  WriteFile("message", "configured");
  WriteFile("openssl.cnf", ProviderConfiguration());
  RunResult sign =
      Run(OPENSSL_COMMAND,
          {"dgst", "-sm3", "-sign", SignUri(), "-passin", kPass, "-out", Path("message.sig"), Path("message")},
          {{"OPENSSL_CONF", Path("openssl.cnf")}});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  RunResult verify =
      PlainOpenssl("dgst", {"-sm3", "-verify", Path("sign.pub"), "-sigopt", std::string("distid:") + kDefaultId,
                            "-signature", Path("message.sig"), Path("message")});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

}  // namespace
}  // namespace provider_test
