// secure_messaging.h - the four card commands that carry secret material: change of the device
// authentication key, change PIN, unblock PIN and verify PIN. Each carries one 16-byte block
// encrypted with SM4-ECB; the three that change something (CLA 84) also carry a 4-byte command
// MAC, SM4-CBC over the command itself chained from a fresh card challenge. No PIN and no key
// travels in the clear.
//
// The builders lay the whole frame (tag, length, APDU) byte for byte into the caller's array and
// keep no state; every key, PIN block and MAC input they derive is wiped before they return.
#ifndef QVSKF_CRYPTO_SECURE_MESSAGING_H
#define QVSKF_CRYPTO_SECURE_MESSAGING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvskf {

inline constexpr std::size_t kAuthChallengeSize = 16;   // 8 random bytes, then 8 zero bytes
inline constexpr std::size_t kChallengeRandomSize = 8;  // what the card's random-number command gives
inline constexpr std::size_t kDevAuthKeySize = 16;
inline constexpr std::size_t kSecureApplicationIdSize = 2;
inline constexpr std::size_t kPinBlockSize = 16;
inline constexpr std::size_t kPinKeySize = 16;
inline constexpr std::size_t kCommandMacSize = 4;
// A PIN block holds at most 13 content bytes, so that its 0x80 marker stays inside the block.
inline constexpr std::size_t kMaxPinBlockContent = kPinBlockSize - 3;

inline constexpr std::size_t kChangeDevAuthKeyFrameSize = 30;
inline constexpr std::size_t kChangePinFrameSize = 32;
inline constexpr std::size_t kUnblockPinFrameSize = 32;
inline constexpr std::size_t kVerifyPinFrameSize = 28;

using AuthChallenge = std::array<std::uint8_t, kAuthChallengeSize>;
using DevAuthKey = std::array<std::uint8_t, kDevAuthKeySize>;
using PinKey = std::array<std::uint8_t, kPinKeySize>;
using PinBlock = std::array<std::uint8_t, kPinBlockSize>;

// The first 16 bytes of the SHA-1 digest of the PIN's characters (no terminator).
[[nodiscard]] PinKey DerivePinKey(std::string_view pin);

// L, 00, the content, 80, zeros. False (and a zero block) for content longer than 13 bytes.
[[nodiscard]] bool MakePinBlock(std::span<const std::uint8_t> content, PinBlock& block);

// The 4-byte MAC over `apdu` (class byte up to the end of the encrypted block, at most 31 bytes):
// the bytes, 0x80, zeros to 32 bytes, SM4-CBC under `key` with the challenge as IV; the MAC is
// the first 4 bytes of the second block.
[[nodiscard]] std::array<std::uint8_t, kCommandMacSize> CommandMac(
    std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, kAuthChallengeSize> challenge,
    std::span<const std::uint8_t> apdu);

// 84 12 00 02, Lc 14: SM4-ECB(current key, new key), then the MAC under the current key. The
// current key is the cached device authentication key of the access subsystem.
void BuildChangeDevAuthKeyCommand(std::span<std::uint8_t, kChangeDevAuthKeyFrameSize> frame,
                                  std::span<const std::uint8_t, kDevAuthKeySize> current_key,
                                  std::span<const std::uint8_t, kDevAuthKeySize> new_key,
                                  std::span<const std::uint8_t, kAuthChallengeSize> challenge);

// 84 16 00 <PIN type>, Lc 16: application ID, SM4-ECB(PinKey(old), PinBlock(new)), MAC. False,
// with nothing usable in the frame, when a PIN is longer than 13 characters.
[[nodiscard]] bool BuildChangePinCommand(std::span<std::uint8_t, kChangePinFrameSize> frame,
                                         std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                                         std::span<const std::uint8_t, kAuthChallengeSize> challenge,
                                         std::uint8_t pin_type, std::string_view old_pin,
                                         std::string_view new_pin);

// 84 1A 00 00, Lc 16: application ID, SM4-ECB(PinKey(admin PIN), PinBlock(new user PIN)), MAC.
[[nodiscard]] bool BuildUnblockPinCommand(std::span<std::uint8_t, kUnblockPinFrameSize> frame,
                                          std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                                          std::span<const std::uint8_t, kAuthChallengeSize> challenge,
                                          std::string_view admin_pin, std::string_view new_user_pin);

// 80 18 00 <PIN type>, Lc 12: application ID, SM4-ECB(PinKey(PIN), PinBlock(8 challenge bytes)).
// No MAC.
[[nodiscard]] bool BuildVerifyPinCommand(std::span<std::uint8_t, kVerifyPinFrameSize> frame,
                                         std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                                         std::span<const std::uint8_t, kChallengeRandomSize> challenge,
                                         std::uint8_t pin_type, std::string_view pin);

}  // namespace qvskf

#endif  // QVSKF_CRYPTO_SECURE_MESSAGING_H
