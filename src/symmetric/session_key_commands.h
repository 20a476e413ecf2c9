// The card commands that load and release session keys.
#ifndef QVSKF_SYMMETRIC_SESSION_KEY_COMMANDS_H
#define QVSKF_SYMMETRIC_SESSION_KEY_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/device_node.h"
#include "skf.h"
#include "symmetric/key_slot.h"

namespace qvskf {

inline constexpr std::size_t kSessionKeySize = 16;
// The wrapped session key is always one 16-byte key.
inline constexpr ULONG kWrappedKeyCipherLength = 16;

// Set symmetric key: the device's scope, the identifier and the 16 key bytes (sent as a secret).
// The card's 6A88, 6A84 and 6A99 become SAR_APPLICATION_NOT_EXISTS, SAR_NO_ROOM and
// SAR_KEYINFOTYPEERR. On SAR_OK key_id holds the card's name for the key.
[[nodiscard]] ULONG SendSetSymmetricKey(DeviceNode& node, ULONG alg_id,
                                        std::span<const std::uint8_t, kSessionKeySize> key,
                                        std::uint8_t key_id[kKeyIdSize]);

// Import session key: the SM2-wrapped key, unwrapped by the card inside the container named by
// the two IDs. On SAR_OK key_id holds the card's name for the key.
[[nodiscard]] ULONG SendImportSessionKey(DeviceNode& node, const std::uint8_t application_id[2],
                                         const std::uint8_t container_id[2], ULONG alg_id,
                                         const ECCCIPHERBLOB& wrapped, std::uint8_t key_id[kKeyIdSize]);

// Release session key: the card forgets the key. Returns the status word as it came.
[[nodiscard]] ULONG SendReleaseSessionKey(DeviceNode& node, const std::uint8_t scope[kKeyScopeSize],
                                          const std::uint8_t key_id[kKeyIdSize]);

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_SESSION_KEY_COMMANDS_H
