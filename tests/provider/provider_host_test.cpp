// provider_host_test.cpp - applications using the provider through the OpenSSL API: the C host
// (threads, two keys at once), and sessions: shared, closed with the last key, reopened when the
// key comes back.
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/store.h>

#include <string>

#include "provider_fixture.h"
#include "skf.h"

namespace provider_test {
namespace {

TEST_F(ProviderTest, CHostSignsFromTwoThreadsWithOneKeyAndWithTwoKeys) {
  WriteFile("pub1.pem", first_.containers.at("c1").sign_public_pem);
  WriteFile("pub2.pem", second_.containers.at("c2").sign_public_pem);
  RunResult host = Run(QVSKF_PROVIDER_HOST,
                       {provider_dir_, Uri("tok1", "c1"), Path("pub1.pem"), Uri("tok2", "c2"), Path("pub2.pem")},
                       {{"QVSKF_PIN", kPin}});
  EXPECT_EQ(host.exit_code, 0) << host.out << host.err;
  EXPECT_EQ(host.out, "one key, two threads: ok\ntwo keys, two threads: ok\n") << host.err;
}

// A library context with the provider, in this process.
class SessionTest : public ProviderTest {
 protected:
  void SetUp() override {
    libctx_ = OSSL_LIB_CTX_new();
    ASSERT_NE(libctx_, nullptr);
    ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(libctx_, provider_dir_.c_str()), 1);
    token_ = OSSL_PROVIDER_load(libctx_, "qvskf");
    default_ = OSSL_PROVIDER_load(libctx_, "default");
    ASSERT_NE(token_, nullptr);
    ASSERT_NE(default_, nullptr);
    WriteFile("pin.txt", kPin);
  }
  void TearDown() override {
    OSSL_PROVIDER_unload(token_);
    OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(libctx_);
  }

  EVP_PKEY* Load(const std::string& uri) { return Load(libctx_, uri); }
  static EVP_PKEY* Load(OSSL_LIB_CTX* libctx, const std::string& uri) { return LoadPrivateKey(libctx, uri); }

  bool SignAndVerify(EVP_PKEY* key) { return SignAndVerify(libctx_, key, nullptr); }
  // Signs on the key and verifies with the key object, and with `expected` (a public key from a
  // file) when given.
  static bool SignAndVerify(OSSL_LIB_CTX* libctx, EVP_PKEY* key, EVP_PKEY* expected) {
    const unsigned char message[] = "the key came back";
    unsigned char sig[80];
    size_t siglen = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestSignInit_ex(md, nullptr, "SM3", libctx, nullptr, key, nullptr) == 1 &&
              EVP_DigestSign(md, sig, &siglen, message, sizeof message) == 1;
    for (EVP_PKEY* check : {key, expected}) {
      if (check == nullptr) continue;
      EVP_MD_CTX_free(md);
      md = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pctx = nullptr;
      ok = ok && EVP_DigestVerifyInit_ex(md, &pctx, "SM3", libctx, nullptr, check, nullptr) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16) == 1 &&
           EVP_DigestVerify(md, sig, siglen, message, sizeof message) == 1;
    }
    EVP_MD_CTX_free(md);
    return ok;
  }

  // Whether another process can connect to the key (it takes one connection at a time). Not
  // this process: the library gives one device record per key path to all its callers.
  static bool KeyIsFree(const Key& key) {
    return Run(SKFTOOL_PATH, {"--key", key.process->path(), "info"}).exit_code == 0;
  }

  std::string PinUri() const { return Uri("tok2", "c2", "pin-source=file:" + Path("pin.txt")); }

  OSSL_LIB_CTX* libctx_ = nullptr;
  OSSL_PROVIDER* token_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

TEST_F(SessionTest, KeysLoadedFromOneKeyShareOneConnectionClosedWithTheLast) {
  EVP_PKEY* first = Load(PinUri());
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(KeyIsFree(second_));
  // A second load needs a second object, not a second connection (the key would refuse it), and
  // no PIN: the session has it verified already.
  EVP_PKEY* again = Load(Uri("tok2", "c2"));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(SignAndVerify(again));
  EVP_PKEY_free(first);
  EXPECT_FALSE(KeyIsFree(second_));
  EXPECT_TRUE(SignAndVerify(again));
  EVP_PKEY_free(again);
  EXPECT_TRUE(KeyIsFree(second_));
}

TEST_F(SessionTest, KeyPulledOutAndPluggedInAgainIsUsedWithThePinVerifiedAgain) {
  EVP_PKEY* key = Load(PinUri());
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(SignAndVerify(key));
  second_.process->Stop();
  ASSERT_TRUE(second_.process->Start());
  // The pin file is gone: the PIN kept since the load is what is verified on the new connection.
  ASSERT_EQ(std::remove(Path("pin.txt").c_str()), 0);
  EXPECT_TRUE(SignAndVerify(key));
  EVP_PKEY_free(key);
  EXPECT_EQ(RemainingTries(second_), 10u);
}

// The key is pulled out and another key (another serial number, a container of the same name,
// another user PIN) is plugged in at the same path: the loaded key object is not used with it.
// Neither the kept PIN is presented to the other key (which would spend one of its tries and
// hand it the PIN), nor does a signature come from the other key's container.
TEST_F(SessionTest, AnotherKeyPluggedInAtThePathIsNotUsedForTheLoadedKey) {
  EVP_PKEY* key = Load(PinUri());
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(SignAndVerify(key));
  const std::string image = Path("impostor.img");
  ASSERT_EQ(e2e::RunVkey("init --image " + image), 0);
  e2e::KeyProcess impostor(key_dir_, second_.process->name(), image);
  second_.process->Stop();
  struct PlugBack {
    e2e::KeyProcess& impostor;
    ~PlugBack() {
      impostor.Stop();
      EXPECT_TRUE(second_.process->Start());
    }
  } plug_back{impostor};
  ASSERT_TRUE(impostor.Start());
  ASSERT_EQ(Run(SKFTOOL_PATH, {"--key", impostor.path(), "keygen", "c2"}, {{"QVSKF_PIN", kPin}}).exit_code, 0);
  // With the same PIN as the loaded key's, no signature by the other key's c2 comes back.
  const unsigned char message[] = "for the loaded key only";
  unsigned char sig[80];
  size_t siglen = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit_ex(md, nullptr, "SM3", libctx_, nullptr, key, nullptr), 1);
  EXPECT_NE(EVP_DigestSign(md, sig, &siglen, message, sizeof message), 1) << "signed by another key";
  EVP_MD_CTX_free(md);
  // With another PIN, the kept PIN is not tried on it.
  RunResult changed = Run(SKFTOOL_PATH, {"--key", impostor.path(), "pin", "change"},
                          {{"QVSKF_PIN", kPin}, {"QVSKF_NEW_PIN", "87654321"}});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_FALSE(SignAndVerify(key));
  EVP_PKEY_free(key);
  RunResult tries = Run(SKFTOOL_PATH, {"--key", impostor.path(), "pin", "info"});
  EXPECT_EQ(tries.out.substr(0, tries.out.find('\n')), "user PIN: 10 of 10 tries left") << tries.err;
}

