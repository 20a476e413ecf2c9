/*
 * Converts between hex text and bytes and joins byte strings, so that tests can state and compare
 * frames as readable text; malformed text throws instead of giving a shortened result.
 */
#include "support/hex.h"

#include <cctype>
#include <stdexcept>

namespace qvskf::testing {

Bytes Hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs. Separators leave it alone, so "1 2"
  // still gives 0x12.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '\n') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      // The shift binds tighter than the OR: digits 1 and 2 give 0x10 | 2.
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Bytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Repeat(std::uint8_t value, std::size_t n) { return Bytes(n, value); }

}  // namespace qvskf::testing
