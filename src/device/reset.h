// The reset command sent when a device is first connected.
#ifndef QVSKF_DEVICE_RESET_H
#define QVSKF_DEVICE_RESET_H

#include "device/device_node.h"

namespace qvskf {

// Sends 12 00 07 00 E2 00 00 00 00 00 as SKF_Transmit does (with its banners), but never through
// the export itself; the answer is ignored. Always 0. The record need not be registered yet.
int SkfResetDev(DeviceNode* node);

}  // namespace qvskf

#endif  // QVSKF_DEVICE_RESET_H
