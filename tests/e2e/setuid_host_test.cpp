// A host started setuid takes no setting from the environment and traces nothing: the user who
// started it cannot point the log at a file the host's owner may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 65534;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs host with the library, QVSKF_LOG_FILE and HOME set; returns its exit status or -1.
int RunHost(const std::string& host, const std::string& log, const std::string& home) {
  const pid_t child = fork();
  if (child == 0) {
    setenv("QVSKF_LOG_FILE", log.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    execl(host.c_str(), host.c_str(), QVSKF_LIBRARY_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SetuidHostTest, TracesNothingAndTakesNoSettingFromTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "a setuid program of another user can only be made by root";
  char pattern[] = "/tmp/qvskf-setuid-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string host = dir + "/host";
  fs::copy_file(SECURE_HOST_PATH, host);
  const std::string log = dir + "/owner.log";
  std::ofstream(log).close();

  // Control: the same host, not setuid, traces into a log file of its user.
  ASSERT_EQ(chmod(host.c_str(), 0755), 0);
  ASSERT_EQ(RunHost(host, log, dir), 0);
  EXPECT_NE(Contents(log).find("SKF_EnumDev Start!"), std::string::npos) << "the host traces when not setuid";

  // Setuid to the owner of the log file: the file would pass every check of the log, yet the
  // host writes nothing to it, nor to $HOME/QVSKF_LOG.log.
  std::ofstream(log, std::ios::trunc).close();
  const std::string home_log = dir + "/QVSKF_LOG.log";
  std::ofstream(home_log).close();
  ASSERT_EQ(chown(log.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chown(home_log.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chown(host.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(host.c_str(), 04755), 0);
  EXPECT_EQ(RunHost(host, log, dir), 0);
  EXPECT_EQ(Contents(log), "");
  EXPECT_EQ(Contents(home_log), "");

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace e2e
