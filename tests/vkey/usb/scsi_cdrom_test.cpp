// The key's SCSI side: the CD-ROM commands the kernel sends while binding and idling, their
// sense, the commands it refuses, and the vendor commands, which must answer exactly as the
// socket's session does for the same requests.
#include "usb/scsi_cdrom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bot_driver.h"
#include "server/wire.h"
#include "usb_card_fixture.h"

namespace vkey::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ScsiCdromTest : public ::testing::Test {
 protected:
  TestKey key_;
  usb::ScsiCdrom cdrom_{key_.session(), "0123456789ABCDEF"};
  usb::BulkOnly machine_{cdrom_};

  // One command through the transport.
  HostView Run(const Bytes& cdb, std::uint32_t length, bool in, const Bytes& data_out = {}) {
    return RunCommand(machine_, MakeCbw({.length = length, .data_in = in, .command = cdb}), data_out);
  }
  // REQUEST SENSE's key, ASC and ASCQ.
  std::string Sense() {
    const HostView view = Run({0x03, 0, 0, 0, 18, 0}, 18, true);
    if (view.data_in.size() != 18 || view.data_in[0] != 0x70) return "no fixed-format sense";
    char text[16];
    std::snprintf(text, sizeof text, "%02X/%02X/%02X", view.data_in[2], view.data_in[12], view.data_in[13]);
    return text;
  }
};

TEST_F(ScsiCdromTest, InquiryNamesARemovableCdromOfTheKeysVendorAndModel) {
  const HostView view = Run({0x12, 0, 0, 0, 36, 0}, 36, true);
  ASSERT_EQ(view.data_in.size(), 36u);
  EXPECT_EQ(view.data_in[0], 0x05);  // CD-ROM
  EXPECT_EQ(view.data_in[1], 0x80);  // removable
  EXPECT_EQ(std::string(view.data_in.begin() + 8, view.data_in.begin() + 16), "QVX     ");
  EXPECT_EQ(std::string(view.data_in.begin() + 16, view.data_in.begin() + 32), "Mass Storage MSD");
  EXPECT_EQ(std::string(view.data_in.begin() + 32, view.data_in.end()), "1.00");
  EXPECT_EQ(view.csw_status, usb::kCswPassed);

  // Cut to the allocation length; the host's larger room ends with a stall and the residue.
  const HostView cut = Run({0x12, 0, 0, 0, 5, 0}, 64, true);
  EXPECT_EQ(cut.data_in, Bytes(view.data_in.begin(), view.data_in.begin() + 5));
  EXPECT_TRUE(cut.stalled_in_before_csw);
  EXPECT_EQ(cut.csw_residue, 59u);

  // The serial-number page carries the key's serial number.
  const HostView serial = Run({0x12, 1, 0x80, 0, 64, 0}, 64, true);
  ASSERT_GE(serial.data_in.size(), 4u);
  EXPECT_EQ(std::string(serial.data_in.begin() + 4, serial.data_in.end()), "0123456789ABCDEF");
}

