// private_file_test.cpp - the check of a file that holds a secret (the library's .tcp file, the
// provider's PIN file): what is read from a private file, and which check refuses any other,
// before anything is read and without waiting on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/system/private_file_posix.h"

namespace {

using qvskf::platform::DescribePrivateFileCheck;
using qvskf::platform::PrivateFileCheck;
using qvskf::platform::PrivateFileResult;
using qvskf::platform::ReadPrivateFile;

// Gives each test a fresh directory of its own, so files planted by one test cannot meet
// another's. Write builds the files with an exact mode, Path names them, and TearDown removes the
// whole tree.
class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvskf-private-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes, mode_t mode) const {
    // The file is opened as 0600 and gets its real mode from fchmod once the bytes are in. The
    // umask trims a mode passed to open (0602 under umask 022 would become 0600) but does not
    // touch fchmod, and a 0400 file can still be filled through the descriptor already open for
    // writing.
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }

  std::string dir_;
};

TEST_F(PrivateFileTest, PrivateFileIsReadUpToTheBuffer) {
  Write("secret", "0123456789", 0600);
  struct Case {
    std::size_t capacity;
    std::string read;
  };
  // The file has ten bytes: room to spare, an exact fit, and a buffer of 4 that takes "0123". The
  // short read still counts as kOk, not as an error.
  for (const Case& c : {Case{64, "0123456789"}, Case{10, "0123456789"}, Case{4, "0123"}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<char> buffer(c.capacity);
    // Starts at a wrong value, so the test notices if the call leaves the length unset.
    std::size_t length = 99;
    const PrivateFileResult r = ReadPrivateFile(Path("secret").c_str(), buffer.data(), buffer.size(), length);
    EXPECT_EQ(r.check, PrivateFileCheck::kOk) << DescribePrivateFileCheck(r);
    EXPECT_EQ(std::string(buffer.data(), length), c.read);
    EXPECT_TRUE(DescribePrivateFileCheck(r).empty());
  }
  Write("empty", "", 0400);
  char buffer[8];
  std::size_t length = 99;
  EXPECT_EQ(ReadPrivateFile(Path("empty").c_str(), buffer, sizeof buffer, length).check, PrivateFileCheck::kOk);
  EXPECT_EQ(length, 0u);
}

TEST_F(PrivateFileTest, AnyOtherFileIsRefusedUnreadWithTheCheckItFailed) {
  Write("target", "planted", 0600);
  // The target would pass every check by itself, so a refusal can only come from the link.
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  // After 0644, each mode grants one single bit beyond the owner's: group read, other write, group
  // execute, other execute. One stray bit has to be enough for a refusal.
  for (mode_t mode : {0644, 0640, 0602, 0610, 0601}) {
    char name[16];
    std::snprintf(name, sizeof name, "mode%04o", static_cast<unsigned>(mode));
    Write(name, "planted", mode);
  }
  // Another user's file: as root, one given to another uid; otherwise a system file (root's).
  std::string foreign = "/etc/passwd";
  uid_t owner = 0;
  // Root owns the system file, so as root the test needs a file handed to another uid. Otherwise
  // /etc/passwd serves: it is normally readable by everyone too, yet kNotOwner is expected, so
  // ownership has to be reported ahead of the mode.
  if (geteuid() == 0) {
    Write("foreign", "planted", 0600);
    ASSERT_EQ(chown(Path("foreign").c_str(), 65534, 65534), 0);
    foreign = Path("foreign");
    owner = 65534;
  }
  const std::string me = "(uid " + std::to_string(geteuid()) + ")";
  struct Case {
    std::string path;
    PrivateFileCheck check;
    std::string said;
  };
  const std::vector<Case> cases = {
      {Path("missing"), PrivateFileCheck::kCannotOpen, "cannot be opened: No such file or directory"},
      {Path("link"), PrivateFileCheck::kSymbolicLink, "is a symbolic link, which is not followed"},
      {Path("fifo"), PrivateFileCheck::kNotRegular, "is not a regular file"},
      {Path("dir"), PrivateFileCheck::kNotRegular, "is not a regular file"},
      {"/dev/null", PrivateFileCheck::kNotRegular, "is not a regular file"},
      {Path("mode0644"), PrivateFileCheck::kOpenToOthers, "(mode 0644): chmod 600 it"},
      {Path("mode0640"), PrivateFileCheck::kOpenToOthers, "(mode 0640)"},
      {Path("mode0602"), PrivateFileCheck::kOpenToOthers, "(mode 0602)"},
      {Path("mode0610"), PrivateFileCheck::kOpenToOthers, "(mode 0610)"},
      {Path("mode0601"), PrivateFileCheck::kOpenToOthers, "(mode 0601)"},
      {foreign, PrivateFileCheck::kNotOwner, "is owned by uid " + std::to_string(owner) + ", not by this user " + me},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buffer[16];
    // Zeroed so that a first byte still zero afterwards shows nothing was read: the planted text
    // starts with 'p'. The length starts at 99 and must come back as 0, even on a refusal.
    std::memset(buffer, 0, sizeof buffer);
    std::size_t length = 99;
    const PrivateFileResult r = ReadPrivateFile(c.path.c_str(), buffer, sizeof buffer, length);
    EXPECT_EQ(r.check, c.check);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], '\0') << "read from a file that failed a check";
    const std::string said = DescribePrivateFileCheck(r);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

}  // namespace
