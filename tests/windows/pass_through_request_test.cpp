// The SCSI_PASS_THROUGH_DIRECT request exactly as the key's driver stack expects it, for each of
// the four commands the library sends.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

#include "platform/windows/devices/pass_through_request.h"

namespace qvskf::platform {
namespace {

// Checks pass-through requests in memory, without sending them to a device. The structure's layout
// is pinned first, then each field PassThroughRequest fills, then the limit TransferredBytes puts
// on an answer. The layout numbers belong to a 64-bit build: the 8-byte DataBuffer pointer is
// aligned to offset 24, and the 16 CDB bytes from 36 end at 52, which padding rounds up to 56.
TEST(PassThroughRequestTest, StructureLayoutIsTheDrivers) {
  EXPECT_EQ(sizeof(SCSI_PASS_THROUGH_DIRECT), 56u);
  EXPECT_EQ(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength), 12u);
  EXPECT_EQ(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue), 16u);
  EXPECT_EQ(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), 24u);
  EXPECT_EQ(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset), 32u);
  EXPECT_EQ(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb), 36u);
}

TEST(PassThroughRequestTest, FieldsOfTheFourCommands) {
  // Its 16 bytes are fewer than most lengths below, which is fine because only the address is
  // stored and compared.
  std::uint8_t buffer[16] = {};
  struct Case {
    const char* label;
    std::vector<std::uint8_t> cdb;
    DataDirection direction;
    std::uint32_t length;
    std::uint32_t timeout_s;
    UCHAR data_in;
  };
  const Case cases[] = {
      {"card frame out", {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'}, DataDirection::kOut, 10, 1500,
       SCSI_IOCTL_DATA_OUT},
      {"card frame in", {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::kIn, 0xFE00, 15000, SCSI_IOCTL_DATA_IN},
      {"fingerprint packet out", {0xFC, 0x80, 0xFC, 0, 0, 0, 0, 0x01, 0x2C, 0}, DataDirection::kOut, 300, 1500,
       SCSI_IOCTL_DATA_OUT},
      {"fingerprint packet in", {0xFD, 0x80, 0xFD, 0, 0, 0, 0, 0, 0, 0}, DataDirection::kIn, 12, 15000,
       SCSI_IOCTL_DATA_IN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SCSI_PASS_THROUGH_DIRECT r = PassThroughRequest(c.cdb, c.direction, buffer, c.length, c.timeout_s);
    EXPECT_EQ(r.Length, 56);
    EXPECT_EQ(r.ScsiStatus, 0);
    EXPECT_EQ(r.PathId, 0);
    EXPECT_EQ(r.TargetId, 1);
    EXPECT_EQ(r.Lun, 0);
    EXPECT_EQ(r.CdbLength, c.cdb.size());
    EXPECT_EQ(r.SenseInfoLength, 24);
    // Counted from the start of the request, so the 24 sense bytes occupy 60 to 83, beyond the
    // 56-byte structure; the memory sent with it has to reach that far.
    EXPECT_EQ(r.SenseInfoOffset, 60u);
    EXPECT_EQ(r.DataIn, c.data_in);
    EXPECT_EQ(r.DataTransferLength, c.length);
    EXPECT_EQ(r.TimeOutValue, c.timeout_s);
    EXPECT_EQ(r.DataBuffer, buffer);
    EXPECT_EQ(std::vector<std::uint8_t>(r.Cdb, r.Cdb + c.cdb.size()), c.cdb);
    // An 11-byte CDB leaves bytes 11 to 15 to be zero, a 10-byte one bytes 10 to 15.
    for (std::size_t i = c.cdb.size(); i < sizeof r.Cdb; ++i) EXPECT_EQ(r.Cdb[i], 0) << "CDB byte " << i;
  }
}

TEST(PassThroughRequestTest, TransferredNeverExceedsTheRequest) {
  SCSI_PASS_THROUGH_DIRECT answer{};
  answer.DataTransferLength = 5;
  EXPECT_EQ(TransferredBytes(answer, 0xFE00), 5u);
  answer.DataTransferLength = 0x20000;  // a driver reporting more than the buffer holds
  // The smaller number wins: 0x20000 (131072) is cut to 0xFE00 (65024), while the 5 above passes
  // unchanged.
  EXPECT_EQ(TransferredBytes(answer, 0xFE00), 0xFE00u);
}

}  // namespace
}  // namespace qvskf::platform
