// The 16-byte hex settings: exactly 32 hex digits, the default when unset, and no fall-back for a
// malformed value.
#include <gtest/gtest.h>

#include <cstdlib>

#include "access/settings.h"
#include "support/hex.h"

namespace qvskf {
namespace {

using testing::Hex;
using testing::ToHex;

// Checks the parser on its own, then the reader that takes a setting from the environment. Both
// deliver the value through an output array that holds zeros after a refusal.
TEST(HexSetting, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* value;
  };
  const Case cases[] = {
      {"00112233445566778899AABBCCDDEEFF", true, "00112233445566778899AABBCCDDEEFF"},
      {"00112233445566778899aabbccddeeff", true, "00112233445566778899AABBCCDDEEFF"},
      {"", false, nullptr},
      {"00112233445566778899AABBCCDDEEF", false, nullptr},     // 31 digits
      {"00112233445566778899AABBCCDDEEFF0", false, nullptr},   // 33 digits
      {"00112233445566778899AABBCCDDEEFG", false, nullptr},
      {"00 11 22 33 44 55 66 77 88 99 AA", false, nullptr},
      {"0x112233445566778899AABBCCDDEEFF", false, nullptr},
      {"00112233445566778899AABBCCDDEEF\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    HexSettingValue out;
    // A non-zero fill makes the zeros expected after a refusal meaningful: the parser has to write
    // them, also when it fails on the last digit.
    out.fill(0x77);
    EXPECT_EQ(ParseHexValue(c.text, out), c.ok);
    EXPECT_EQ(ToHex(out), c.ok ? ToHex(Hex(c.value)) : ToHex(HexSettingValue{}));
  }
}

TEST(HexSetting, DefaultWhenUnsetValueWhenSetFailureWhenMalformed) {
  constexpr const char* kName = "QVSKF_TEST_HEX_SETTING";
  const HexSettingValue fallback = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HexSettingValue out{};
  unsetenv(kName);
  ASSERT_TRUE(ReadHexSetting(kName, fallback, out));
  EXPECT_EQ(out, fallback);
  setenv(kName, "FFEEDDCCBBAA99887766554433221100", 1);
  ASSERT_TRUE(ReadHexSetting(kName, fallback, out));
  EXPECT_EQ(ToHex(out), ToHex(Hex("FFEEDDCCBBAA99887766554433221100")));
  // The output still holds the value of the previous read, so the zeros checked below rule out
  // both the fallback and a stale value.
  setenv(kName, "not a key", 1);
  EXPECT_FALSE(ReadHexSetting(kName, fallback, out));
  EXPECT_EQ(out, HexSettingValue{});
  unsetenv(kName);

  // Removed first, because a value set in the environment running the tests would replace the
  // built-in default.
  unsetenv(kDevAuthWrapKeySetting);
  ASSERT_TRUE(ReadDevAuthWrapKey(out));
  EXPECT_EQ(ToHex(out), "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
}

}  // namespace
}  // namespace qvskf
