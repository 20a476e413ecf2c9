// The command buffer: one heap buffer per command routine, for the request frame and then the
// response frame received into the same bytes.
#ifndef QVSKF_DEVICE_COMMAND_BUFFER_H
#define QVSKF_DEVICE_COMMAND_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "device/secure_wipe.h"

namespace qvskf {

inline constexpr std::size_t kCommandBufferSize = 0xFE00;  // 65,024 bytes

class CommandBuffer {
 public:
  // Allocates without throwing; test the buffer before use (false -> SAR_MEMORYERR). The bytes
  // are not cleared: nothing reads a byte of the buffer that was not written first (the frame
  // writer sends and dumps what it wrote, the answer is read and dumped as far as it was
  // received), so clearing 65,024 bytes for every command bought nothing.
  CommandBuffer() : data_(new (std::nothrow) std::uint8_t[kCommandBufferSize]) {}
  ~CommandBuffer() {
    if (data_ != nullptr && secret_) SecureWipe(data_, used_);
    delete[] data_;
  }
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  static constexpr std::size_t size() { return kCommandBufferSize; }
  std::span<std::uint8_t> span() { return {data_, kCommandBufferSize}; }

  // The buffer held a secret (a PIN block, a key): it is wiped before it is freed, as far as it
  // was used.
  void MarkSecret() { secret_ = true; }
  // The first `length` bytes may hold data now (a frame written, an answer received, or a receive
  // that failed part-way, for which the caller names the whole room). Whoever writes into the
  // buffer through data() says so here, so that the wipe covers every byte that may hold a secret.
  void MarkUsed(std::size_t length) {
    if (length > used_) used_ = length < kCommandBufferSize ? length : kCommandBufferSize;
  }
  [[nodiscard]] std::size_t used() const { return used_; }

 private:
  std::uint8_t* data_;
  bool secret_ = false;
  std::size_t used_ = 0;
};

}  // namespace qvskf

#endif  // QVSKF_DEVICE_COMMAND_BUFFER_H
