// Opening a key on Windows and carrying SCSI commands to it: CreateFileA on the interface path,
// then one DeviceIoControl(IOCTL_SCSI_PASS_THROUGH_DIRECT) per request, the data moving straight
// between the caller's buffer and the device.
#include <windows.h>
// windows.h first: ntddscsi.h relies on its types.
#include <ntddscsi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/windows/devices/device_handle_windows.h"

namespace qvskf::platform {
namespace {

// The request record: the SCSI_PASS_THROUGH_DIRECT structure, a 32-bit filler, the sense data at
// byte 60, and room behind it. The structure alone is the input; the whole record, cleared before
// the fields are set, is the output the driver writes back into.
constexpr DWORD kStructureSize = 56;
constexpr DWORD kRecordSize = 135264;
constexpr ULONG kSenseOffset = 60;
constexpr UCHAR kSenseLength = 24;
constexpr std::size_t kMaxCdbLength = sizeof(SCSI_PASS_THROUGH_DIRECT::Cdb);

// The key answers as target 1 on path 0, logical unit 0.
constexpr UCHAR kPathId = 0;
constexpr UCHAR kTargetId = 1;
constexpr UCHAR kLun = 0;

static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == kStructureSize);
static_assert(kSenseOffset >= kStructureSize && kSenseOffset + kSenseLength <= kRecordSize);
static_assert(SCSI_IOCTL_DATA_OUT == 0 && SCSI_IOCTL_DATA_IN == 1);

}  // namespace

DeviceHandle OpenDevice(const char* path) {
  if (path == nullptr) return kNoDevice;
  // No sharing: while this handle is open, a second open of the key, here or in another process,
  // fails.
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return kNoDevice;
  const DeviceHandle kept = NarrowHandle(handle);
  // A handle that does not survive the trip through 32 bits cannot be kept; Windows never hands
  // out one, but closing it beats using some other handle later.
  if (kept == kNoDevice || WidenHandle(kept) != handle) {
    CloseHandle(handle);
    return kNoDevice;
  }
  return kept;
}

void CloseDevice(DeviceHandle handle) {
  if (handle != kNoDevice) CloseHandle(WidenHandle(handle));
}

bool ScsiPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                     std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s,
                     std::uint32_t* transferred) {
  if (handle == kNoDevice || transferred == nullptr || (buffer == nullptr && length != 0)) return false;
  if (cdb.empty() || cdb.size() > kMaxCdbLength) return false;

  // The record is too large for every caller's stack; it lives for this one request.
  std::unique_ptr<std::uint8_t[]> record(new (std::nothrow) std::uint8_t[kRecordSize]());
  if (!record) return false;

  SCSI_PASS_THROUGH_DIRECT request{};
  request.Length = kStructureSize;
  request.PathId = kPathId;
  request.TargetId = kTargetId;
  request.Lun = kLun;
  request.CdbLength = static_cast<UCHAR>(cdb.size());
  request.SenseInfoLength = kSenseLength;
  request.DataIn = direction == DataDirection::kIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  request.DataTransferLength = length;
  request.TimeOutValue = timeout_s;
  request.DataBuffer = buffer;
  request.SenseInfoOffset = kSenseOffset;
  std::memcpy(request.Cdb, cdb.data(), cdb.size());
  std::memcpy(record.get(), &request, sizeof request);

  DWORD returned = 0;
  if (!DeviceIoControl(WidenHandle(handle), IOCTL_SCSI_PASS_THROUGH_DIRECT, record.get(), kStructureSize,
                       record.get(), kRecordSize, &returned, nullptr)) {
    return false;
  }
  SCSI_PASS_THROUGH_DIRECT answer{};
  std::memcpy(&answer, record.get(), sizeof answer);
  // The driver reports what moved in DataTransferLength; never more than the buffer holds.
  *transferred = std::min<std::uint32_t>(answer.DataTransferLength, length);
  return true;
}

}  // namespace qvskf::platform
