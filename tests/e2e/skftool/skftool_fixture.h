// skftool_fixture.h - a private key directory per test, virtual keys started on fresh images, and
// runs of the skftool and openssl programs with their exit code and both outputs.
#ifndef SKFTOOL_E2E_FIXTURE_H
#define SKFTOOL_E2E_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace skftool_e2e {

// The factory image's user and administrator PIN.
inline constexpr char kFactoryPin[] = "12345678";

struct RunResult {
  int exit_code = -1;  // -1: did not run or did not exit normally
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the program's peak resident set (getrusage of the child)
};

using Environment = std::map<std::string, std::string>;

class SkftoolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh factory image served as key `name`; returns the key path.
  std::string AddKey(const std::string& name);
  void StopKeys();
  // Connects to a key as another program would and keeps the connection (the key is then busy
  // for everyone else) until ReleaseKey or the end of the test; returns false when refused.
  bool HoldKey(const std::string& path);
  void ReleaseKey();
  const std::string& key_dir() const { return key_dir_; }

  // Runs skftool without a controlling terminal (so it can never prompt), standard input
  // /dev/null, with the test's key directory and `env` added to (and QVSKF_PIN etc. removed
  // from) the environment.
  RunResult Skftool(const std::vector<std::string>& args, const Environment& env = {});
  // skftool with the factory PIN in QVSKF_PIN.
  RunResult SkftoolWithPin(const std::vector<std::string>& args);
  RunResult Openssl(const std::vector<std::string>& args);
  // Any program, without a terminal, with the test's key directory.
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const Environment& env = {});
  static bool HaveOpenssl();

  std::string Path(const std::string& name) const { return work_dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& bytes) const;
  std::string ReadFile(const std::string& name) const;

 private:
  RunResult Run(const std::string& program, const std::vector<std::string>& args, const Environment& env);

  std::string work_dir_;
  std::string key_dir_;
  std::vector<pid_t> keys_;
  int held_ = -1;
  int runs_ = 0;
};

// Bytes that are not text: every value, zeros and newlines among them.
std::string BinaryBytes(std::size_t length, unsigned seed);

}  // namespace skftool_e2e

#endif  // SKFTOOL_E2E_FIXTURE_H
