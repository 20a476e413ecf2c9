// The SCSI_PASS_THROUGH_DIRECT request that carries one SCSI command to the key, and the record
// DeviceIoControl returns it in.
#ifndef QVSKF_PLATFORM_WINDOWS_DEVICES_PASS_THROUGH_REQUEST_H
#define QVSKF_PLATFORM_WINDOWS_DEVICES_PASS_THROUGH_REQUEST_H

#include <windows.h>
// windows.h first: ntddscsi.h relies on its types.
#include <ntddscsi.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace qvskf::platform {

// The request record: the structure, a 32-bit filler, the sense data at byte 60, and room behind
// it. The structure alone is the input; the whole record, cleared before the fields are set, is
// the output the driver writes back into.
inline constexpr DWORD kPassThroughStructureSize = 56;
inline constexpr DWORD kPassThroughRecordSize = 135264;
inline constexpr ULONG kSenseOffset = 60;
inline constexpr UCHAR kSenseLength = 24;
inline constexpr std::size_t kMaxCdbLength = sizeof(SCSI_PASS_THROUGH_DIRECT::Cdb);

static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == kPassThroughStructureSize);
static_assert(kSenseOffset >= kPassThroughStructureSize && kSenseOffset + kSenseLength <= kPassThroughRecordSize);
static_assert(SCSI_IOCTL_DATA_OUT == 0 && SCSI_IOCTL_DATA_IN == 1);

// The request for one command; cdb holds 1 to kMaxCdbLength bytes.
SCSI_PASS_THROUGH_DIRECT PassThroughRequest(std::span<const std::uint8_t> cdb, DataDirection direction,
                                            std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s);

// The byte count of a completed request: what the driver reports, never more than was asked.
inline std::uint32_t TransferredBytes(const SCSI_PASS_THROUGH_DIRECT& answer, std::uint32_t length) {
  return answer.DataTransferLength < length ? answer.DataTransferLength : length;
}

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_WINDOWS_DEVICES_PASS_THROUGH_REQUEST_H
