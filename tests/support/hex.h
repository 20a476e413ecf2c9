// Hex text <-> bytes, for writing expected frames in tests.
#ifndef QVSKF_TESTS_HEX_H
#define QVSKF_TESTS_HEX_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvskf::testing {

using Bytes = std::vector<std::uint8_t>;

// "12 00 07 80 04" -> bytes; blanks, colons and dashes between digits are ignored.
Bytes Hex(std::string_view text);
// Bytes -> upper-case hex with a blank between bytes.
std::string ToHex(std::span<const std::uint8_t> bytes);
// Concatenation of byte strings.
Bytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts);
// n copies of a byte.
Bytes Repeat(std::uint8_t value, std::size_t n);

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_HEX_H
