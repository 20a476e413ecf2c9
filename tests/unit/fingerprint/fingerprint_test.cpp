// The fingerprint module's packets, the answer checks and the six FL_ exports.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fingerprint/finger_packet.h"
#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// A well-formed answer: lead, the command echoed, status, data length, checks.
Bytes Answer(std::uint8_t command, std::uint16_t status, const Bytes& data = {}) {
  // The lead is 0x3B, where a request starts with 0x3A. Status and data length take two bytes
  // each, high byte first, so status 0x0005 becomes 00 05.
  Bytes p{kFingerResponseLead, command, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status),
          static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  // The header check is the XOR of the six bytes before it: 3B 31 00 00 00 02 gives 08. It has to
  // be in place before the sum is taken, because the sum covers it too.
  p.push_back(static_cast<std::uint8_t>(p[0] ^ p[1] ^ p[2] ^ p[3] ^ p[4] ^ p[5]));
  p.insert(p.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  // The sum wraps modulo 256 and its complement closes the packet. For command 0x31 with data 02
  // 00 it is 3B+31+02+08+02 = 0x78, so the last byte is 87 and the answer has ten bytes: eight
  // fixed ones and two of data.
  for (std::uint8_t b : p) sum = static_cast<std::uint8_t>(sum + b);
  p.push_back(static_cast<std::uint8_t>(~sum));
  return p;
}

class FingerprintTest : public testing::ConnectedDeviceTest {
 protected:
  // The answer-packet lengths asked for by the FD 80 requests, in order.
  std::vector<std::uint32_t> ReceiveLengths() {
    std::vector<std::uint32_t> lengths;
    for (const auto& r : device().Requests()) {
      // The size is tested first, so that a shorter command block is skipped and not indexed past
      // its end.
      if (r.cdb.size() >= 2 && r.cdb[0] == 0xFD && r.cdb[1] == 0x80) lengths.push_back(r.length);
    }
    return lengths;
  }
};

// Requests carry the same two checks as answers. For step 1, 3A^31^01 = 0A and the complement of
// 3A+31+01+0A = 0x76 is 89. The answer length asked for is the eight fixed bytes plus the expected
// data: 10 for an enrolment step, 9 for verify, 8 for the deletes.
TEST_F(FingerprintTest, RequestPacketsByteForByte) {
  BYTE finger = 0;
  struct Case {
    const char* name;
    std::function<ULONG()> call;
    Bytes answer;
    const char* packet;
    std::uint32_t answer_length;
  };
  // The enrolment steps share command 0x31 and differ in the fourth byte, 01 to 03. Finger 0x105
  // shows that only the low byte of the number travels, as one data byte.
  const Case cases[] = {
      {"enrol step 1", [this] { return FL_AppendFinger_First(hdev_); }, Answer(0x31, 0, Hex("02 00")),
       "3A 31 00 01 00 00 0A 89", 10},
      {"enrol step 2", [this] { return FL_AppendFinger_Second(hdev_); }, Answer(0x31, 0, Hex("01 00")),
       "3A 31 00 02 00 00 09 89", 10},
      {"enrol step 3", [&] { return FL_AppendFinger_Third(hdev_, &finger); }, Answer(0x31, 0, Hex("00 05")),
       "3A 31 00 03 00 00 08 89", 10},
      {"delete finger 0x105 sends 05", [this] { return FL_DeleteSpecialFinger(hdev_, 0x105); }, Answer(0x32, 0),
       "3A 32 00 01 00 01 08 05 84", 8},
      {"delete all fingers", [this] { return FL_DeleteAllFinger(hdev_); }, Answer(0x33, 0),
       "3A 33 00 00 00 00 09 89", 8},
      {"verify finger", [this] { return FL_VerifyFinger(hdev_); }, Answer(0x34, 0, Hex("01")),
       "3A 34 00 00 00 00 0E 83", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the packets and lengths of earlier rows would still be in the record and the
    // exact comparisons below would fail from the second row on.
    device().ClearRecord();
    device().QueueFingerPacket(c.answer);
    EXPECT_EQ(c.call(), SAR_OK);
    const auto packets = device().SentFingerPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(ToHex(packets[0]), c.packet);
    EXPECT_EQ(ReceiveLengths(), std::vector<std::uint32_t>{c.answer_length});
    EXPECT_TRUE(device().SentFrames().empty());  // no card command involved
  }
  // The third step's data is 00 05: no steps left, then the finger number that the export stores
  // through its pointer.
  EXPECT_EQ(finger, 0x05);
}

TEST_F(FingerprintTest, AnswerChecksInTheirOrder) {
  const Bytes good = Answer(0x33, 0);
  // Taking the packet by value leaves the good one intact and lets calls be nested to damage two
  // bytes.
  auto with = [](Bytes p, std::size_t at, std::uint8_t value) {
    p[at] = value;
    return p;
  };
  struct Case {
    const char* name;
    Bytes answer;
    ULONG rv;
  };
  // The rows with two faults fix the order: lead (8F00), echoed command (8F03), header check
  // (8F01), sum check (8F02), and the module's status last, 0x0005 coming back as 0x0E000005. A
  // cut answer fails at the first check whose byte is absent: an empty one at the lead, one byte
  // at the echo, five bytes at the header check.
  const Case cases[] = {
      {"well formed", good, SAR_OK},
      // Everything after the lead is wrong too: the lead is looked at first.
      {"lead ':' instead of ';'", Hex("3A 31 FF FF 00 00 00 00"), 0x0E008F00u},
      {"echo of another command, check bytes wrong too", with(good, 1, 0x34), 0x0E008F03u},
      {"header check wrong, sum check wrong too", with(with(good, 6, 0x00), 7, 0x00), 0x0E008F01u},
      {"sum check wrong", with(good, 7, static_cast<std::uint8_t>(good[7] ^ 0x01)), 0x0E008F02u},
      {"well formed, status 0x0005", Answer(0x33, 0x0005), 0x0E000005u},
      {"data length reaching past the answer", Answer(0x33, 0, Bytes(5, 0)), 0x0E008F02u},
      {"data length far past the answer", Hex("3B 33 00 00 FF FF 08 00"), 0x0E008F02u},
      {"nothing received", {}, 0x0E008F00u},
      {"only the lead", Hex("3B"), 0x0E008F03u},
      {"header cut short", Hex("3B 33 00 00 00"), 0x0E008F01u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer with five data bytes is consistent in itself and 13 bytes long, but this export
    // asks for only eight, so its declared data cannot fit in what is received.
    device().QueueFingerPacket(c.answer);
    EXPECT_EQ(FL_DeleteAllFinger(hdev_), c.rv);
  }
}

TEST(CheckFingerResponseTest, NeverReadsPastTheBytesReceived) {
  // Exact-size copies of every prefix of a good answer, so that the address sanitizer sees any
  // read past them.
  const Bytes good = Answer(0x31, 0, Hex("02 07"));
  // The loop stops one short of the whole packet: even nine bytes, which lack only the sum check,
  // must be refused.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(CheckFingerResponse(prefix, 0x31), 0);
    // The data sits at offsets 7 and 8, so nine bytes is the shortest prefix holding both. With
    // eight, the result must be empty and not a shortened piece.
    EXPECT_TRUE(FingerResponseData(prefix).empty() || n >= 9);
  }
  EXPECT_EQ(CheckFingerResponse(good, 0x31), 0);
  EXPECT_EQ(ToHex(FingerResponseData(good)), "02 07");
}

TEST_F(FingerprintTest, EnrolmentStepsExpectTheStepsStillToCome) {
  struct Case {
    const char* name;
    int step;
    Bytes answer;
    ULONG rv;
    bool error_tip;
  };
  // The first data byte counts the steps left: 2 after step 1, 1 after step 2. Another count gives
  // SAR_FAIL without a tip, while a module status or an absent step byte also prints one.
  const Case cases[] = {
      {"step 1, 2 to come", 1, Answer(0x31, 0, Hex("02 00")), SAR_OK, false},
      {"step 1, 1 to come", 1, Answer(0x31, 0, Hex("01 00")), SAR_FAIL, false},
      {"step 2, 1 to come", 2, Answer(0x31, 0, Hex("01 00")), SAR_OK, false},
      {"step 2, 2 to come", 2, Answer(0x31, 0, Hex("02 00")), SAR_FAIL, false},
      {"step 1, module status", 1, Answer(0x31, 0x0005, Hex("02 00")), 0x0E000005u, true},
      {"step 2, no data", 2, Answer(0x31, 0), SAR_FAIL, true},
      // Only the step byte is read: an answer that carries nothing after it is still an answer.
      {"step 1, only the step byte", 1, Answer(0x31, 0, Hex("02")), SAR_OK, false},
      {"step 2, only a wrong step byte", 2, Answer(0x31, 0, Hex("02")), SAR_FAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().QueueFingerPacket(c.answer);
    ::testing::internal::CaptureStdout();
    const ULONG rv = c.step == 1 ? FL_AppendFinger_First(hdev_) : FL_AppendFinger_Second(hdev_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, c.rv);
    // The tips carry the UKEY_ names, not those of the FL_ exports that were called.
    const std::string tip = c.step == 1 ? "===[Error Tips]:<UKEY_AppendFinger_First>:" : "===[Error Tips]:<UKEY_AppendFinger_Second>:";
    EXPECT_EQ(out.find(tip) != std::string::npos, c.error_tip) << out;
  }
}

TEST_F(FingerprintTest, ThirdStepGivesTheFingerNumber) {
  struct Case {
    const char* name;
    std::function<void()> script;
    ULONG rv;
    BYTE finger;  // after the call; it starts as 0xEE
  };
  // The caller's byte shows how far the call got. A readable answer stores the number even when
  // steps are left and the result is SAR_FAIL, a refused answer stores 0, and a failed transfer
  // leaves the byte alone. Callers must therefore go by the result, not by the byte.
  const Case cases[] = {
      {"enrolled", [this] { device().QueueFingerPacket(Answer(0x31, 0, Hex("00 07"))); }, SAR_OK, 0x07},
      {"steps still to come", [this] { device().QueueFingerPacket(Answer(0x31, 0, Hex("01 07"))); }, SAR_FAIL, 0x07},
      {"module status", [this] { device().QueueFingerPacket(Answer(0x31, 0x0005, Hex("00 07"))); }, 0x0E000005u, 0},
      {"malformed answer", [this] { device().QueueFingerPacket(Hex("3A 31 00 00 00 02 00 00 07 00")); }, 0x0E008F00u, 0},
      {"receive fails", [this] { device().QueueFingerFailure(false); }, TRANSPORT_ERR_RECEIVE, 0xEE},
      {"send fails", [this] { device().QueueFingerFailure(true); }, TRANSPORT_ERR_SEND, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    BYTE finger = 0xEE;
    EXPECT_EQ(FL_AppendFinger_Third(hdev_, &finger), c.rv);
    EXPECT_EQ(finger, c.finger);
  }
}

TEST_F(FingerprintTest, ThirdStepRefusesANullPointerBeforeTheHandle) {
  // Both arguments are bad here; a handle check running first would give SAR_INVALIDHANDLEERR.
  EXPECT_EQ(FL_AppendFinger_Third(nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(FL_AppendFinger_Third(hdev_, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(device().SentFingerPackets().empty());
}

TEST_F(FingerprintTest, HandleAndTransportFailures) {
  BYTE finger = 0;
  const std::pair<const char*, std::function<ULONG(DEVHANDLE)>> calls[] = {
      {"first", [](DEVHANDLE h) { return FL_AppendFinger_First(h); }},
      {"second", [](DEVHANDLE h) { return FL_AppendFinger_Second(h); }},
      {"third", [&](DEVHANDLE h) { return FL_AppendFinger_Third(h, &finger); }},
      {"delete one", [](DEVHANDLE h) { return FL_DeleteSpecialFinger(h, 1); }},
      {"delete all", [](DEVHANDLE h) { return FL_DeleteAllFinger(h); }},
      {"verify", [](DEVHANDLE h) { return FL_VerifyFinger(h); }},
  };
  int not_a_device = 0;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    device().ClearRecord();
    EXPECT_EQ(call(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(call(&not_a_device), SAR_INVALIDHANDLEERR);
    // The handle is still a registered one, so the result changes from an invalid handle to a
    // removed device.
    node().connection_marker = 0;
    EXPECT_EQ(call(hdev_), SAR_DEVICE_REMOVED);
    node().connection_marker = kConnectionMarker;
    EXPECT_TRUE(device().Requests().empty());
    device().QueueFingerFailure(true);
    EXPECT_EQ(call(hdev_), TRANSPORT_ERR_SEND);
    device().QueueFingerFailure(false);
    EXPECT_EQ(call(hdev_), TRANSPORT_ERR_RECEIVE);
    const platform::DeviceHandle handle = node().os_handle;
    // A record without a system handle passes the handle checks and then fails as a send error,
    // with no request recorded.
    node().os_handle = platform::kNoDevice;
    device().ClearRecord();
    EXPECT_EQ(call(hdev_), TRANSPORT_ERR_SEND);
    EXPECT_TRUE(device().Requests().empty());
    // The loop shares one device record, so the next export needs the handle back.
    node().os_handle = handle;
  }
}

TEST_F(FingerprintTest, FailuresAreTippedUnderTheModuleNamesWithoutBanners) {
  testing::LogCapture log;
  // The whole answer is 3B 34 00 05 00 01 0B 00 7F. The log search below stops at the data byte,
  // and a substring search lets the closing 7F follow.
  device().QueueFingerPacket(Answer(0x34, 0x0005, Hex("00")));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(FL_VerifyFinger(hdev_), 0x0E000005u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("===[Error Tips]:<UKEY_VerifyFinger>:"), std::string::npos) << out;
  EXPECT_NE(out.find(":  0E000005===\n"), std::string::npos) << out;
  const std::string text = log.Contents();
  EXPECT_NE(text.find("Qvx_FP_Send_Data_base RecData:: 3A34000000000E83"), std::string::npos) << text;
  EXPECT_NE(text.find("Qvx_FP_Recv_Data_base RecData:: " + std::string("3B34000500010B00")), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Start!"), std::string::npos);
}

TEST_F(FingerprintTest, AFailedReceiveDumpsNothingOfTheRequest) {
  // The packet buffer still holds the request when the receive fails: the answer's dump is empty.
  testing::LogCapture log;
  device().QueueFingerFailure(false);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(FL_VerifyFinger(hdev_), TRANSPORT_ERR_RECEIVE);
  (void)::testing::internal::GetCapturedStdout();
  const std::string text = log.Contents();
  EXPECT_NE(text.find("Qvx_FP_Send_Data_base RecData:: 3A34000000000E83"), std::string::npos) << text;
  // The line break right after the prefix proves the dump empty; without it the search would also
  // match a dump with bytes in it.
  EXPECT_NE(text.find("Qvx_FP_Recv_Data_base RecData:: \n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvskf
