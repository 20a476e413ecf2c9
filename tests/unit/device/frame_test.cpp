// The request-frame writer and the bounded response reader.
#include <gtest/gtest.h>

#include "device/frame.h"
#include "support/hex.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Checks the bytes that a FrameWriter leaves in a CommandBuffer and how a ResponseReader hands out
// the fields of an answer. The writer tests construct a frame from its header bytes, add data or
// Le, and call Finish, whose result is the frame length; Written copies that many bytes out of the
// buffer for comparison. The reader test takes one nine-byte answer apart and runs past its end on
// purpose.
Bytes Written(CommandBuffer& buffer, std::size_t length) { return Bytes(buffer.data(), buffer.data() + length); }

TEST(FrameWriterTest, CommandWithoutDataThatExpectsAnAnswerEndsInThreeZeroBytes) {
  CommandBuffer buffer;
  FrameWriter frame(buffer, kClaProprietary, 0x04, 0x00, 0x00);
  frame.EmptyLe();
  const std::size_t length = frame.Finish();
  // The length field counts what follows the first three bytes: 10 - 3 = 7.
  EXPECT_EQ(ToHex(Written(buffer, length)), "12 00 07 80 04 00 00 00 00 00");
}

TEST(FrameWriterTest, DataLengthGoesIntoLcAndTheFrameLength) {
  // 300 is 0x012C, so two of the three Lc bytes are in use and a swapped order would show.
  const Bytes data(300, 0xAB);
  struct Case {
    const char* name;
    bool with_le;
    const char* header;  // the frame up to and including Lc
    std::size_t frame_length;
  };
  // 10 header bytes and 300 data bytes make 310, and 310 - 3 = 307 = 0x0133. Le adds two bytes to
  // the frame length but not to Lc.
  const Case cases[] = {
      {"without Le", false, "12 01 33 80 30 00 00 00 01 2C", 310},
      {"with Le", true, "12 01 35 80 30 00 00 00 01 2C", 312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBuffer buffer;
    FrameWriter frame(buffer, kClaProprietary, 0x30, 0x00, 0x00);
    frame.Data(data);
    if (c.with_le) frame.Le(0x0102);
    const std::size_t length = frame.Finish();
    ASSERT_EQ(length, c.frame_length);
    EXPECT_EQ(ToHex(Written(buffer, 10)), c.header);
    EXPECT_EQ(Written(buffer, length).at(10), 0xAB);
    if (c.with_le) {
      EXPECT_EQ(ToHex(Bytes(buffer.data() + 310, buffer.data() + 312)), "01 02");
    }
  }
}

TEST(FrameWriterTest, BigEndianFieldsAndSecretMasks) {
  CommandBuffer buffer;
  FrameWriter frame(buffer, kClaSecureMessaging, 0x16, 0x01, 0x02);
  const Bytes secret = Hex("AA BB CC");
  // The fields take 1 + 2 + 4 + 3 = 10 bytes, hence the Lc of 00 00 0A.
  frame.BeginData().U8(0x01).U16(0x0203).U32(0x04050607).Secret(secret).EndData();
  const std::size_t length = frame.Finish();
  EXPECT_EQ(ToHex(Written(buffer, length)), "12 00 11 84 16 01 02 00 00 0A 01 02 03 04 05 06 07 AA BB CC");
  ASSERT_EQ(frame.masks().size(), 1u);
  // Mask offsets count from the start of the frame: 10 header bytes plus 7 bytes of plain fields.
  EXPECT_EQ(frame.masks()[0].offset, 17u);
  EXPECT_EQ(frame.masks()[0].length, 3u);
}

TEST(FrameWriterTest, AFrameThatDoesNotFitIsNeverFinished) {
  CommandBuffer buffer;
  FrameWriter frame(buffer, kClaProprietary, 0x3A, 0x00, 0x00);
  // Data as large as the whole buffer leaves no room for the header.
  const Bytes data(kCommandBufferSize, 0x00);
  frame.Data(data);
  EXPECT_FALSE(frame.ok());
  EXPECT_EQ(frame.Finish(), 0u);
}

TEST(ResponseReaderTest, GettersConsumeInOrderAndFailPastTheEnd) {
  const Bytes data = Hex("01 02 03 04 05 06 07 08 09");
  ResponseReader in(data);
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  ASSERT_TRUE(in.U8(a) && in.U16(b) && in.U32(c));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(in.remaining(), 2u);
  std::uint32_t too_wide = 0xDEADBEEF;
  EXPECT_FALSE(in.U32(too_wide));
  EXPECT_EQ(too_wide, 0xDEADBEEFu) << "a failed read leaves its output alone";
  std::uint8_t three[3] = {};
  EXPECT_FALSE(in.Bytes(three, sizeof three));
  EXPECT_EQ(in.remaining(), 2u) << "a failed read consumes nothing";
  // Skip also fails as a whole: the View below still finds both bytes.
  EXPECT_FALSE(in.Skip(3));
  std::span<const std::uint8_t> view;
  ASSERT_TRUE(in.View(2, view));
  EXPECT_EQ(ToHex(view), "08 09");
  EXPECT_FALSE(in.U8(a));
}

}  // namespace
}  // namespace qvskf
