// The version query and its size cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skf.h"

namespace {

// The version string has 14 characters and its terminator makes 15, so 15 is the least length that
// passes, with or without a buffer. A length that is too small comes back unchanged: 14 stays 14,
// and the needed 15 is not reported.
TEST(VersionQueryTest, SizeCases) {
  struct Case {
    const char* name;
    bool with_buffer;
    ULONG length_in;
    ULONG rv;
    ULONG length_out;
  };
  const Case cases[] = {
      {"size query", false, 15, SAR_OK, 15},
      {"size query, stated size too small", false, 14, SAR_BUFFER_TOO_SMALL, 14},
      {"size query, zero", false, 0, SAR_BUFFER_TOO_SMALL, 0},
      {"exact buffer", true, 15, SAR_OK, 15},
      {"larger buffer", true, 64, SAR_OK, 15},
      {"buffer one byte short", true, 14, SAR_BUFFER_TOO_SMALL, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    ULONG length = c.length_in;
    EXPECT_EQ(QVX_GetSDKVersion(c.with_buffer ? buffer : nullptr, &length), c.rv);
    EXPECT_EQ(length, c.length_out);
    if (c.with_buffer && c.rv == SAR_OK) {
      // The explicit count of 15 takes the terminator into both strings, so a missing NUL would
      // fail here.
      EXPECT_EQ(std::string(buffer, 15), std::string("1.0.1_20200416", 15));
      EXPECT_EQ(buffer[15], '#');  // 15 bytes, nothing more
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
}

TEST(VersionQueryTest, NullLengthIsADataLengthError) {
  char buffer[16];
  EXPECT_EQ(QVX_GetSDKVersion(buffer, nullptr), SAR_INDATALENERR);
  EXPECT_EQ(QVX_GetSDKVersion(nullptr, nullptr), SAR_INDATALENERR);
}

}  // namespace
