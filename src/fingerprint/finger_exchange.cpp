#include "fingerprint/finger_exchange.h"

#include <algorithm>
#include <mutex>

#include "device/channel.h"
#include "device/trace.h"
#include "platform/platform.h"

namespace qvskf {

ULONG FingerExchange(DeviceNode& node, const FingerPacket& request, std::uint32_t response_length,
                     FingerAnswer& answer) {
  if (request.length == 0 || response_length > kFingerPacketRoom) return SAR_INVALIDPARAMERR;
  // The answer is read into the packet buffer that held the request.
  answer.bytes = request.bytes;
  HexDumpLog("Qvx_FP_Send_Data_base RecData:", answer.bytes.data(), request.length);
  std::uint32_t received = response_length;
  bool received_ok = false;
  {
    // The module's two requests are one exchange, like a card command's.
    // The OS handle is read under the lock: a disconnect closes it under the same lock.
    std::lock_guard<std::mutex> lock(node.exchange_lock);
    if (node.os_handle == platform::kNoDevice) return TRANSPORT_ERR_SEND;
    if (!ScsiFingerSend(node.os_handle, answer.bytes.data(), static_cast<std::uint32_t>(request.length))) {
      return TRANSPORT_ERR_SEND;
    }
    received_ok = ScsiFingerReceive(node.os_handle, answer.bytes.data(), &received);
  }
  // A failed receive dumps nothing: the packet buffer would still hold the request.
  HexDumpLog("Qvx_FP_Recv_Data_base RecData:", answer.bytes.data(), received_ok ? response_length : 0);
  if (!received_ok) return TRANSPORT_ERR_RECEIVE;
  const std::span<const std::uint8_t> packet(answer.bytes.data(), std::min(received, response_length));
  if (const std::uint16_t r = CheckFingerResponse(packet, request.bytes[1]); r != 0) return FINGER_ERR_BASE | r;
  answer.data = FingerResponseData(packet);
  return SAR_OK;
}

}  // namespace qvskf
