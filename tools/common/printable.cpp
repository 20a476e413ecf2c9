// printable.cpp - outside text made safe to show.
#include "printable.h"

#include <cstdint>
#include <cstdio>

namespace tool_text {

// Goes through the text one character at a time. Printable copies as many bytes as
// PrintableSequence accepts, or on 0 escapes one byte and tries again at the next, so a broken
// sequence does not swallow valid text after it. PrintableSequence reads text[at] unchecked: at
// must be below text.size().
std::size_t PrintableSequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  std::size_t length = 0;
  std::uint32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    point = point << 6 | (byte(at + i) & 0x3Fu);
  }
  // Two-byte forms need no overlong test, as leads C0 and C1 were refused above. E0 80 AF decodes
  // to 0x2F, below 0x800, and gives 0.
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  const bool invalid = point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) || point < 0xA0;
  return overlong || invalid ? 0 : length;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = PrintableSequence(text, at);
    if (n > 0) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
    out += escape;
    ++at;
  }
  return out;
}

}  // namespace tool_text
