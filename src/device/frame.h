// Command frames: the bounded writer that lays a request into a command buffer, and the bounded
// reader over a response's data.
//
// Request: 12, L (16-bit big-endian: the bytes that follow), CLA INS P1 P2, then for a command
// with data three Lc bytes and the data, then Le where the command announces one.
#ifndef QVSKF_DEVICE_FRAME_H
#define QVSKF_DEVICE_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/command_buffer.h"
#include "device/trace.h"

namespace qvskf {

inline constexpr std::uint8_t kFrameTag = 0x12;
inline constexpr std::size_t kFrameHeaderSize = 3;  // tag and the two length bytes
inline constexpr std::uint8_t kClaProprietary = 0x80;
inline constexpr std::uint8_t kClaSecureMessaging = 0x84;
inline constexpr std::uint8_t kClaIso = 0x00;

class FrameWriter {
 public:
  FrameWriter(CommandBuffer& buffer, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Starts the data field: reserves the three Lc bytes, filled in when the data ends.
  FrameWriter& BeginData();
  FrameWriter& U8(std::uint8_t value);
  FrameWriter& U16(std::uint16_t value);  // big-endian
  FrameWriter& U32(std::uint32_t value);  // big-endian
  FrameWriter& Bytes(std::span<const std::uint8_t> bytes);
  FrameWriter& Bytes(const void* bytes, std::size_t length);
  FrameWriter& Zeros(std::size_t count);
  // Bytes that are secret: sent as they are, dumped to the log as zero bytes, and the command
  // buffer is wiped before it is freed.
  FrameWriter& Secret(std::span<const std::uint8_t> bytes);
  // The answer to this command carries a secret (a decrypted plaintext): its data is dumped as
  // zero bytes and the command buffer is wiped before it is freed.
  FrameWriter& SecretAnswer() {
    secret_answer_ = true;
    buffer_.MarkSecret();
    return *this;
  }
  [[nodiscard]] bool secret_answer() const { return secret_answer_; }
  // Ends the data field and writes its length into Lc.
  FrameWriter& EndData();
  // The whole data field at once.
  FrameWriter& Data(std::span<const std::uint8_t> bytes) { return BeginData().Bytes(bytes).EndData(); }
  // Ends the data (if open) and appends a two-byte Le.
  FrameWriter& Le(std::uint16_t value);
  // A command without data that expects a response: three zero bytes after P2.
  FrameWriter& EmptyLe() { return Zeros(3); }

  // Ends the data (if open) and writes L. Returns the frame length L + 3, or 0 when the frame did
  // not fit the buffer (nothing may then be sent).
  [[nodiscard]] std::size_t Finish();

  [[nodiscard]] bool ok() const { return !failed_; }
  [[nodiscard]] std::size_t size() const { return pos_; }
  [[nodiscard]] std::span<const DumpMask> masks() const { return {masks_.data(), mask_count_}; }
  [[nodiscard]] CommandBuffer& buffer() { return buffer_; }

 private:
  bool Reserve(std::size_t count);

  CommandBuffer& buffer_;
  std::size_t pos_ = 0;
  std::size_t lc_pos_ = 0;  // 0: no data field open
  bool failed_ = false;
  bool secret_answer_ = false;
  std::array<DumpMask, 4> masks_{};
  std::size_t mask_count_ = 0;
};

// Reads a response's data front to back; every getter fails instead of reading past the end.
class ResponseReader {
 public:
  explicit ResponseReader(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] bool U8(std::uint8_t& out);
  [[nodiscard]] bool U16(std::uint16_t& out);  // big-endian
  [[nodiscard]] bool U32(std::uint32_t& out);  // big-endian
  // Copies exactly out.size() bytes.
  [[nodiscard]] bool Bytes(std::span<std::uint8_t> out);
  [[nodiscard]] bool Bytes(void* out, std::size_t length) {
    return Bytes(std::span<std::uint8_t>(static_cast<std::uint8_t*>(out), length));
  }
  // A view of the next n bytes.
  [[nodiscard]] bool View(std::size_t n, std::span<const std::uint8_t>& out);
  [[nodiscard]] bool Skip(std::size_t n);

  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace qvskf

#endif  // QVSKF_DEVICE_FRAME_H
