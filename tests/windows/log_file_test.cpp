// The trace log at D:\QVSKF_LOG.log: used only while it exists, never created, appended to in
// text mode. Needs a writable D: drive (scripts/build-windows maps one into the Wine prefix); a
// log already in use there is left alone and the tests are skipped.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

constexpr char kLogPath[] = "D:\\QVSKF_LOG.log";

std::string ReadBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void WriteBytes(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const DWORD root = GetFileAttributesA("D:\\");
    if (root == INVALID_FILE_ATTRIBUTES || (root & FILE_ATTRIBUTE_DIRECTORY) == 0) GTEST_SKIP() << "no D: drive";
    if (Exists(kLogPath)) GTEST_SKIP() << "a trace log is in use at " << kLogPath;
    owned_ = true;
  }
  void TearDown() override {
    if (!owned_) return;
    DeleteFileA(kLogPath);
    RemoveDirectoryA(kLogPath);
  }

  bool owned_ = false;
};

TEST_F(LogFileTest, AbsentLogIsNeverCreated) {
  EXPECT_FALSE(LogFileExists());
  AppendLogLine("a line nobody asked for\n");
  EXPECT_FALSE(Exists(kLogPath));
}

TEST_F(LogFileTest, LinesAreAppendedWithCrLf) {
  WriteBytes(kLogPath, "");
  ASSERT_TRUE(LogFileExists());
  AppendLogLine("first line\n");
  AppendLogLine("second\n");
  EXPECT_EQ(ReadBytes(kLogPath), "first line\r\nsecond\r\n");
}

TEST_F(LogFileTest, EarlierContentIsKept) {
  WriteBytes(kLogPath, "from before\r\n");
  AppendLogLine("new\n");
  EXPECT_EQ(ReadBytes(kLogPath), "from before\r\nnew\r\n");
}

TEST_F(LogFileTest, DirectoryAtThePathIsNoLog) {
  ASSERT_TRUE(CreateDirectoryA(kLogPath, nullptr));
  EXPECT_FALSE(LogFileExists());
  AppendLogLine("nowhere to go\n");  // silent
}

}  // namespace
}  // namespace qvskf::platform
