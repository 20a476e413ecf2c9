/*
 * Fills in by value the request that ScsiPassThrough copies to the front of its zeroed record for
 * DeviceIoControl.
 */
#include "platform/windows/devices/pass_through_request.h"

#include <cstring>

namespace qvskf::platform {
namespace {

// The key answers as target 1 on path 0, logical unit 0.
constexpr UCHAR kPathId = 0;
constexpr UCHAR kTargetId = 1;
constexpr UCHAR kLun = 0;

}  // namespace

SCSI_PASS_THROUGH_DIRECT PassThroughRequest(std::span<const std::uint8_t> cdb, DataDirection direction,
                                            std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s) {
  SCSI_PASS_THROUGH_DIRECT request{};
  request.Length = kPassThroughStructureSize;
  request.PathId = kPathId;
  request.TargetId = kTargetId;
  request.Lun = kLun;
  request.CdbLength = static_cast<UCHAR>(cdb.size());
  request.SenseInfoLength = kSenseLength;
  request.DataIn = direction == DataDirection::kIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  request.DataTransferLength = length;
  request.TimeOutValue = timeout_s;
  // Only the pointer is stored, so the buffer must stay valid until the request completes.
  request.DataBuffer = buffer;
  // Counted from the structure's start: 24 sense bytes land at 60 to 83 of the record.
  request.SenseInfoOffset = kSenseOffset;
  // A command shorter than Cdb leaves zeros behind it: 6 bytes are followed by 10 zeros.
  std::memcpy(request.Cdb, cdb.data(), cdb.size() < kMaxCdbLength ? cdb.size() : kMaxCdbLength);
  return request;
}

}  // namespace qvskf::platform
