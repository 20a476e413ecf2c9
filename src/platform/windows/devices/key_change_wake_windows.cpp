// The cancel of a device-event wait, on Windows: WaitForKeyChange returns at once there (the
// enumeration paces the wait with its interface-query pauses), so there is no wait to end; a
// cancelled wait ends after the enumeration in progress.
#include "platform/platform.h"

namespace qvskf::platform {

void WakeKeyChangeWaits() {}

}  // namespace qvskf::platform
