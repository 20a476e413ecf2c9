// answer_fault.h - a fault a key can be told to make, for fault tests only: the answer to one
// card command (named by its class and instruction) lost as if the key were pulled out when the
// host asks for it (`serve --drop-answer-after CLAINS`), or kept back until the key is stopped or
// killed (`serve --hold-answer-after CLAINS`). The command itself runs as usual.
#ifndef VKEY_SERVER_ANSWER_FAULT_H
#define VKEY_SERVER_ANSWER_FAULT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vkey::server {

class AnswerFault {
 public:
  enum class Kind : std::uint8_t { kDrop, kHold };

  // From four hex digits, CLA then INS (for example 80A2); nullopt when malformed.
  static std::optional<AnswerFault> Parse(Kind kind, const std::string& text) {
    if (text.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    return AnswerFault(kind, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF));
  }

  // True when frame (a command frame: tag, length, CLA, INS, ...) is the command named.
  [[nodiscard]] bool Matches(std::span<const std::uint8_t> frame) const {
    return frame.size() > 4 && frame[3] == cla_ && frame[4] == ins_;
  }
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  AnswerFault(Kind kind, std::uint8_t cla, std::uint8_t ins) : kind_(kind), cla_(cla), ins_(ins) {}

  Kind kind_;
  std::uint8_t cla_;
  std::uint8_t ins_;
};

}  // namespace vkey::server

#endif  // VKEY_SERVER_ANSWER_FAULT_H
