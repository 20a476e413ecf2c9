// provider_fixture.h - virtual keys provisioned through the library for the provider's tests
// (a signing pair made on the key, an exchange pair imported in an envelope, certificates), and
// runs of the real openssl command with the provider loaded.
#ifndef PROVIDER_TEST_FIXTURE_H
#define PROVIDER_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/key_process.h"

namespace provider_test {

inline constexpr char kPin[] = "12345678";  // the factory image's user PIN
inline constexpr char kApp[] = "DEFAULT_APP";
inline constexpr char kDefaultId[] = "1234567812345678";

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

// One container as provisioned: PEM public keys and certificates.
struct Container {
  std::string name;
  std::string sign_public_pem;
  std::string exchange_public_pem;  // empty when no exchange pair was imported
  std::string sign_certificate_pem;
};

struct Key {
  std::unique_ptr<e2e::KeyProcess> process;
  std::string serial;
  std::string label;
  std::map<std::string, Container> containers;
};

class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Runs a program without a controlling terminal (it cannot prompt), standard input `input`,
  // with the test's key directory, OPENSSL_CONF=/dev/null and `env` in the environment (QVSKF_PIN
  // and the library's console setting removed unless `env` gives them).
  static RunResult Run(const std::string& program, const std::vector<std::string>& args, const Environment& env = {},
                       const std::string& input = "");
  // openssl COMMAND with the provider loaded (-provider-path ... -provider qvskf -provider default).
  static RunResult Openssl(const std::string& command, const std::vector<std::string>& args,
                           const Environment& env = {}, const std::string& input = "");
  // openssl without the provider.
  static RunResult PlainOpenssl(const std::string& command, const std::vector<std::string>& args);

  static std::string Path(const std::string& name) { return work_dir_ + "/" + name; }
  // A file of the test's directory, readable by this user only (mode 0600).
  static void WriteFile(const std::string& name, const std::string& bytes);
  static std::string ReadFile(const std::string& name);
  static std::string Uri(const std::string& key, const std::string& container, const std::string& extra = "");

  // An openssl.cnf that activates the default provider and this one, this one listed first when
  // `provider_first`.
  static std::string ProviderConfiguration(bool provider_first = false);
  // The first private-key object an skf: URI gives in libctx, or nullptr.
  static EVP_PKEY* LoadPrivateKey(OSSL_LIB_CTX* libctx, const std::string& uri);

  // The user PIN's remaining tries on a key, read through the library.
  static unsigned long RemainingTries(const Key& key);

  static std::string work_dir_;
  static std::string key_dir_;
  static std::string provider_dir_;
  static Key first_;   // "tok1": container c1 (signing and exchange pairs, certificates) and "odd;name%1"
  static Key second_;  // "tok2", label "second key": container c2 (signing pair)
};

}  // namespace provider_test

#endif  // PROVIDER_TEST_FIXTURE_H
