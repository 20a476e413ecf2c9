// Device information and the label.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Repeat;
using testing::ToHex;

// A 288-byte device-information answer whose bytes tell their offset apart.
Bytes DeviceInfoAnswer() {
  Bytes data(288);
  // Neighbouring bytes differ by 7 and a value recurs only after 256 bytes, so a field read from a
  // wrong offset shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // These 26 bytes cover offsets 200 to 225: six four-byte numbers, most significant byte first,
  // then the two-byte 04 00, which is 1024. The bytes from 226 on keep the pattern.
  const Bytes numbers = Hex("00 00 01 00  00 02 01 00  00 00 00 01  80 00 00 00  00 01 00 00  00 00 80 00  04 00");
  std::memcpy(data.data() + 200, numbers.data(), numbers.size());
  return data;
}

// Compares raw memory as hex of exactly n bytes, so zeros inside a field count and a mismatch
// prints legibly.
std::string Text(const void* bytes, std::size_t n) { return ToHex({static_cast<const std::uint8_t*>(bytes), n}); }

// Setting every byte gives a known background against which written and untouched bytes can be
// told apart.
DEVINFO Filled(std::uint8_t value) {
  DEVINFO info;
  std::memset(&info, value, sizeof info);
  return info;
}

class DeviceInfoTest : public testing::ConnectedDeviceTest {};

// The 32-bit fields of the packed structure are compared as copies (ULONG(...)): binding a
// reference to one is misaligned.
TEST_F(DeviceInfoTest, MapsTheAnswerFieldByField) {
  const Bytes data = DeviceInfoAnswer();
  device().QueueResponse(0x9000, data);
  DEVINFO info = Filled(0xAA);
  ASSERT_EQ(SKF_GetDevInfo(hdev_, &info), SAR_OK);
  ASSERT_EQ(device().SentFrames().size(), 1u);
  // The tag 12 is followed by a two-byte length, 00 07, which counts the seven command bytes after
  // it.
  EXPECT_EQ(ToHex(device().SentFrames()[0]), "12 00 07 80 04 00 00 00 00 00");
  EXPECT_EQ(info.Version.major, data[0]);
  EXPECT_EQ(info.Version.minor, data[1]);
  // The text fields follow one another from offset 4: 4 + 64 = 68, 68 + 64 = 132, 132 + 32 = 164,
  // 164 + 32 = 196, where the hardware version starts.
  EXPECT_EQ(Text(info.Manufacturer, 64), Text(data.data() + 4, 64));
  EXPECT_EQ(Text(info.Issuer, 64), Text(data.data() + 68, 64));
  EXPECT_EQ(Text(info.Label, 32), Text(data.data() + 132, 32));
  EXPECT_EQ(Text(info.SerialNumber, 32), Text(data.data() + 164, 32));
  EXPECT_EQ(info.HWVersion.major, data[196]);
  EXPECT_EQ(info.HWVersion.minor, data[197]);
  EXPECT_EQ(info.FirmwareVersion.major, data[198]);
  EXPECT_EQ(info.FirmwareVersion.minor, data[199]);
  EXPECT_EQ(ULONG(info.AlgSymCap), 0x00000100u);
  EXPECT_EQ(ULONG(info.AlgAsymCap), 0x00020100u);
  EXPECT_EQ(ULONG(info.AlgHashCap), 0x00000001u);
  EXPECT_EQ(ULONG(info.DevAuthAlgId), 0x80000000u);
  EXPECT_EQ(ULONG(info.TotalSpace), 0x00010000u);
  EXPECT_EQ(ULONG(info.FreeSpace), 0x00008000u);
  // Both buffer sizes come from the single two-byte number at offset 224.
  EXPECT_EQ(ULONG(info.MaxECCBufferSize), 1024u);
  EXPECT_EQ(ULONG(info.MaxBufferSize), 1024u);
  // Reserved must be zero although the answer still has pattern bytes after offset 226; they are
  // not copied.
  EXPECT_EQ(Text(info.Reserved, 64), ToHex(Repeat(0, 64)));
}

TEST_F(DeviceInfoTest, ShortAnswerFillsOnlyWhatWasReceived) {
  const Bytes full = DeviceInfoAnswer();
  struct Case {
    const char* name;
    std::size_t received;
  };
  // The lengths cut the answer inside a field and at its end. A number counts only when complete:
  // 202 bytes hold half of AlgSymCap, which then reads 0, and 225 hold one byte of the buffer
  // size, which reads 0 as well.
  const Case cases[] = {
      {"no data", 0}, {"one byte", 1}, {"inside the issuer", 100}, {"half of AlgSymCap", 202},
      {"one byte of the buffer size", 225}, {"up to the buffer size", 226},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.received));
    device().QueueResponse(0x9000, data);
    // The structure starts as AA, so the zeros expected below must have been written by the call.
    DEVINFO info = Filled(0xAA);
    ASSERT_EQ(SKF_GetDevInfo(hdev_, &info), SAR_OK);
    // Every byte of the structure is either the mapped answer byte or zero.
    EXPECT_EQ(info.Version.major, c.received >= 1 ? full[0] : 0);
    EXPECT_EQ(info.Version.minor, c.received >= 2 ? full[1] : 0);
    Bytes issuer(64, 0);
    // Text, unlike numbers, is kept as far as it came: with 100 bytes received the issuer has
    // bytes 68 to 99, 32 in all, and zeros after them.
    for (std::size_t i = 68; i < 132 && i < c.received; ++i) issuer[i - 68] = full[i];
    EXPECT_EQ(Text(info.Issuer, 64), ToHex(issuer));
    EXPECT_EQ(ULONG(info.AlgSymCap), c.received >= 204 ? 0x00000100u : 0u);
    EXPECT_EQ(ULONG(info.FreeSpace), c.received >= 224 ? 0x00008000u : 0u);
    EXPECT_EQ(ULONG(info.MaxBufferSize), c.received >= 226 ? 1024u : 0u);
    EXPECT_EQ(ULONG(info.MaxECCBufferSize), c.received >= 226 ? 1024u : 0u);
    EXPECT_EQ(Text(info.Reserved, 64), ToHex(Repeat(0, 64)));
  }
}

