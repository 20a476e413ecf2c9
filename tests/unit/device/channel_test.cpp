// The response check and the four SCSI requests of the command channel.
#include <gtest/gtest.h>

#include "device/channel.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Checks how received bytes become return codes, then what the channel puts on the wire and how it
// reports failures. CheckResponse is tested directly on byte strings. The fixture tests go through
// a scripted device: a reply or failure is queued first, the call is made, and the recorded
// requests are then compared. One command exchange is a send request followed by a receive
// request, so the number of recorded requests tells how far it got.
TEST(CheckResponseTest, TableOfAnswers) {
  struct Case {
    const char* name;
    const char* received;
    ULONG expected;
    // An empty string stands for a well-formed frame without data, and nullptr for a malformed
    // one.
    const char* data;  // on a well-formed frame
  };
  // A good frame is the tag 12, a two-byte length and that many bytes, the last two being the
  // status word: 00 04 covers AB CD 90 00. 9000 becomes SAR_OK and 6A88 is passed on as a number,
  // but 0000 gets an error code of its own. The row with 13 00 10 has both a wrong tag and a wrong
  // length, and the tag is what gets reported.
  const Case cases[] = {
      {"success without data", "12 00 02 90 00", SAR_OK, ""},
      {"success with data", "12 00 04 AB CD 90 00", SAR_OK, "AB CD"},
      {"unmapped status word", "12 00 02 6A 88", 0x00006A88u, ""},
      {"status word 0000 is no success", "12 00 02 00 00", SAR_UNKNOWNERR, ""},
      {"status word with data", "12 00 03 01 63 C2", 0x000063C2u, "01"},
      {"length says 16, 10 bytes arrived", "12 00 10 01 02 03 04 05 90 00", TRANSPORT_ERR_LENGTH, nullptr},
      {"more bytes than the length says", "12 00 02 90 00 00", TRANSPORT_ERR_LENGTH, nullptr},
      {"bad tag before the length", "13 00 10 90 00", TRANSPORT_ERR_BAD_TAG, nullptr},
      {"bad tag on a good length", "00 00 02 90 00", TRANSPORT_ERR_BAD_TAG, nullptr},
      {"too short for a status word", "12 00 01 90", TRANSPORT_ERR_LENGTH, nullptr},
      {"only the tag", "12", TRANSPORT_ERR_LENGTH, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Hex(c.received);
    Response answer;
    const ULONG rv = CheckResponse(frame.data(), static_cast<std::uint32_t>(frame.size()), &answer);
    EXPECT_EQ(rv, c.expected);
    EXPECT_EQ(answer.well_formed, c.data != nullptr);
    // A refusal by the card needs a well-formed answer with a status other than success. Transport
    // errors return a failure code too, but must not count as one.
    EXPECT_EQ(IsCardRefusal(rv, answer), c.data != nullptr && c.expected != SAR_OK);
    if (c.data != nullptr) {
      EXPECT_EQ(ToHex(answer.data), ToHex(Hex(c.data)));
    }
  }
}

TEST(CheckResponseTest, NothingReceivedIsALengthFault) {
  // The buffer still holds the request, which starts with the tag.
  const Bytes request = Hex("12 00 07 80 04 00 00 00 00 00");
  // The received count decides, not the bytes in the buffer: a stale request with a valid tag and
  // length must not pass for an answer. The call also shows that the answer pointer may be null.
  EXPECT_EQ(CheckResponse(request.data(), 0, nullptr), TRANSPORT_ERR_LENGTH);
}

class ChannelTest : public testing::ConnectedDeviceTest {};

TEST_F(ChannelTest, SendAndReceiveUseTheVendorCommandsDirectionsAndTimeouts) {
  // Queued beforehand, because Exchange sends and receives within a single call.
  device().QueueResponse(0x9000, Hex("01 02"));
  CommandBuffer buffer;
  FrameWriter frame(buffer, kClaProprietary, 0x04, 0x00, 0x00);
  // Adds three zero bytes after the four header bytes. That makes the length 7 and the whole frame
  // 10 bytes, as the recorded request shows below.
  frame.EmptyLe();
  Response answer;
  ASSERT_EQ(node().Exchange(frame, answer), SAR_OK);
  EXPECT_EQ(ToHex(answer.data), "01 02");
  const auto requests = device().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ToHex(requests[0].cdb), "FE 01 47 4D 43 41 50 49 44 46 53");
  EXPECT_EQ(requests[0].direction, platform::DataDirection::kOut);
  EXPECT_EQ(requests[0].length, 10u);
  EXPECT_EQ(requests[0].timeout_s, 1500u);
  EXPECT_EQ(ToHex(requests[0].data), "12 00 07 80 04 00 00 00 00 00");
  EXPECT_EQ(ToHex(requests[1].cdb), "FE 02 00 00 00 00 00 00 00 00");
  EXPECT_EQ(requests[1].direction, platform::DataDirection::kIn);
  // The receive request asks for this full size although the queued answer has just two data bytes
  // and a status word.
  EXPECT_EQ(requests[1].length, 65024u);
  EXPECT_EQ(requests[1].timeout_s, 15000u);
}

