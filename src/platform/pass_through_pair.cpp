// The pair of requests one after the other, for the device halves whose transport cannot send the
// second before the first is answered (SCSI generic, Windows pass-through, the scripted device).
#include "platform/platform.h"

namespace qvskf::platform {

PairResult ScsiPassThroughInTurn(DeviceHandle handle, const DataOutRequest& out, const DataInRequest& in,
                                 std::uint32_t* transferred) {
  std::uint32_t sent = 0;
  // The pass-through only reads the buffer of a data-out request.
  if (!ScsiPassThrough(handle, out.cdb, DataDirection::kOut, const_cast<std::uint8_t*>(out.data), out.length,
                       out.timeout_s, &sent)) {
    return PairResult::kOutFailed;
  }
  return ScsiPassThrough(handle, in.cdb, DataDirection::kIn, in.buffer, in.room, in.timeout_s, transferred)
             ? PairResult::kDone
             : PairResult::kInFailed;
}

}  // namespace qvskf::platform