TEST_F(DeviceInfoTest, FailuresLeaveTheCallersStructureAlone) {
  struct Case {
    const char* name;
    std::function<void()> script;
    ULONG rv;
  };
  // The rows fail at different stages: the card's status, the send, the receive, and the frame
  // itself. The bad tag is 13 where 12 is expected. The last frame announces 0x0122 = 290 bytes
  // but carries four.
  const Case cases[] = {
      {"status word", [this] { device().QueueResponse(0x6A88); }, 0x00006A88u},
      {"send fails", [this] { device().QueueSendFailure(); }, TRANSPORT_ERR_SEND},
      {"receive fails", [this] { device().QueueReceiveFailure(); }, TRANSPORT_ERR_RECEIVE},
      {"bad tag", [this] { device().QueueFrameHex("13 00 02 90 00"); }, TRANSPORT_ERR_BAD_TAG},
      {"length field too long", [this] { device().QueueFrameHex("12 01 22 01 02 90 00"); }, TRANSPORT_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    DEVINFO info = Filled(0xAA);
    EXPECT_EQ(SKF_GetDevInfo(hdev_, &info), c.rv);
    // The whole structure is compared, so a partial fill before the error would be noticed.
    const DEVINFO untouched = Filled(0xAA);
    EXPECT_EQ(Text(&info, sizeof info), Text(&untouched, sizeof untouched));
  }
}

TEST_F(DeviceInfoTest, ChecksInOrderBeforeSending) {
  DEVINFO info{};
  int not_a_device = 0;
  EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetDevInfo(&not_a_device, &info), SAR_INVALIDHANDLEERR);
  // Clearing the marker makes the device count as removed while the handle itself stays valid, so
  // the two errors can be told apart.
  node().connection_marker = 0;
  EXPECT_EQ(SKF_GetDevInfo(hdev_, nullptr), SAR_INVALIDPARAMERR);  // the pointer before the marker
  EXPECT_EQ(SKF_GetDevInfo(hdev_, &info), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(device().SentFrames().empty());
}

class SetLabelTest : public testing::ConnectedDeviceTest {};

// The length byte before the label gives its size, and no NUL follows. For 32 characters it is
// 0x20, and the frame length is 7 + 32 = 39 = 0x27. Labels of 1 to 32 characters are sent; an
// empty or longer one is refused without a frame.
TEST_F(SetLabelTest, SendsTheLabelWithoutTerminator) {
  struct Case {
    const char* name;
    std::string label;
    std::uint16_t status;
    ULONG rv;
    Bytes frame;  // empty: nothing is sent
  };
  const std::string label32(32, 'L');
  const Case cases[] = {
      {"one character", "A", 0x9000, SAR_OK, Hex("12 00 08 80 02 00 00 00 00 01 41")},
      {"32 characters", label32, 0x9000, SAR_OK,
       testing::Concat({Hex("12 00 27 80 02 00 00 00 00 20"), Repeat('L', 32)})},
      {"card refuses", "AB", 0x6A82, 0x00006A82u, Hex("12 00 09 80 02 00 00 00 00 02 41 42")},
      {"33 characters", std::string(33, 'L'), 0x9000, SAR_INVALIDPARAMERR, {}},
      {"empty", "", 0x9000, SAR_INVALIDPARAMERR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    // A row refused before sending queues no answer, since no command would consume it.
    if (!c.frame.empty()) device().QueueResponse(c.status);
    // The export takes a writable pointer and the row is const, so it gets a copy.
    std::string label = c.label;
    EXPECT_EQ(SKF_SetLabel(hdev_, label.data()), c.rv);
    const auto frames = device().SentFrames();
    if (c.frame.empty()) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(ToHex(frames[0]), ToHex(c.frame));
    }
  }
}

TEST_F(SetLabelTest, ChecksInOrderBeforeSending) {
  char label[] = "label";
  int not_a_device = 0;
  EXPECT_EQ(SKF_SetLabel(nullptr, label), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_SetLabel(&not_a_device, label), SAR_INVALIDHANDLEERR);
  // With the marker intact a null label is a parameter error. Once the marker is cleared the same
  // call reports removal, the reverse of the order SKF_GetDevInfo keeps.
  EXPECT_EQ(SKF_SetLabel(hdev_, nullptr), SAR_INVALIDPARAMERR);
  node().connection_marker = 0;
  EXPECT_EQ(SKF_SetLabel(hdev_, nullptr), SAR_DEVICE_REMOVED);  // the marker before the label
  EXPECT_TRUE(device().SentFrames().empty());
}

}  // namespace
}  // namespace qvskf
