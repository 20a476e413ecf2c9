// provider_load_order_test.cpp - software SM2 behaves exactly as without the provider, and keys
// on the key keep working, whichever provider is loaded first: on the openssl command line, from
// an openssl.cnf, and in a program's own library context.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/store.h>

#include <string>
#include <vector>

#include "provider_fixture.h"

namespace provider_test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The openssl form of a pass phrase given on the command line, here "pass:12345678". The runs that
// use a key on the device hand the PIN over with -passin, since With passes no QVSKF_PIN and Run
// drops an inherited one.
const std::string kPass = std::string("pass:") + kPin;

// One way of loading the provider beside the default provider.
struct LoadWay {
  // Becomes the last part of the test's name, so it has to be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  bool configuration;  // from an openssl.cnf given with OPENSSL_CONF, else -provider options
  // True puts qvskf ahead of the default provider. Where both offer an algorithm and the caller
  // asks for neither by property, the order can decide which one OpenSSL takes.
  bool token_first;
};

// The full cross of the two flags, so a failure in one row alone shows whether the order or the
// way of loading matters.
const LoadWay kLoadWays[] = {
    {"TokenFirst", false, true},
    {"DefaultFirst", false, false},
    {"ConfigurationTokenFirst", true, true},
    {"ConfigurationDefaultFirst", true, false},
};

// Found by GoogleTest through the argument's namespace. Without it, a failing parameter would be
// printed as the raw bytes of the struct.
void PrintTo(const LoadWay& way, std::ostream* out) { *out << way.name; }

// Runs each test body once per row of kLoadWays. The pattern in the tests is to do one half of an
// operation through With and the other half through PlainOpenssl, so that OpenSSL without the
// provider judges the result.
class LoadOrderTest : public ProviderTest, public ::testing::WithParamInterface<LoadWay> {
 protected:
  // openssl COMMAND with the provider loaded in this test's way.
  static RunResult With(const std::string& command, const std::vector<std::string>& args) {
    // GetParam is static, which lets this static helper read the row, but it is valid only while a
    // parameterized test is running.
    const LoadWay& way = GetParam();
    std::vector<std::string> all{command};
    Environment env;
    if (way.configuration) {
      // Written again at every call because the tests share one directory, where an earlier row
      // may have left a file with the opposite order.
      WriteFile("order.cnf", ProviderConfiguration(way.token_first));
      // Replaces the OPENSSL_CONF=/dev/null that Run would otherwise set.
      env["OPENSSL_CONF"] = Path("order.cnf");
    } else {
      // The path goes before the -provider options because openssl acts on them as it reads them,
      // and the module must be findable by the time qvskf is loaded.
      all.insert(all.end(), {"-provider-path", provider_dir_});
      // The default provider is named explicitly in both orders: once any provider is loaded by
      // hand, OpenSSL no longer brings in the default one by itself.
      for (const char* name : way.token_first ? std::vector{"qvskf", "default"} : std::vector{"default", "qvskf"}) {
        all.insert(all.end(), {"-provider", name});
      }
    }
    // The caller's options go last, since some commands, such as dgst, end with file names that
    // must follow every option.
    all.insert(all.end(), args.begin(), args.end());
    return Run(OPENSSL_COMMAND, all, env);
  }

