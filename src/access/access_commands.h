// access_commands.h - the card commands of device authentication and random numbers. The
// random-number and external-authentication commands also serve the PIN commands and card
// initialisation.
#ifndef QVSKF_ACCESS_ACCESS_COMMANDS_H
#define QVSKF_ACCESS_ACCESS_COMMANDS_H

#include <cstdint>
#include <span>

#include "crypto/secure_messaging.h"
#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

// The largest random-number request the card takes in one command.
inline constexpr std::uint32_t kMaxRandomPiece = 0x8000;
inline constexpr std::size_t kExternalAuthDataSize = 16;

// 80 50 00 00, then the length as a 3-byte Le: out.size() random bytes (1 to 0x8000). An answer
// with fewer data bytes than asked for is TRANSPORT_ERR_LENGTH and leaves out untouched.
[[nodiscard]] ULONG SkfGetRandom(DeviceNode& node, std::span<std::uint8_t> out);

// A fresh AuthChallenge: 8 random bytes from the card, then 8 zero bytes.
[[nodiscard]] ULONG MakeAuthChallenge(DeviceNode& node, AuthChallenge& challenge);

// 80 10 00 02, Lc 10, the 16-byte cryptogram as given.
[[nodiscard]] ULONG SkfExternalAuth(DeviceNode& node, std::span<const std::uint8_t, kExternalAuthDataSize> data);

// 80 EA 00 00 00 00 00: the device authentication key, wrapped; the first 16 data bytes of the
// answer go to wrapped_key (written only on success).
[[nodiscard]] ULONG SkfReadDevAuthKey(DeviceNode& node, DevAuthKey& wrapped_key);

// The secure-messaging frame 84 12 under the cached device authentication key, with the
// challenge as the MAC's IV.
[[nodiscard]] ULONG SkfChangeDevAuthKey(DeviceNode& node, std::span<const std::uint8_t, kDevAuthKeySize> new_key,
                                        const AuthChallenge& challenge);

// Sends a frame a secure-messaging builder laid out (tag, length, APDU) and checks the answer.
// The command buffer is wiped afterwards.
[[nodiscard]] ULONG ExchangeBuiltFrame(DeviceNode& node, std::span<const std::uint8_t> built);

}  // namespace qvskf

#endif  // QVSKF_ACCESS_ACCESS_COMMANDS_H
