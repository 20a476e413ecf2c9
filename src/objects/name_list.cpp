/*
 * Sends a prepared enumeration frame and applies the shared size and buffer rule to the answer.
 */
#include "objects/name_list.h"

#include <cstring>

namespace qvskf {

ULONG ExchangeNameList(DeviceNode& node, FrameWriter& frame, char* buffer, ULONG* size) {
  if (buffer == nullptr) *size = 0;
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (IsCardRefusal(rv, answer)) {
    *size = 0;
    return rv;
  }
  if (rv != SAR_OK) return rv;
  const std::size_t length = answer.data.size();
  // The capacity must be saved before *size is overwritten: with room 10 and a 24-byte list, the
  // caller gets 24 and SAR_BUFFER_TOO_SMALL.
  const ULONG room = *size;
  *size = static_cast<ULONG>(length);
  if (room < length) return buffer != nullptr ? SAR_BUFFER_TOO_SMALL : SAR_OK;
  if (buffer != nullptr && length > 0) std::memcpy(buffer, answer.data.data(), length);
  return SAR_OK;
}

}  // namespace qvskf