  // A software SM2 pair made without the provider: `name`.pem and `name`.pub.
  static void SoftwarePair(const std::string& name) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on and fails at its
    // first use of the files. A second call with the same name overwrites the pair.
    ASSERT_EQ(PlainOpenssl("genpkey", {"-algorithm", "SM2", "-out", Path(name + ".pem")}).exit_code, 0);
    ASSERT_EQ(PlainOpenssl("pkey", {"-in", Path(name + ".pem"), "-pubout", "-out", Path(name + ".pub")}).exit_code, 0);
  }

  // Whether a file holds a valid SM2 private key, as OpenSSL alone reads it.
  static void ExpectValidSm2Key(const std::string& file) {
    // Plain OpenSSL does the reading, so a key file that needed the provider to be understood
    // would fail here. The printed verdict is checked besides the exit code.
    RunResult check = PlainOpenssl("pkey", {"-in", Path(file), "-check", "-noout", "-text"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(Contains(check.out, "Key is valid")) << check.out;
    // The text form names the curve, which shows that the file refers to SM2 by its OID and not by
    // explicit curve parameters.
    EXPECT_TRUE(Contains(check.out, "ASN1 OID: SM2")) << check.out;
  }
};

TEST_P(LoadOrderTest, SoftwareKeysAreMadeAsWithoutTheProvider) {
  RunResult genpkey = With("genpkey", {"-algorithm", "SM2", "-out", Path("gen.pem")});
  ASSERT_EQ(genpkey.exit_code, 0) << genpkey.err;
  ExpectValidSm2Key("gen.pem");

  // ecparam reaches key generation by another route than genpkey and writes two PEM blocks, the
  // parameters and then the private key. The first block's label follows the key type, so a key
  // made as plain EC would not say SM2 there.
  RunResult ecparam = With("ecparam", {"-genkey", "-name", "SM2", "-out", Path("ecparam.pem")});
  ASSERT_EQ(ecparam.exit_code, 0) << ecparam.err;
  EXPECT_TRUE(Contains(ReadFile("ecparam.pem"), "-----BEGIN SM2 PARAMETERS-----"));
  ExpectValidSm2Key("ecparam.pem");

  // A key made and used to sign in the same run: a self-signed certificate.
  RunResult req = With("req", {"-x509", "-newkey", "sm2", "-nodes", "-keyout", Path("req.key"), "-subj", "/CN=software",
                               "-sm3", "-days", "2", "-out", Path("req.pem")});
  ASSERT_EQ(req.exit_code, 0) << req.err;
  ExpectValidSm2Key("req.key");
  // The certificate is self-signed, so it is given both as the trusted CA and as the certificate
  // to check.
  RunResult verify = PlainOpenssl("verify", {"-CAfile", Path("req.pem"), Path("req.pem")});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  // Ties the two output files together: the public key inside the certificate must be the one
  // belonging to the private key written by -keyout.
  EXPECT_EQ(PlainOpenssl("x509", {"-in", Path("req.pem"), "-pubkey", "-noout"}).out,
            PlainOpenssl("pkey", {"-in", Path("req.key"), "-pubout"}).out);
}

TEST_P(LoadOrderTest, SoftwareSignaturesAreAsWithoutTheProvider) {
  SoftwarePair("soft");
  WriteFile("message", "signed in software");
  WriteFile("other", "not what was signed");
  struct Case {
    const char* name;
    // Added to signing and verifying alike. The signer's ID is hashed into what SM2 signs, so a
    // signature made with one ID does not verify with another.
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"no ID (OpenSSL's empty one)", {}},
      {"distid", {"-sigopt", "distid:alice@example.org"}},
  };
  // Each case signs once and verifies four times: the right and the wrong message, each with and
  // without the provider.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sign{"-sm3", "-sign", Path("soft.pem"), "-out", Path("soft.sig")};
    sign.insert(sign.end(), c.options.begin(), c.options.end());
    sign.push_back(Path("message"));
    RunResult signed_with = With("dgst", sign);
    ASSERT_EQ(signed_with.exit_code, 0) << signed_with.err;
    std::vector<std::string> verify{"-sm3", "-verify", Path("soft.pub"), "-signature", Path("soft.sig")};
    verify.insert(verify.end(), c.options.begin(), c.options.end());
    // The signature comes from a run with the provider, so the pass without it shows
    // compatibility, and the pass with it shows that the provider does not disturb verification.
    for (bool with_provider : {false, true}) {
      SCOPED_TRACE(with_provider ? "verified with the provider" : "verified without it");
      std::vector<std::string> good = verify;
      good.push_back(Path("message"));
      RunResult ok = with_provider ? With("dgst", good) : PlainOpenssl("dgst", good);
      EXPECT_EQ(ok.exit_code, 0) << ok.err;
      EXPECT_EQ(ok.out, "Verified OK\n");
      std::vector<std::string> bad = verify;
      bad.push_back(Path("other"));
      RunResult refused = with_provider ? With("dgst", bad) : PlainOpenssl("dgst", bad);
      EXPECT_NE(refused.exit_code, 0);
      // The exact text matters as much as the exit code: it tells a signature that was checked and
      // refused from a command that failed earlier, for example while loading a key.
      EXPECT_EQ(refused.out, "Verification failure\n");
    }
  }
  // A digest signed whole.
  WriteFile("digest", std::string(32, '\x5a'));
  // Without -rawin, pkeyutl takes its input as the digest itself. The 32 bytes have the length of
  // an SM3 digest, and no hashing and no signer's ID take part, unlike in the dgst cases above.
  RunResult sign = With("pkeyutl", {"-sign", "-inkey", Path("soft.pem"), "-in", Path("digest"), "-out", Path("d.sig")});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  RunResult verify = PlainOpenssl(
      "pkeyutl", {"-verify", "-pubin", "-inkey", Path("soft.pub"), "-in", Path("digest"), "-sigfile", Path("d.sig")});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

