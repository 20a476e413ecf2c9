// byte_reader.h - bounded big-endian reading of command data, and appending of answer fields.
#ifndef VKEY_CARD_BYTE_READER_H
#define VKEY_CARD_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vkey::card {

// Reads fields off the front of a byte span; every getter fails, consuming nothing, instead of
// reading past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  [[nodiscard]] bool U8(std::uint8_t& out) {
    if (rest_.empty()) return false;
    out = rest_[0];
    rest_ = rest_.subspan(1);
    return true;
  }
  [[nodiscard]] bool U16(std::uint16_t& out) {
    if (rest_.size() < 2) return false;
    out = static_cast<std::uint16_t>((rest_[0] << 8) | rest_[1]);
    rest_ = rest_.subspan(2);
    return true;
  }
  [[nodiscard]] bool U32(std::uint32_t& out) {
    if (rest_.size() < 4) return false;
    out = (std::uint32_t{rest_[0]} << 24) | (std::uint32_t{rest_[1]} << 16) |
          (std::uint32_t{rest_[2]} << 8) | std::uint32_t{rest_[3]};
    rest_ = rest_.subspan(4);
    return true;
  }
  [[nodiscard]] bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (rest_.size() < n) return false;
    out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  std::size_t remaining() const { return rest_.size(); }
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

inline void PutU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void PutBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A name in a fixed field: the bytes before the first zero byte.
inline std::span<const std::uint8_t> TrimAtZero(std::span<const std::uint8_t> field) {
  std::size_t n = 0;
  while (n < field.size() && field[n] != 0) ++n;
  return field.first(n);
}

}  // namespace vkey::card

#endif  // VKEY_CARD_BYTE_READER_H
