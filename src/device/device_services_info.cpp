// Device information and the label: the get-device-information and set-label commands.
#include <algorithm>
#include <cstring>
#include <span>

#include "device/command_buffer.h"
#include "device/frame.h"
#include "device/registry.h"
#include "device/trace.h"
#include "skf.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsSetLabel = 0x02;
constexpr std::uint8_t kInsGetDeviceInfo = 0x04;
constexpr std::size_t kMaxLabelLength = 32;

// Where the card puts each field in its 288-byte device-information answer.
constexpr std::size_t kAtVersion = 0;
constexpr std::size_t kAtManufacturer = 4;
constexpr std::size_t kAtIssuer = 68;
constexpr std::size_t kAtLabel = 132;
constexpr std::size_t kAtSerialNumber = 164;
constexpr std::size_t kAtHwVersion = 196;
constexpr std::size_t kAtFirmwareVersion = 198;
constexpr std::size_t kAtAlgSymCap = 200;
constexpr std::size_t kAtAlgAsymCap = 204;
constexpr std::size_t kAtAlgHashCap = 208;
constexpr std::size_t kAtDevAuthAlgId = 212;
constexpr std::size_t kAtTotalSpace = 216;
constexpr std::size_t kAtFreeSpace = 220;
constexpr std::size_t kAtMaxBufferSize = 224;

// Reads fields at fixed offsets of an answer that may be shorter than the layout: a field that
// was not received, or not received whole, reads as zero.
class FixedLayout {
 public:
  explicit FixedLayout(std::span<const std::uint8_t> data) : data_(data) {}

  // Text and byte fields: as many of their bytes as were received.
  void Bytes(std::size_t at, void* out, std::size_t length) const {
    if (at >= data_.size()) return;
    std::memcpy(out, data_.data() + at, std::min(length, data_.size() - at));
  }
  void Version(std::size_t at, VERSION& out) const {
    Bytes(at, &out.major, 1);
    Bytes(at + 1, &out.minor, 1);
  }
  // Numbers by value: the fields of the packed structure cannot be bound to references.
  [[nodiscard]] ULONG U16(std::size_t at) const {
    if (data_.size() < at + 2) return 0;
    return (static_cast<ULONG>(data_[at]) << 8) | data_[at + 1];
  }
  [[nodiscard]] ULONG U32(std::size_t at) const {
    if (data_.size() < at + 4) return 0;
    return (static_cast<ULONG>(data_[at]) << 24) | (static_cast<ULONG>(data_[at + 1]) << 16) |
           (static_cast<ULONG>(data_[at + 2]) << 8) | data_[at + 3];
  }

 private:
  std::span<const std::uint8_t> data_;
};

void FillDeviceInfo(std::span<const std::uint8_t> data, DEVINFO& info) {
  info = DEVINFO{};  // Reserved, and whatever a short answer did not carry, stay zero
  const FixedLayout in(data);
  in.Version(kAtVersion, info.Version);
  in.Bytes(kAtManufacturer, info.Manufacturer, sizeof info.Manufacturer);
  in.Bytes(kAtIssuer, info.Issuer, sizeof info.Issuer);
  in.Bytes(kAtLabel, info.Label, sizeof info.Label);
  in.Bytes(kAtSerialNumber, info.SerialNumber, sizeof info.SerialNumber);
  in.Version(kAtHwVersion, info.HWVersion);
  in.Version(kAtFirmwareVersion, info.FirmwareVersion);
  info.AlgSymCap = in.U32(kAtAlgSymCap);
  info.AlgAsymCap = in.U32(kAtAlgAsymCap);
  info.AlgHashCap = in.U32(kAtAlgHashCap);
  info.DevAuthAlgId = in.U32(kAtDevAuthAlgId);
  info.TotalSpace = in.U32(kAtTotalSpace);
  info.FreeSpace = in.U32(kAtFreeSpace);
  // One 16-bit value gives both buffer sizes.
  info.MaxECCBufferSize = in.U16(kAtMaxBufferSize);
  info.MaxBufferSize = in.U16(kAtMaxBufferSize);
}

[[nodiscard]] ULONG ReadDeviceInformation(DeviceNode& node, DEVINFO& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGetDeviceInfo, 0x00, 0x00);
  frame.EmptyLe();
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  FillDeviceInfo(answer.data, out);
  return SAR_OK;
}

[[nodiscard]] ULONG WriteLabel(DeviceNode& node, std::span<const std::uint8_t> label) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsSetLabel, 0x00, 0x00);
  frame.Data(label);
  Response answer;
  return node.Exchange(frame, answer);
}

}  // namespace

}  // namespace qvskf

using namespace qvskf;

extern "C" ULONG SKF_CALL SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  ExportTrace trace("SKF_SetLabel");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (szLabel == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t length = strnlen(szLabel, kMaxLabelLength + 1);
  if (length == 0 || length > kMaxLabelLength) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::span<const std::uint8_t> label(reinterpret_cast<const std::uint8_t*>(szLabel), length);
  if (ULONG rv = WriteLabel(*node, label); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  ExportTrace trace("SKF_GetDevInfo");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pDevInfo == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  DEVINFO info{};
  if (ULONG rv = ReadDeviceInformation(*node, info); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  *pDevInfo = info;  // the caller's structure is written only on success
  return trace.Ok();
}