TEST_P(LoadOrderTest, SoftwareEncryptionAndDerivationAreAsWithoutTheProvider) {
  SoftwarePair("soft");
  WriteFile("plain", "for the software key");
  // SM2 encryption is randomized, so two ciphertexts of one text cannot be compared. Each
  // direction is checked by decrypting on the other side: encrypted with the provider here, and
  // without it further down.
  RunResult encrypt = With(
      "pkeyutl", {"-encrypt", "-pubin", "-inkey", Path("soft.pub"), "-in", Path("plain"), "-out", Path("with.ct")});
  ASSERT_EQ(encrypt.exit_code, 0) << encrypt.err;
  EXPECT_EQ(PlainOpenssl("pkeyutl", {"-decrypt", "-inkey", Path("soft.pem"), "-in", Path("with.ct")}).out,
            "for the software key");
  ASSERT_EQ(PlainOpenssl("pkeyutl", {"-encrypt", "-pubin", "-inkey", Path("soft.pub"), "-in", Path("plain"), "-out",
                                     Path("plain.ct")})
                .exit_code,
            0);
  RunResult decrypt = With("pkeyutl", {"-decrypt", "-inkey", Path("soft.pem"), "-in", Path("plain.ct")});
  EXPECT_EQ(decrypt.exit_code, 0) << decrypt.err;
  EXPECT_EQ(decrypt.out, "for the software key");

  // Derivation from two SM2 keys: whatever OpenSSL does without the provider (OpenSSL 3.0 has no
  // SM2 key exchange and refuses), it does with it.
  SoftwarePair("peer");
  const std::vector<std::string> derive{"-derive", "-inkey", Path("soft.pem"), "-peerkey", Path("peer.pub")};
  // This run sets the expectation, whether it succeeds or fails. No -out is given, so a derived
  // secret would go to standard output and be compared there.
  RunResult plain = PlainOpenssl("pkeyutl", derive);
  RunResult with = With("pkeyutl", derive);
  EXPECT_EQ(with.exit_code, plain.exit_code) << with.err;
  EXPECT_EQ(with.out, plain.out);
}

TEST_P(LoadOrderTest, KeysOnTheKeySignAndDecrypt) {
  const Container& c1 = first_.containers.at("c1");
  WriteFile("sign.pub", c1.sign_public_pem);
  WriteFile("message", "signed on the key");
  // The URI stands where a key file would. Without a use= part it selects the signing pair,
  // although c1 holds an exchange pair too.
  RunResult sign =
      With("dgst", {"-sm3", "-sign", Uri("tok1", "c1"), "-passin", kPass, "-out", Path("token.sig"), Path("message")});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  // The signature on the key is made with the default ID 1234567812345678, while OpenSSL alone
  // assumes an empty one. Without distid this verification would fail on a good signature.
  RunResult verify =
      PlainOpenssl("dgst", {"-sm3", "-verify", Path("sign.pub"), "-sigopt", std::string("distid:") + kDefaultId,
                            "-signature", Path("token.sig"), Path("message")});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  // The exchange pair is a different key from the signing pair, so the text is encrypted to its
  // own public key and the decrypting URI has to say use=exchange.
  WriteFile("exchange.pub", c1.exchange_public_pem);
  WriteFile("plain", "to the exchange key");
  ASSERT_EQ(PlainOpenssl("pkeyutl", {"-encrypt", "-pubin", "-inkey", Path("exchange.pub"), "-in", Path("plain"), "-out",
                                     Path("token.ct")})
                .exit_code,
            0);
  RunResult decrypt = With(
      "pkeyutl", {"-decrypt", "-inkey", Uri("tok1", "c1", "use=exchange"), "-passin", kPass, "-in", Path("token.ct")});
  EXPECT_EQ(decrypt.exit_code, 0) << decrypt.err;
  EXPECT_EQ(decrypt.out, "to the exchange key");

  // A certificate request signed on the key.
  RunResult req = With("req", {"-new", "-key", Uri("tok1", "c1"), "-passin", kPass, "-subj", "/CN=on the key", "-sm3",
                               "-out", Path("token.csr")});
  ASSERT_EQ(req.exit_code, 0) << req.err;
  // The request's signature also covers the default ID. For req the option that carries it to the
  // verification is -vfyopt, not -sigopt.
  RunResult csr = PlainOpenssl(
      "req", {"-verify", "-in", Path("token.csr"), "-noout", "-vfyopt", std::string("distid:") + kDefaultId});
  EXPECT_EQ(csr.exit_code, 0) << csr.err;
}