// Another part of the process disconnects the key through the library (which hands it the
// provider's device record): the provider connects again and verifies its PIN again.
TEST_F(SessionTest, KeyDisconnectedByAnotherCallerOfTheLibraryIsConnectedAgain) {
  EVP_PKEY* key = Load(PinUri());
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(SignAndVerify(key));
  std::string path = second_.process->path();
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev(path.data(), &device), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(device), SAR_OK);
  EXPECT_TRUE(SignAndVerify(key));
  EVP_PKEY_free(key);
  EXPECT_EQ(RemainingTries(second_), 10u);
}

EVP_PKEY* ReadPublicKey(OSSL_LIB_CTX* libctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY_ex(bio, nullptr, nullptr, nullptr, libctx, nullptr);
  BIO_free(bio);
  return key;
}

// Two library contexts of one process with keys of the same token: the library has one record
// of the token for both, so they must share one session, whose lock keeps each signature made
// with its own container's key, and which outlives the first context's keys.
TEST_F(SessionTest, TwoLibraryContextsShareTheTokensSession) {
  OSSL_LIB_CTX* other = OSSL_LIB_CTX_new();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(other, provider_dir_.c_str()), 1);
  OSSL_PROVIDER* other_token = OSSL_PROVIDER_load(other, "qvskf");
  OSSL_PROVIDER* other_default = OSSL_PROVIDER_load(other, "default");
  ASSERT_NE(other_token, nullptr);
  ASSERT_NE(other_default, nullptr);
  const std::string pin = ";pin-source=file:" + Path("pin.txt");
  EVP_PKEY* mine = Load(Uri("tok1", "c1") + pin);
  EVP_PKEY* theirs = Load(other, "skf:key=tok1;app=DEFAULT_APP;container=odd%3Bname%251" + pin);
  EVP_PKEY* mine_public = ReadPublicKey(libctx_, first_.containers.at("c1").sign_public_pem);
  EVP_PKEY* theirs_public = ReadPublicKey(other, first_.containers.at("odd;name%1").sign_public_pem);
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(mine_public, nullptr);
  ASSERT_NE(theirs_public, nullptr);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(SignAndVerify(libctx_, mine, mine_public));
    EXPECT_TRUE(SignAndVerify(other, theirs, theirs_public));
  }
  EVP_PKEY_free(mine);
  EXPECT_TRUE(SignAndVerify(other, theirs, theirs_public));
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine_public);
  EVP_PKEY_free(theirs_public);
  EXPECT_TRUE(KeyIsFree(first_));
  OSSL_PROVIDER_unload(other_token);
  OSSL_PROVIDER_unload(other_default);
  OSSL_LIB_CTX_free(other);
}

TEST_F(SessionTest, TokenKeyIsAn256BitSm2KeyWhosePrivateHalfIsNotExported) {
  EVP_PKEY* key = Load(PinUri());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "SM2"));
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EXPECT_EQ(EVP_PKEY_get_security_bits(key), 128);
  EXPECT_EQ(EVP_PKEY_get_size(key), 72);
  char digest[16] = {};
  EXPECT_GE(EVP_PKEY_get_default_digest_name(key, digest, sizeof digest), 1);
  EXPECT_STREQ(digest, "SM3");
  OSSL_PARAM* params = nullptr;
  EXPECT_NE(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params), 1);
  OSSL_PARAM_free(params);
  params = nullptr;
  ASSERT_EQ(EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params), 1);
  EXPECT_NE(OSSL_PARAM_locate(params, "pub"), nullptr);
  EXPECT_EQ(OSSL_PARAM_locate(params, "priv"), nullptr);
  OSSL_PARAM_free(params);
  // Matching: the token key and the same public key read from a PEM file are the same key.
  const std::string& pem = second_.containers.at("c2").sign_public_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY_ex(bio, nullptr, nullptr, nullptr, libctx_, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, key), 1);
  const std::string& other_pem = first_.containers.at("c1").sign_public_pem;
  bio = BIO_new_mem_buf(other_pem.data(), static_cast<int>(other_pem.size()));
  EVP_PKEY* other = PEM_read_bio_PUBKEY_ex(bio, nullptr, nullptr, nullptr, libctx_, nullptr);
  BIO_free(bio);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(EVP_PKEY_eq(other, key), 1);
  EVP_PKEY_free(other);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace provider_test
