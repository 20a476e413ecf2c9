// The console lines (progress lines and error tips): off unless QVSKF_CONSOLE names a stream, then
// on exactly that stream, in the system's own formats; the log file is written either way.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "device/trace.h"
#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::ConsoleSetting;
using testing::LogCapture;

// What a failed SKF_EnumDev (null size pointer) writes on the console: its progress line and its
// error tip.
const std::regex kFailedEnumLines(
    R"(\[LOGD\]:[ \d]{3}\d:<SKF_EnumDev>SKF_EnumDev start\n===\[Error Tips\]:<SKF_EnumDev>:  [ \d]{3}\d:  0A000006===\n)");

struct Streams {
  std::string out;
  std::string err;
};

Streams FailedEnumeration() {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  Streams streams;
  streams.err = ::testing::internal::GetCapturedStderr();
  streams.out = ::testing::internal::GetCapturedStdout();
  return streams;
}

TEST(ConsoleTest, TheSettingChoosesTheStreamOrNone) {
  enum class Where { kNowhere, kOut, kErr };
  struct Case {
    const char* label;
    const char* value;  // nullptr: not set
    Where where;
  };
  const Case cases[] = {
      {"not set: off", nullptr, Where::kNowhere},
      {"empty: off", "", Where::kNowhere},
      {"stdout", "stdout", Where::kOut},
      {"stderr", "stderr", Where::kErr},
      {"another word: off", "yes", Where::kNowhere},
      {"upper case is not the name: off", "STDOUT", Where::kNowhere},
      {"trailing blank is not the name: off", "stderr ", Where::kNowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConsoleSetting console(c.value);
    const Streams streams = FailedEnumeration();
    if (c.where == Where::kOut) {
      EXPECT_TRUE(std::regex_match(streams.out, kFailedEnumLines)) << streams.out;
    } else {
      EXPECT_EQ(streams.out, "");
    }
    if (c.where == Where::kErr) {
      EXPECT_TRUE(std::regex_match(streams.err, kFailedEnumLines)) << streams.err;
    } else {
      EXPECT_EQ(streams.err, "");
    }
  }
}

// Turning the console off leaves the log file as it was: banner and error tip are still written.
TEST(ConsoleTest, TheLogFileIsWrittenWithTheConsoleOff) {
  ConsoleSetting console(nullptr);
  LogCapture log;
  const Streams streams = FailedEnumeration();
  EXPECT_EQ(streams.out + streams.err, "");
  const std::string contents = log.Contents();
  EXPECT_NE(contents.find("*********** SKF_EnumDev Start!************"), std::string::npos) << contents;
  EXPECT_TRUE(std::regex_search(contents, std::regex(R"(<SKF_EnumDev>:[ \d]{3}\d:0A000006\n)"))) << contents;
}

// A console line keeps the caller's last error, on either stream and switched off.
TEST(ConsoleTest, ConsoleLinesKeepTheLastError) {
  for (const char* value : {"stdout", "stderr", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value == nullptr ? "off" : value);
    ConsoleSetting console(value);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    errno = EACCES;
    Progress(__LINE__, "Console", "a line %d\n", 1);
    ErrorTip("Console", __LINE__, SAR_FAIL);
    const int after = errno;
    (void)::testing::internal::GetCapturedStderr();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(after, EACCES);
  }
}

}  // namespace
}  // namespace qvskf
