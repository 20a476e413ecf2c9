/*
 * Builds a request frame front to back in a caller's command buffer, and decodes big-endian fields
 * from response data. The appending calls pass through Reserve, and one that does not fit sets a
 * failure flag that is never cleared, so calls can be chained unchecked and Finish reports the
 * outcome as 0. Both length fields are filled in afterwards: Lc when the data ends, L in Finish,
 * which therefore comes last.
 */
#include "device/frame.h"

#include <cstring>

namespace qvskf {

FrameWriter::FrameWriter(CommandBuffer& buffer, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                         std::uint8_t p2)
    : buffer_(buffer) {
  if (!buffer_) {
    failed_ = true;
    return;
  }
  std::uint8_t* p = buffer_.data();
  p[0] = kFrameTag;
  p[1] = 0;
  p[2] = 0;
  p[3] = cla;
  p[4] = ins;
  p[5] = p1;
  p[6] = p2;
  pos_ = 7;
  buffer_.MarkUsed(pos_);
}

// Marks the bytes as used before the caller writes them. Since pos_ never passes the buffer size,
// the subtraction cannot wrap, whereas pos_ + count could for a huge count.
bool FrameWriter::Reserve(std::size_t count) {
  if (failed_ || count > CommandBuffer::size() - pos_) {
    failed_ = true;
    return false;
  }
  buffer_.MarkUsed(pos_ + count);
  return true;
}

FrameWriter& FrameWriter::BeginData() {
  if (lc_pos_ != 0) failed_ = true;  // one data field per frame
  if (!Reserve(3)) return *this;
  lc_pos_ = pos_;
  pos_ += 3;
  return *this;
}

FrameWriter& FrameWriter::U8(std::uint8_t value) {
  if (Reserve(1)) buffer_.data()[pos_++] = value;
  return *this;
}

FrameWriter& FrameWriter::U16(std::uint16_t value) {
  if (Reserve(2)) {
    buffer_.data()[pos_++] = static_cast<std::uint8_t>(value >> 8);
    buffer_.data()[pos_++] = static_cast<std::uint8_t>(value);
  }
  return *this;
}

FrameWriter& FrameWriter::U32(std::uint32_t value) {
  if (Reserve(4)) {
    for (int shift = 24; shift >= 0; shift -= 8) buffer_.data()[pos_++] = static_cast<std::uint8_t>(value >> shift);
  }
  return *this;
}

FrameWriter& FrameWriter::Bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return *this;
  if (Reserve(bytes.size())) {
    std::memcpy(buffer_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }
  return *this;
}

FrameWriter& FrameWriter::Bytes(const void* bytes, std::size_t length) {
  return Bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), length));
}

FrameWriter& FrameWriter::Zeros(std::size_t count) {
  if (Reserve(count)) {
    std::memset(buffer_.data() + pos_, 0, count);
    pos_ += count;
  }
  return *this;
}

// The buffer is marked secret before anything can fail. A frame has room for four masks; a further
// secret fails the frame rather than going unmasked into the log.
FrameWriter& FrameWriter::Secret(std::span<const std::uint8_t> bytes) {
  buffer_.MarkSecret();
  if (mask_count_ == masks_.size()) {
    failed_ = true;
    return *this;
  }
  const std::size_t at = pos_;
  Bytes(bytes);
  if (!failed_) masks_[mask_count_++] = DumpMask{at, bytes.size()};
  return *this;
}

FrameWriter& FrameWriter::EndData() {
  if (lc_pos_ == 0) {
    failed_ = true;
    return *this;
  }
  if (!failed_) {
    // With Lc at 7 and 16 data bytes, pos_ is 26, so the length is 26 - 7 - 3 = 16 and Lc becomes
    // 00 00 10.
    const std::size_t length = pos_ - lc_pos_ - 3;
    std::uint8_t* lc = buffer_.data() + lc_pos_;
    lc[0] = static_cast<std::uint8_t>(length >> 16);
    lc[1] = static_cast<std::uint8_t>(length >> 8);
    lc[2] = static_cast<std::uint8_t>(length);
  }
  lc_pos_ = 0;
  return *this;
}

FrameWriter& FrameWriter::Le(std::uint16_t value) {
  // Lc must be closed first, or it would count the Le bytes as data.
  if (lc_pos_ != 0) EndData();
  return U16(value);
}

std::size_t FrameWriter::Finish() {
  if (lc_pos_ != 0) EndData();
  if (failed_) return 0;
  // L leaves out the tag and itself: a header plus EmptyLe gives pos_ 10, so L is 7 and 10 is
  // returned.
  const std::size_t length = pos_ - kFrameHeaderSize;
  buffer_.data()[1] = static_cast<std::uint8_t>(length >> 8);
  buffer_.data()[2] = static_cast<std::uint8_t>(length);
  return pos_;
}

// As in the other getters, a failed read leaves both the position and the output untouched.
bool ResponseReader::U8(std::uint8_t& out) {
  if (remaining() < 1) return false;
  out = data_[pos_++];
  return true;
}

bool ResponseReader::U16(std::uint16_t& out) {
  if (remaining() < 2) return false;
  out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool ResponseReader::U32(std::uint32_t& out) {
  if (remaining() < 4) return false;
  out = (static_cast<std::uint32_t>(data_[pos_]) << 24) | (static_cast<std::uint32_t>(data_[pos_ + 1]) << 16) |
        (static_cast<std::uint32_t>(data_[pos_ + 2]) << 8) | static_cast<std::uint32_t>(data_[pos_ + 3]);
  pos_ += 4;
  return true;
}

bool ResponseReader::Bytes(std::span<std::uint8_t> out) {
  if (remaining() < out.size()) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
  return true;
}

// Nothing is copied, so the view is valid only while the response's bytes stay in place.
bool ResponseReader::View(std::size_t n, std::span<const std::uint8_t>& out) {
  if (remaining() < n) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool ResponseReader::Skip(std::size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

}  // namespace qvskf
