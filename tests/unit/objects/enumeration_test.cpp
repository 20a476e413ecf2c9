// The three name enumerations share one hand-over rule; each case runs against all three.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

// Runs the three enumeration exports through one table of scripted card answers and checks the
// return code, the size handed back and the caller's whole buffer. The answer is queued before
// each call because the call consumes it. A second test covers receive failures, where a size
// query and a call with a buffer leave different sizes behind.
class EnumerationTest : public ObjectsTest {};

TEST_F(EnumerationTest, SizeQueryAndHandOver) {
  // Two names as the card sends them: no terminator is added, removed or checked.
  const Bytes list = Hex("41 00 42 43 00");
  struct Export {
    const char* label;
    std::function<ULONG(char*, ULONG*)> call;
  };
  const Export exports[] = {
      {"applications", [&](char* b, ULONG* s) { return SKF_EnumApplication(hdev_, b, s); }},
      {"files", [&](char* b, ULONG* s) { return SKF_EnumFiles(OpenApplicationSlot(), b, s); }},
      {"containers", [&](char* b, ULONG* s) { return SKF_EnumContainer(OpenApplicationSlot(), b, s); }},
  };
  struct Case {
    const char* label;
    bool buffer;
    ULONG size_in;
    std::uint16_t status;
    Bytes answer;
    ULONG expected;
    ULONG size_out;
    bool copied;
  };
  // The list is 5 bytes, so room for 4 fails, yet the size still comes back as 5 and the caller
  // can retry. A refusal returns the card's status word itself; status 0000 would then read as
  // SAR_OK, so it maps to SAR_UNKNOWNERR.
  const Case cases[] = {
      {"size query, whatever size is passed", false, 1000, 0x9000, list, SAR_OK, 5, false},
      {"size query with size 0", false, 0, 0x9000, list, SAR_OK, 5, false},
      {"exact room", true, 5, 0x9000, list, SAR_OK, 5, true},
      {"more room", true, 7, 0x9000, list, SAR_OK, 5, true},
      {"one byte short", true, 4, 0x9000, list, SAR_BUFFER_TOO_SMALL, 5, false},
      {"an empty list", true, 7, 0x9000, {}, SAR_OK, 0, false},
      {"card refusal", true, 7, 0x6A88, {}, 0x6A88u, 0, false},
      {"card refusal, size query", false, 7, 0x6A88, {}, 0x6A88u, 0, false},
      {"card status 0000 (no success)", true, 7, 0x0000, list, SAR_UNKNOWNERR, 0, false},
  };
  for (const Export& e : exports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(e.label) + ": " + c.label);
      char buffer[8];
      // A non-zero fill tells untouched bytes apart from the zeros inside the list.
      std::memset(buffer, 0x7E, sizeof buffer);
      ULONG size = c.size_in;
      device().QueueResponse(c.status, c.answer);
      EXPECT_EQ(e.call(c.buffer ? buffer : nullptr, &size), c.expected);
      EXPECT_EQ(size, c.size_out);
      // The explicit length 8 keeps the embedded zeros: five list bytes, then three fill bytes
      // that must survive.
      const std::string expected_bytes = c.copied ? std::string("A\0BC\0\x7E\x7E\x7E", 8) : std::string(8, '\x7E');
      EXPECT_EQ(std::string(buffer, sizeof buffer), expected_bytes);
    }
  }
}

// The size goes from 50 to 0 although no answer arrived.
TEST_F(EnumerationTest, ASizeQueryStartsFromZeroEvenWhenTheExchangeFails) {
  char buffer[8] = {};
  ULONG size = 50;
  device().QueueReceiveFailure();
  EXPECT_EQ(SKF_EnumFiles(OpenApplicationSlot(), nullptr, &size), TRANSPORT_ERR_RECEIVE);
  EXPECT_EQ(size, 0u);
  // With a buffer, a transport failure leaves the caller's size as it was.
  size = 50;
  device().QueueReceiveFailure();
  EXPECT_EQ(SKF_EnumFiles(OpenApplicationSlot(), buffer, &size), TRANSPORT_ERR_RECEIVE);
  EXPECT_EQ(size, 50u);
}

}  // namespace
}  // namespace qvskf::testing
