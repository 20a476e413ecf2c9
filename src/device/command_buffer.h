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
  // Allocates without throwing; test the buffer before use (false -> SAR_MEMORYERR).
  CommandBuffer() : data_(new (std::nothrow) std::uint8_t[kCommandBufferSize]()) {}
  ~CommandBuffer() {
    if (data_ != nullptr && secret_) SecureWipe(data_, kCommandBufferSize);
    delete[] data_;
  }
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  static constexpr std::size_t size() { return kCommandBufferSize; }
  std::span<std::uint8_t> span() { return {data_, kCommandBufferSize}; }

  // The buffer held a secret (a PIN block, a key): it is wiped before it is freed.
  void MarkSecret() { secret_ = true; }

 private:
  std::uint8_t* data_;
  bool secret_ = false;
};

}  // namespace qvskf

#endif  // QVSKF_DEVICE_COMMAND_BUFFER_H
