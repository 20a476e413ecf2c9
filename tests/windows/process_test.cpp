// Process services: the last error round-trips, settings come from the process environment.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

// Compares the process services with the Win32 calls of the same purpose: last error, process and
// thread ids, local time and settings. The setting tests share this one variable name, write it
// through Win32 or the C runtime and read it back through GetSetting. The fixture removes it after
// each of them, so no value reaches the next test.
constexpr char kName[] = "QVSKF_WINDOWS_TEST_SETTING";

class SettingTest : public ::testing::Test {
 protected:
  // A null value deletes the variable, whereas an empty string would count as a setting.
  void TearDown() override { SetEnvironmentVariableA(kName, nullptr); }
};

TEST(LastErrorTest, SaveAndRestoreRoundTripTheThreadsError) {
  SetLastError(ERROR_SHARING_VIOLATION);
  const std::uint32_t saved = SaveLastError();
  EXPECT_EQ(saved, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
  // Overwritten in between, so the final value can only come from the restore.
  SetLastError(ERROR_SUCCESS);
  RestoreLastError(saved);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(ProcessTest, IdsAndLocalTimeAreTheSystems) {
  EXPECT_EQ(CurrentProcessId(), GetCurrentProcessId());
  EXPECT_EQ(CurrentThreadId(), GetCurrentThreadId());
  const LocalTime now = CurrentLocalTime();
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  EXPECT_LE(now.second, 59);
}

TEST_F(SettingTest, ValuesAsTheEnvironmentHoldsThem) {
  struct Case {
    const char* label;
    std::string value;
  };
  // The last value has 303 characters and ends in a distinct tail, so a cut-off result would not
  // compare equal.
  const Case cases[] = {
      {"short", "FFEEDDCCBBAA99887766554433221100"},
      {"empty is a setting, not an absent one", ""},
      {"longer than the first try", std::string(300, 'x') + "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(SetEnvironmentVariableA(kName, c.value.c_str()));
    const std::optional<std::string> got = GetSetting(kName);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.value);
  }
}

TEST_F(SettingTest, UnsetIsAbsentAndTheLastErrorIsKept) {
  SetEnvironmentVariableA(kName, nullptr);
  // Differs from the error Windows sets for a missing variable, so a lookup that let its own error
  // through would be noticed.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(GetSetting(kName).has_value());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(GetSetting(nullptr).has_value());
}

TEST_F(SettingTest, SeesWhatTheCRuntimeSets) {
  ASSERT_EQ(_putenv((std::string(kName) + "=from-the-runtime").c_str()), 0);
  EXPECT_EQ(GetSetting(kName).value_or("<absent>"), "from-the-runtime");
}

}  // namespace
}  // namespace qvskf::platform