// Four tests in four ways make sixteen, with names such as
// Ways/LoadOrderTest.KeysOnTheKeySignAndDecrypt/TokenFirst.
INSTANTIATE_TEST_SUITE_P(Ways, LoadOrderTest, ::testing::ValuesIn(kLoadWays),
                         [](const ::testing::TestParamInfo<LoadWay>& info) { return std::string(info.param.name); });

// The same in a program's own library context, through the OpenSSL API: every software key made
// there is checked by a context that has the default provider alone.
class ApiLoadOrderTest : public ProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Each library context keeps its own set of providers, so what is loaded into libctx_ stays
    // invisible here and this context can act as the judge.
    reference_ = OSSL_LIB_CTX_new();
    libctx_ = OSSL_LIB_CTX_new();
    ASSERT_NE(reference_, nullptr);
    ASSERT_NE(libctx_, nullptr);
    reference_default_ = OSSL_PROVIDER_load(reference_, "default");
    // Has to come before the loads below, because qvskf is looked up by name in this directory.
    ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(libctx_, provider_dir_.c_str()), 1);
    for (const char* name : GetParam() ? std::vector{"qvskf", "default"} : std::vector{"default", "qvskf"}) {
      OSSL_PROVIDER* provider = OSSL_PROVIDER_load(libctx_, name);
      ASSERT_NE(provider, nullptr) << name;
      // Reached after the null check, so TearDown, which GoogleTest runs even when SetUp fails,
      // finds no null entry in the list.
      loaded_.push_back(provider);
    }
  }
  void TearDown() override {
    // Providers are unloaded before the contexts that hold them are freed. The tests free their
    // keys before this point.
    for (OSSL_PROVIDER* provider : loaded_) OSSL_PROVIDER_unload(provider);
    OSSL_PROVIDER_unload(reference_default_);
    OSSL_LIB_CTX_free(libctx_);
    OSSL_LIB_CTX_free(reference_);
  }

  // The private key as PEM, written in `from`, read in `to`.
  static EVP_PKEY* Carry(EVP_PKEY* key, OSSL_LIB_CTX* to) {
    // Going through PEM needs the private half in the clear, so this suits software keys and not
    // those on the device. The result is null if writing or reading fails; otherwise the caller
    // frees it.
    BIO* bio = BIO_new(BIO_s_mem());
    EVP_PKEY* copy = nullptr;
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      copy = PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, to, nullptr);
    }
    BIO_free(bio);
    return copy;
  }

  static std::string Sign(OSSL_LIB_CTX* libctx, EVP_PKEY* key, const std::string& message) {
    // Enough for the longest DER signature on a 256-bit curve: a 2-byte header and two integers of
    // at most 2 + 33 bytes, 72 in all.
    unsigned char sig[80];
    // Goes in as the room in the buffer and comes back as the signature's real length, which
    // varies with the leading bits of its two integers.
    size_t length = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestSignInit_ex(md, nullptr, "SM3", libctx, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(md, sig, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    // An empty string stands for failure, which is unambiguous because a real signature has at
    // least its DER header.
    return ok ? std::string(reinterpret_cast<char*>(sig), length) : "";
  }

  static bool Verify(OSSL_LIB_CTX* libctx, EVP_PKEY* key, const std::string& sig, const std::string& message) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Sets no signer's ID, so it matches software signatures made by Sign. Signatures from the
    // device need the default ID and are verified separately in KeysOnTheKeySign. A false result
    // covers a failed setup as well as a wrong signature.
    const bool ok = EVP_DigestVerifyInit_ex(md, nullptr, "SM3", libctx, nullptr, key, nullptr) == 1 &&
                    EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }

  static std::string Crypt(OSSL_LIB_CTX* libctx, EVP_PKEY* key, bool encrypt, const std::string& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    // Room for what SM2 encryption adds: a curve point, a 32-byte hash and DER headers. For the
    // 20-byte message used below, the ciphertext takes at most 128 bytes and the buffer has 220.
    std::string out(in.size() + 200, '\0');
    size_t length = out.size();
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    const bool ok =
        ctx != nullptr &&
        (encrypt ? EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, to, &length, data, in.size())
                 : EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, to, &length, data, in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The buffer is larger than the result, so it is cut to the reported length. Otherwise a
    // decrypted text would carry trailing zero bytes and not equal the message.
    out.resize(ok ? length : 0);
    return out;
  }

  // The secret of `key` with `peer`; empty when the context refuses.
  static std::string Derive(OSSL_LIB_CTX* libctx, EVP_PKEY* key, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr);
    unsigned char secret[64];
    size_t length = sizeof secret;
    // The order is fixed: the peer can be set only on a context initialized for derivation, and
    // the secret needs both keys.
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, secret, &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<char*>(secret), length) : "";
  }

  OSSL_LIB_CTX* reference_ = nullptr;
  OSSL_LIB_CTX* libctx_ = nullptr;
  OSSL_PROVIDER* reference_default_ = nullptr;
  std::vector<OSSL_PROVIDER*> loaded_;
};

