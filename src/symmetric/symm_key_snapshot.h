// The process-wide copy of the handle-slot area of the device that last loaded a plain session
// key. Only the key ID of its key slot is ever read: it names the key that the next plain load
// on a device without an open container releases first. Its device pointers are never followed
// (the device may have been disconnected since).
#ifndef QVSKF_SYMMETRIC_SYMM_KEY_SNAPSHOT_H
#define QVSKF_SYMMETRIC_SYMM_KEY_SNAPSHOT_H

#include <cstdint>

#include "device/device_node.h"
#include "symmetric/key_slot.h"

namespace qvskf {

// Copies the device's handle-slot area (its new key slot included) into the snapshot.
void SaveSymmKeySnapshot(const DeviceNode& node);
// The key ID of the snapshot's key slot; 00 00 before the first plain load of the process.
void SymmKeySnapshotKeyId(std::uint8_t out[kKeyIdSize]);

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_SYMM_KEY_SNAPSHOT_H
