// Raw command transmission, and the reset command that travels through it.
#include <cstring>
#include <mutex>

#include "device/channel.h"
#include "device/command_buffer.h"
#include "device/registry.h"
#include "device/reset.h"
#include "device/trace.h"
#include "skf.h"

namespace qvskf {

namespace {

constexpr ULONG kMinimumCommandLength = 10;

// SKF_Transmit once its handle has led to a record. The library's own callers (the reset command)
// come in here directly, never through the export: a host that defines an SKF_Transmit of its own
// must not get the library's commands.
ULONG TransmitOnRecord(const ExportTrace& trace, DeviceNode& node, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                       ULONG* pulDataLen) {
  if (!node.IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (pulDataLen == nullptr || pbCommand == nullptr || pbData == nullptr || ulCommandLen < kMinimumCommandLength) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (ulCommandLen > kCommandBufferSize) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // The in-value is the capacity of pbData: nothing is written past it.
  const ULONG capacity = *pulDataLen;
  CommandBuffer buffer;
  if (!buffer) return trace.Fail(SAR_MEMORYERR, __LINE__);
  std::memcpy(buffer.data(), pbCommand, ulCommandLen);
  std::uint32_t received = kCommandBufferSize;
  {
    std::lock_guard<std::mutex> lock(node.exchange_lock);
    if (SendCommand(node.os_handle, buffer.data(), ulCommandLen) != SAR_OK) {
      return trace.Fail(TRANSPORT_ERR_SEND, __LINE__);
    }
    if (ReceiveResponse(node.os_handle, buffer.data(), &received) != SAR_OK) {
      return trace.Fail(TRANSPORT_ERR_RECEIVE, __LINE__);
    }
  }
  *pulDataLen = 0;
  // The card's status word is passed through inside the frame; only the frame itself is checked.
  if (ULONG rv = CheckFrame(buffer.data(), received); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  if (received > capacity) {
    *pulDataLen = received;
    return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  }
  std::memcpy(pbData, buffer.data(), received);
  *pulDataLen = received;
  return trace.Ok();
}

}  // namespace

int SkfResetDev(DeviceNode* node) {
  StartBanner("SkfResetDev");
  BYTE command[] = {0x12, 0x00, 0x07, 0x00, 0xE2, 0x00, 0x00, 0x00, 0x00, 0x00};
  BYTE response[10] = {};
  ULONG response_length = sizeof response;
  {
    // The reset is an SKF_Transmit of its own, with that export's banners.
    ExportTrace trace("SKF_Transmit");
    (void)TransmitOnRecord(trace, *node, command, sizeof command, response, &response_length);
  }
  EndBanner("SkfResetDev");
  return 0;
}

}  // namespace qvskf

using namespace qvskf;

extern "C" ULONG SKF_CALL SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                       ULONG* pulDataLen) {
  ExportTrace trace("SKF_Transmit");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (!node) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  return TransmitOnRecord(trace, *node, pbCommand, ulCommandLen, pbData, pulDataLen);
}
