// The trace log file on POSIX: written only when it is a regular file of the user, opened without
// following a link and without waiting, so that a FIFO put at its path never holds the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvskf-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/trace.log";
    setenv("QVSKF_LOG_FILE", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QVSKF_LOG_FILE");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string log_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(LogFileTest, ARegularFileOfTheUserIsAppendedTo) {
  std::ofstream(log_) << "first\n";
  EXPECT_TRUE(LogFileExists());
  AppendLogLine("second\n");
  EXPECT_EQ(Contents(log_), "first\nsecond\n");
}

TEST_F(LogFileTest, NothingIsCreatedAndALinkIsNotFollowed) {
  AppendLogLine("line\n");
  EXPECT_FALSE(fs::exists(log_)) << "the library never creates the log";
  const std::string target = dir_ + "/target.log";
  std::ofstream(target).close();
  ASSERT_EQ(symlink(target.c_str(), log_.c_str()), 0);
  EXPECT_FALSE(LogFileExists());
  AppendLogLine("line\n");
  EXPECT_EQ(Contents(target), "");
}

TEST_F(LogFileTest, AFifoAtTheLogPathIsNotWrittenAndDoesNotBlock) {
  ASSERT_EQ(mkfifo(log_.c_str(), 0600), 0);
  EXPECT_FALSE(LogFileExists());
  // No reader: a blocking open for writing would wait for one forever.
  auto append = std::async(std::launch::async, [] { AppendLogLine("line\n"); });
  const bool returned = append.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // Let the stuck writer go before failing, so that the test ends.
    const int reader = open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    append.wait();
    close(reader);
  }
  EXPECT_TRUE(returned) << "AppendLogLine waited on a FIFO without a reader";

  // With a reader, the open succeeds, but a FIFO is not a regular file: nothing is written.
  const int reader = open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  AppendLogLine("line\n");
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);
}

}  // namespace
}  // namespace qvskf::platform