TEST_F(ScsiCdromTest, EachCommandPassesOrFailsWithItsSense) {
  struct Case {
    const char* name;
    Bytes cdb;
    std::uint32_t length;
    bool passed;
    std::string sense;  // after the command
  };
  const std::vector<Case> cases = {
      {"TEST UNIT READY: no disc", {0x00, 0, 0, 0, 0, 0}, 0, false, "02/3A/00"},
      {"READ CAPACITY: no disc", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, false, "02/3A/00"},
      {"READ TOC: no disc", {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, false, "02/3A/00"},
      {"PREVENT ALLOW MEDIUM REMOVAL", {0x1E, 0, 0, 0, 1, 0}, 0, true, "00/00/00"},
      {"START STOP UNIT", {0x1B, 0, 0, 0, 2, 0}, 0, true, "00/00/00"},
      {"MODE SENSE(10) capabilities", {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 128, 0}, 128, true, "00/00/00"},
      {"MODE SENSE(6) all pages", {0x1A, 0, 0x3F, 0, 255, 0}, 255, true, "00/00/00"},
      {"MODE SENSE(10) another page", {0x5A, 0, 0x08, 0, 0, 0, 0, 0, 128, 0}, 128, false, "05/24/00"},
      {"MODE SENSE(6) saved values", {0x1A, 0, 0xEA, 0, 255, 0}, 255, false, "05/39/00"},
      {"GET CONFIGURATION", {0x46, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 64, true, "00/00/00"},
      {"GET EVENT STATUS polled", {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8, true, "00/00/00"},
      {"GET EVENT STATUS not polled", {0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8, false, "05/24/00"},
      {"INQUIRY page 1 without EVPD", {0x12, 0, 1, 0, 36, 0}, 36, false, "05/24/00"},
      {"INQUIRY unknown page", {0x12, 1, 0x83, 0, 36, 0}, 36, false, "05/24/00"},
      {"INQUIRY cut short", {0x12, 0, 0}, 36, false, "05/24/00"},
      {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, true, "00/00/00"},
      {"READ(10): unknown", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048, false, "05/20/00"},
      {"MODE SELECT: unknown", {0x15, 0x10, 0, 0, 12, 0}, 12, false, "05/20/00"},
      {"vendor FE 03: unknown", {0xFE, 0x03}, 0, false, "05/20/00"},
      {"card receive with nothing kept", {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0xFE00, false, "05/2C/00"},
      {"finger receive with nothing kept", {0xFD, 0x80, 0xFD, 0, 0, 0, 0, 0, 0, 0}, 256, false, "05/2C/00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in = c.length > 0 && c.cdb[0] != 0x15;
    const HostView view = Run(c.cdb, c.length, in, in ? Bytes{} : Bytes(c.length, 0));
    ASSERT_TRUE(view.csw_seen);
    EXPECT_EQ(view.csw_status, c.passed ? usb::kCswPassed : usb::kCswFailed);
    EXPECT_EQ(Sense(), c.sense);
    EXPECT_EQ(Sense(), "00/00/00");  // given once
  }
}

TEST_F(ScsiCdromTest, DriveAnswersDescribeAnEmptyTray) {
  // Mode data length counts what follows it; the capabilities page (22 bytes) follows the header.
  const HostView mode = Run({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 128, 0}, 128, true);
  ASSERT_EQ(mode.data_in.size(), 30u);
  EXPECT_EQ((mode.data_in[0] << 8) | mode.data_in[1], 28);
  EXPECT_EQ(mode.data_in[8], 0x2A);
  EXPECT_EQ(mode.data_in[9], 20);
  // Event status: the media class, no disc.
  const HostView event = Run({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8, true);
  EXPECT_EQ(event.data_in, (Bytes{0x00, 0x06, 0x04, 0x10, 0x00, 0x00, 0x00, 0x00}));
  // Configuration: current profile none; the feature asked for alone.
  const HostView core = Run({0x46, 2, 0x00, 0x01, 0, 0, 0, 0, 64, 0}, 64, true);
  ASSERT_EQ(core.data_in.size(), 8u + 12u);
  EXPECT_EQ(core.data_in[3], 16);  // data length: after its own four bytes
  EXPECT_EQ(core.data_in[6], 0);
  EXPECT_EQ(core.data_in[7], 0);
  EXPECT_EQ((core.data_in[8] << 8) | core.data_in[9], 0x0001);
  const HostView from_removable = Run({0x46, 0, 0x00, 0x03, 0, 0, 0, 0, 64, 0}, 64, true);
  EXPECT_EQ(from_removable.data_in.size(), 8u + 8u);
}

// The vendor commands over the transport give the same answers as the socket's session for the
// same requests, command after command: random numbers of the lengths whose response frames fill
// whole packets (512, 1,024 and 8,192 bytes), the reset, the device information (both carry the
// image's own serial number, so only their length and status word can match) and an unknown
// instruction (all of it).
TEST_F(ScsiCdromTest, VendorCommandsAnswerAsOverTheSocket) {
  TestKey socket_key;
  const Bytes send_cdb = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
  const Bytes receive_cdb = {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::uint32_t room = 0xFE00;
  const auto random_frame = [](std::uint16_t n) {
    return Bytes{0x12, 0x00, 0x07, 0x80, 0x50, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
  };
  const std::vector<Bytes> frames = {random_frame(507), random_frame(1019), random_frame(8187),
                                     Bytes{0x12, 0x00, 0x07, 0x80, 0xE2, 0x00, 0x00, 0x00, 0x00, 0x00},
                                     Bytes{0x12, 0x00, 0x07, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
                                     Bytes{0x12, 0x00, 0x04, 0x80, 0x7F, 0x00, 0x00}};
  for (const Bytes& frame : frames) {
    SCOPED_TRACE(frame[4]);
    const HostView sent = Run(send_cdb, static_cast<std::uint32_t>(frame.size()), false, frame);
    EXPECT_EQ(sent.csw_status, usb::kCswPassed);
    EXPECT_EQ(sent.csw_residue, 0u);
    const HostView got = Run(receive_cdb, room, true);
    EXPECT_EQ(got.csw_status, usb::kCswPassed);

    server::WireRequest send{send_cdb, server::kDirectionOut, static_cast<std::uint32_t>(frame.size()), frame};
    (void)socket_key.session().Answer(send);
    server::WireRequest receive{receive_cdb, server::kDirectionIn, room, {}};
    const Bytes answer = socket_key.session().Answer(receive);
    ASSERT_GE(answer.size(), 5u);
    const Bytes socket_data(answer.begin() + 5, answer.end());
    ASSERT_EQ(got.data_in.size(), socket_data.size());
    EXPECT_EQ(Bytes(got.data_in.end() - 2, got.data_in.end()), Bytes(socket_data.end() - 2, socket_data.end()));
    if (frame[4] == 0x7F) {
      EXPECT_EQ(got.data_in, socket_data);
    }
    // Shorter than the room: a stall of bulk-in before the CSW, and the residue.
    EXPECT_TRUE(got.stalled_in_before_csw);
    EXPECT_EQ(got.csw_residue, room - got.data_in.size());
  }
  // The last answer again: kept until the next command, as over the socket.
  EXPECT_EQ(Run(receive_cdb, room, true).data_in, (Bytes{0x12, 0x00, 0x02, 0x6D, 0x00}));
}

TEST_F(ScsiCdromTest, PowerOnForgetsTheKeptAnswerAndTheSense) {
  const Bytes frame = {0x12, 0x00, 0x07, 0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  (void)Run({0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'}, static_cast<std::uint32_t>(frame.size()),
            false, frame);
  (void)Run({0x00, 0, 0, 0, 0, 0}, 0, false);  // leaves NOT READY
  cdrom_.PowerOn();
  EXPECT_EQ(Sense(), "00/00/00");
  EXPECT_EQ(Run({0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0xFE00, true).csw_status, usb::kCswFailed);
}

}  // namespace
}  // namespace vkey::test