TEST_F(ChannelTest, FingerprintRequestsCarryThePacketLengthInTheCdb) {
  // 0123 is 291 bytes. Its two bytes differ, so the check on the CDB below also fixes their order,
  // high byte first.
  const Bytes packet(0x0123, 0x3A);
  ASSERT_TRUE(ScsiFingerSend(node().os_handle, packet.data(), static_cast<std::uint32_t>(packet.size())));
  device().QueueFingerPacket(Hex("3B 31 00 00"));
  std::uint8_t reply[16] = {};
  // Goes in as the room in the buffer, 16, and comes back as the 4 bytes that arrived.
  std::uint32_t length = sizeof reply;
  ASSERT_TRUE(ScsiFingerReceive(node().os_handle, reply, &length));
  EXPECT_EQ(length, 4u);
  const auto requests = device().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ToHex(requests[0].cdb), "FC 80 FC 00 00 00 00 01 23 00");
  EXPECT_EQ(requests[0].direction, platform::DataDirection::kOut);
  EXPECT_EQ(requests[0].timeout_s, 1500u);
  // On receive the two length bytes of the CDB stay zero; the buffer size goes in the length of
  // the request instead.
  EXPECT_EQ(ToHex(requests[1].cdb), "FD 80 FD 00 00 00 00 00 00 00");
  EXPECT_EQ(requests[1].direction, platform::DataDirection::kIn);
  EXPECT_EQ(requests[1].length, 16u);
  EXPECT_EQ(requests[1].timeout_s, 15000u);
}

TEST_F(ChannelTest, TransportFailures) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*script)(testing::ScriptedDevice&);
    ULONG expected;
    std::size_t requests;
  };
  // A failed send ends the exchange after one request, with no attempt to receive. The other two
  // rows get as far as the receive, so they record two.
  const Case cases[] = {
      {"send fails", [](testing::ScriptedDevice& d) { d.QueueSendFailure(); }, TRANSPORT_ERR_SEND, 1},
      {"device gone between send and receive", [](testing::ScriptedDevice& d) { d.QueueReceiveFailure(); },
       TRANSPORT_ERR_RECEIVE, 2},
      {"bad tag", [](testing::ScriptedDevice& d) { d.QueueFrameHex("00 00 02 90 00"); }, TRANSPORT_ERR_BAD_TAG, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the row before, which would otherwise be added to this row's count.
    device().ClearRecord();
    c.script(device());
    CommandBuffer buffer;
    FrameWriter frame(buffer, kClaProprietary, 0x04, 0x00, 0x00);
    frame.EmptyLe();
    Response answer;
    EXPECT_EQ(node().Exchange(frame, answer), c.expected);
    EXPECT_EQ(device().Requests().size(), c.requests);
  }
}

TEST(ChannelNoDeviceTest, TheHandleMinusOneIsRefusedBeforeAnyRequest) {
  // This test runs without the device fixture, so it resets the shared scripted device itself;
  // otherwise requests left by earlier tests could spoil the empty check at the end.
  testing::ScriptedDevice::Get().Reset();
  std::uint8_t buffer[16] = {0x12, 0x00, 0x02, 0x90, 0x00};
  EXPECT_EQ(SendCommand(platform::kNoDevice, buffer, 5), TRANSPORT_ERR_SEND);
  std::uint32_t length = sizeof buffer;
  // The buffer already holds a complete success frame, yet the call must still fail, because
  // nothing was received.
  EXPECT_EQ(ReceiveResponse(platform::kNoDevice, buffer, &length), TRANSPORT_ERR_RECEIVE);
  EXPECT_EQ(length, sizeof buffer) << "a refused receive leaves the length as it was";
  EXPECT_TRUE(testing::ScriptedDevice::Get().Requests().empty());
}

}  // namespace
}  // namespace qvskf
