// The session-key slot of a device record: how a loaded key fills it, and the four scope bytes
// (application ID and container ID, or zeros) that every command about a session key carries.
// Every route that loads a key (plain key, wrapped import, export under a public key, key
// agreement) fills the slot by the same rule.
#ifndef QVSKF_SYMMETRIC_KEY_SLOT_H
#define QVSKF_SYMMETRIC_KEY_SLOT_H

#include <cstddef>
#include <cstdint>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kKeyIdSize = 2;
inline constexpr std::size_t kKeyScopeSize = 4;

// Zeroes the key slot and the MAC slot that lies in its span, then marks the key slot live with
// the device, the card's key ID (as the card returned it) and the caller's algorithm identifier.
// The streaming fields stay zero until an encryption or decryption start sets them.
// The caller's key handle is a fresh one for the slot (IssueHandle).
void FillKeySlot(DeviceNode& node, const std::uint8_t key_id[kKeyIdSize], ULONG alg_id);

// The scope of a session-key command, taken from the device record at the moment the command is
// built: with a container open, the open application's ID and the container's ID; otherwise four
// zero bytes (a key loaded without a container belongs to the device as a whole).
void WriteKeyScope(const DeviceNode& node, std::uint8_t out[kKeyScopeSize]);

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_KEY_SLOT_H