TEST_P(ApiLoadOrderTest, SoftwareSm2KeysMadeByNameWorkAsTheDefaultProvidersOwn) {
  const std::string message = "made in this context";
  // Asks for the key by type name with no property query, so the load order is free to influence
  // which provider answers.
  EVP_PKEY* generated = EVP_PKEY_Q_keygen(libctx_, nullptr, "SM2");
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(generated), 256);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(libctx_, generated, nullptr);
  // Checks the whole key, including that the private and public halves belong together.
  EXPECT_EQ(EVP_PKEY_check(check), 1);
  EVP_PKEY_CTX_free(check);

  // A key made from domain parameters made by name (genpkey -genparam, then -paramfile).
  EVP_PKEY_CTX* paramgen = EVP_PKEY_CTX_new_from_name(libctx_, "SM2", nullptr);
  EVP_PKEY* domain = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen_init(paramgen), 1);
  ASSERT_EQ(EVP_PKEY_paramgen(paramgen, &domain), 1);
  EVP_PKEY_CTX_free(paramgen);
  EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_from_pkey(libctx_, domain, nullptr);
  EVP_PKEY* from_domain = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(keygen), 1);
  ASSERT_EQ(EVP_PKEY_keygen(keygen, &from_domain), 1);
  EVP_PKEY_CTX_free(keygen);
  // Both keys lie on the same curve but come from separate generations: the parameters must match
  // and the keys must not.
  EXPECT_EQ(EVP_PKEY_parameters_eq(from_domain, generated), 1);
  EXPECT_NE(EVP_PKEY_eq(from_domain, generated), 1);
  EVP_PKEY_free(domain);
  EVP_PKEY_free(from_domain);

  // The same key, from its private key, made by name (EVP_PKEY_fromdata).
  BIGNUM* d = nullptr;
  // An uncompressed point on a 256-bit curve: one format byte and two 32-byte coordinates, 65
  // bytes.
  unsigned char point[65];
  size_t point_length = 0;
  // Allocates the number, since d is null. It holds the private key, so it is released further
  // down with BN_clear_free, which wipes it first.
  ASSERT_EQ(EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(generated, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length), 1);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  ASSERT_EQ(OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0), 1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d), 1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, point_length), 1);
  // The builder refers to d and point without copying them until this call, so both must stay
  // alive up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(libctx_, "SM2", nullptr);
  EVP_PKEY* imported = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(from), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(from, &imported, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_clear_free(d);
  EXPECT_EQ(EVP_PKEY_eq(generated, imported), 1);

  // The same key under the default provider alone, used below as the counterpart of both generated
  // and imported.
  EVP_PKEY* elsewhere = Carry(generated, reference_);
  ASSERT_NE(elsewhere, nullptr) << "the key's PEM does not read without the provider";
  EXPECT_EQ(EVP_PKEY_eq(elsewhere, generated), 1);
  // An equal public half does not prove a usable private one, so both keys sign and decrypt here,
  // in exchange with the copy in the other context.
  for (EVP_PKEY* key : {generated, imported}) {
    SCOPED_TRACE(key == generated ? "generated" : "imported");
    const std::string sig = Sign(libctx_, key, message);
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(Verify(reference_, elsewhere, sig, message));
    EXPECT_FALSE(Verify(reference_, elsewhere, sig, message + "!"));
    EXPECT_TRUE(Verify(libctx_, key, Sign(reference_, elsewhere, message), message));
    // Read from the inside out: encrypted with the key under test, decrypted by the reference
    // copy. The next line swaps the roles.
    EXPECT_EQ(Crypt(reference_, elsewhere, false, Crypt(libctx_, key, true, message)), message);
    EXPECT_EQ(Crypt(libctx_, key, false, Crypt(reference_, elsewhere, true, message)), message);
  }

  // A peer's public key made as TLS makes it: the parameters copied, the encoded point set.
  EVP_PKEY* peer = EVP_PKEY_new();
  // A new EVP_PKEY has no type. Copying the parameters gives it one together with the curve,
  // without which the encoded point could not be interpreted.
  ASSERT_EQ(EVP_PKEY_copy_parameters(peer, generated), 1);
  ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(peer, point, point_length), 1);
  EXPECT_EQ(EVP_PKEY_eq(peer, elsewhere), 1);
  EXPECT_TRUE(Verify(libctx_, peer, Sign(reference_, elsewhere, message), message));

  // Derivation: what the default provider alone does with SM2 keys (OpenSSL 3.0 has no SM2 key
  // exchange) and with EC keys on the SM2 curve (ECDH).
  EVP_PKEY* other = EVP_PKEY_Q_keygen(reference_, nullptr, "SM2");
  // One peer serves both sides, so a derivation that works has to give equal secrets. Where SM2
  // derivation is refused, both sides are empty and equal too.
  EXPECT_EQ(Derive(libctx_, generated, other), Derive(reference_, elsewhere, other));
  // The type here is EC and SM2 is just the curve, which makes these ordinary ECDH keys that must
  // go on working beside the SM2 type.
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(libctx_, nullptr, "EC", "SM2");
  EVP_PKEY* ec_peer = EVP_PKEY_Q_keygen(libctx_, nullptr, "EC", "SM2");
  ASSERT_NE(ec, nullptr);
  ASSERT_NE(ec_peer, nullptr);
  const std::string secret = Derive(libctx_, ec, ec_peer);
  // The ECDH secret is the x coordinate of the shared point, 32 bytes on this curve. Swapping the
  // two roles must give the same value.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret, Derive(libctx_, ec_peer, ec));

  for (EVP_PKEY* key : {generated, imported, elsewhere, peer, other, ec, ec_peer}) EVP_PKEY_free(key);
}

