// pin_rules.h - the PIN block the PIN commands carry, and the card's limits on PINs.
//
// A PIN block is 16 bytes: the content length L, 0x00, the content (a PIN's characters or the
// challenge), 0x80, then zero bytes. At most 13 content bytes fit before the 0x80 marker.
#ifndef VKEY_CARD_PIN_RULES_H
#define VKEY_CARD_PIN_RULES_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card/block_cipher.h"

namespace vkey::card {

inline constexpr std::size_t kPinMaxLength = 13;
inline constexpr std::uint8_t kPinBlockMarker = 0x80;
// Retry counters are reported in the low four bits of 63Cx, so the card keeps them within 1..15.
inline constexpr std::uint32_t kMaxRetryCount = 15;

inline Block MakePinBlock(std::span<const std::uint8_t> content) {
  Block block{};
  block[0] = static_cast<std::uint8_t>(content.size());
  for (std::size_t i = 0; i < content.size() && i < kPinMaxLength; ++i) block[2 + i] = content[i];
  block[2 + std::min(content.size(), kPinMaxLength)] = kPinBlockMarker;
  return block;
}

// The content of a well-formed PIN block; nullopt for any other block.
inline std::optional<std::vector<std::uint8_t>> ParsePinBlock(const Block& block) {
  const std::size_t length = block[0];
  if (length > kPinMaxLength || block[1] != 0 || block[2 + length] != kPinBlockMarker) return std::nullopt;
  for (std::size_t i = 3 + length; i < block.size(); ++i) {
    if (block[i] != 0) return std::nullopt;
  }
  return std::vector<std::uint8_t>(block.begin() + 2, block.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

}  // namespace vkey::card

#endif  // VKEY_CARD_PIN_RULES_H
