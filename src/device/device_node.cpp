#include "device/device_node.h"

namespace qvskf {

ULONG DeviceNode::Exchange(FrameWriter& frame, Response& answer) {
  const std::size_t length = frame.Finish();
  if (length == 0) return SAR_INDATALENERR;  // the frame did not fit the command buffer
  CommandBuffer& buffer = frame.buffer();
  std::uint32_t received = 0;
  ULONG rv;
  {
    std::lock_guard<std::mutex> lock(exchange_lock);
    rv = ExchangeCommand(os_handle, buffer.data(), static_cast<std::uint32_t>(length),
                         static_cast<std::uint32_t>(CommandBuffer::size()), &received, frame.masks(),
                         frame.secret_answer() ? AnswerDump::kSecretData : AnswerDump::kWhole);
  }
  // A receive that failed may have written any part of the room before it stopped.
  buffer.MarkUsed(rv == SAR_OK ? received : rv == TRANSPORT_ERR_RECEIVE ? CommandBuffer::size() : 0);
  if (rv != SAR_OK) return rv;
  return CheckResponse(buffer.data(), received, &answer);
}

}  // namespace qvskf