TEST_P(ApiLoadOrderTest, KeysOnTheKeySign) {
  WriteFile("pin.txt", kPin);
  // The PIN comes from the file named in the URI, so nothing has to be prompted for or set in this
  // process's environment.
  EVP_PKEY* key = LoadPrivateKey(libctx_, Uri("tok2", "c2", "pin-source=file:" + Path("pin.txt")));
  ASSERT_NE(key, nullptr);
  const std::string& pem = second_.containers.at("c2").sign_public_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY_ex(bio, nullptr, nullptr, nullptr, reference_, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  const std::string message = "signed on the key";
  const std::string sig = Sign(libctx_, key, message);
  ASSERT_FALSE(sig.empty());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Receives the key context that belongs to md. It is the handle for setting the ID and is freed
  // with md, not by itself.
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestVerifyInit_ex(md, &pctx, "SM3", reference_, nullptr, pub, nullptr), 1);
  // Must come between the initialization and the verification, because the ID is hashed ahead of
  // the message. 16 is the ID's length without its terminating zero.
  EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  // The device takes one connection at a time, and the loaded key object holds it. A leaked object
  // would keep other processes, such as later openssl runs, from reaching tok2.
  EVP_PKEY_free(key);
}

// Bool supplies false and true. The function turns them into readable names in place of the
// indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Orders, ApiLoadOrderTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "TokenFirst" : "DefaultFirst");
});

}  // namespace
}  // namespace provider_test
