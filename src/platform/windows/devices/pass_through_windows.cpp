// Opening a key on Windows and carrying SCSI commands to it: CreateFileA on the interface path,
// then one DeviceIoControl(IOCTL_SCSI_PASS_THROUGH_DIRECT) per request, the data moving straight
// between the caller's buffer and the device.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/windows/devices/device_handle_windows.h"
#include "platform/windows/devices/pass_through_request.h"
#include "platform/vkey_wire.h"
#include "platform/windows/devices/vkey_tcp_windows.h"

namespace qvskf::platform {

DeviceHandle OpenDevice(const char* path, OpenFailure* failure) {
  // Windows reports a key another program holds as access denied, like a forbidden one: every
  // failure reads as unavailable.
  if (failure != nullptr) *failure = OpenFailure::kUnavailable;
  if (path == nullptr) return kNoDevice;
  if (vkey_wire::IsTcpKeyPath(path)) return OpenTcpKey(path);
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
  if (handle == kNoDevice || CloseTcpKey(handle)) return;
  CloseHandle(WidenHandle(handle));
}

bool ScsiPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                     std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s,
                     std::uint32_t* transferred) {
  if (handle == kNoDevice || transferred == nullptr || (buffer == nullptr && length != 0)) return false;
  if (cdb.empty() || cdb.size() > kMaxCdbLength) return false;
  if (IsTcpKeyHandle(handle)) return TcpKeyPassThrough(handle, cdb, direction, buffer, length, timeout_s, transferred);

  // The record is too large for every caller's stack; it lives for this one request, zeroed.
  std::unique_ptr<std::uint8_t[]> record(new (std::nothrow) std::uint8_t[kPassThroughRecordSize]());
  if (!record) return false;
  const SCSI_PASS_THROUGH_DIRECT request = PassThroughRequest(cdb, direction, buffer, length, timeout_s);
  std::memcpy(record.get(), &request, sizeof request);

  DWORD returned = 0;
  if (!DeviceIoControl(WidenHandle(handle), IOCTL_SCSI_PASS_THROUGH_DIRECT, record.get(), kPassThroughStructureSize,
                       record.get(), kPassThroughRecordSize, &returned, nullptr)) {
    return false;
  }
  SCSI_PASS_THROUGH_DIRECT answer{};
  std::memcpy(&answer, record.get(), sizeof answer);
  *transferred = TransferredBytes(answer, length);
  return true;
}

PairResult ScsiPassThroughPair(DeviceHandle handle, const DataOutRequest& out, const DataInRequest& in,
                               std::uint32_t* transferred) {
  return ScsiPassThroughInTurn(handle, out, in, transferred);
}

}  // namespace qvskf::platform
