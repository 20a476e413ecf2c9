// The three name enumerations (applications, files, containers) share one hand-over rule.
#ifndef QVSKF_OBJECTS_NAME_LIST_H
#define QVSKF_OBJECTS_NAME_LIST_H

#include "device/device_node.h"
#include "device/frame.h"
#include "skf.h"

namespace qvskf {

// True when `rv` is the card's own refusal (a status word other than 9000), as opposed to a
// transport code or success. The status word 0000 comes back as SAR_UNKNOWNERR, not as itself,
// and is a refusal all the same when a well-formed frame carried it (the answer was filled).
[[nodiscard]] inline bool IsCardRefusal(ULONG rv, const Response& answer) {
  if (rv == SAR_OK) return false;
  if (rv == answer.status_word) return true;
  return rv == SAR_UNKNOWNERR && answer.status_word == 0x0000 && answer.data.data() != nullptr;
}

// Sends an enumeration command and hands the card's list over exactly as it was sent, with no
// terminator added, removed or checked. A null buffer makes the call a size query: *size becomes
// the list's length and the result is SAR_OK. With a buffer, *size becomes the list's length, and
// the list is copied only when the size passed in holds it (else SAR_BUFFER_TOO_SMALL). A card
// refusal sets *size to 0 and returns the status word; a transport failure leaves *size alone.
[[nodiscard]] ULONG ExchangeNameList(DeviceNode& node, FrameWriter& frame, char* buffer, ULONG* size);

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_NAME_LIST_H
