// The three name enumerations (applications, files, containers) share one hand-over rule.
#ifndef QVSKF_OBJECTS_NAME_LIST_H
#define QVSKF_OBJECTS_NAME_LIST_H

#include "device/device_node.h"
#include "device/frame.h"
#include "skf.h"

namespace qvskf {

// Sends an enumeration command and hands the card's list over exactly as it was sent, with no
// terminator added, removed or checked. A null buffer makes the call a size query: *size becomes
// the list's length and the result is SAR_OK. With a buffer, *size becomes the list's length, and
// the list is copied only when the size passed in holds it (else SAR_BUFFER_TOO_SMALL). A card
// refusal sets *size to 0 and returns the status word; a transport failure leaves *size alone.
[[nodiscard]] ULONG ExchangeNameList(DeviceNode& node, FrameWriter& frame, char* buffer, ULONG* size);

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_NAME_LIST_H
