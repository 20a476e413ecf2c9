// apdu.h - one card command as the card sees it, and its answer.
#ifndef VKEY_CARD_APDU_H
#define VKEY_CARD_APDU_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vkey::card {

// A command APDU taken out of a command frame. The spans point into the frame, which outlives the
// handler call.
struct Apdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::span<const std::uint8_t> data;  // the Lc bytes; empty for a command without data
  std::optional<std::uint32_t> le;     // the expected length, when the command announces one
  std::span<const std::uint8_t> raw;   // the whole APDU from CLA on, as sent (command MACs cover it)
};

// The card's answer: response data and the status word (SW1 SW2).
struct Response {
  std::uint16_t sw = 0x9000;
  std::vector<std::uint8_t> data;

  static Response Status(std::uint16_t status) { return Response{status, {}}; }
  static Response Ok(std::vector<std::uint8_t> bytes = {}) { return Response{0x9000, std::move(bytes)}; }
};

}  // namespace vkey::card

#endif  // VKEY_CARD_APDU_H
