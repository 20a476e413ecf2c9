// The command buffer: one heap buffer per command routine, for the request frame and then the
// response frame received into the same bytes.
#ifndef QVSKF_DEVICE_COMMAND_BUFFER_H
#define QVSKF_DEVICE_COMMAND_BUFFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "platform/secure_wipe.h"

namespace qvskf {

inline constexpr std::size_t kCommandBufferSize = 0xFE00;  // 65,024 bytes

class CommandBuffer {
 public:
  // Allocates without throwing; test the buffer before use (false -> SAR_MEMORYERR). The bytes
  // are not cleared: nothing reads a byte of the buffer that was not written first (the frame
  // writer sends and dumps what it wrote, the answer is read and dumped as far as it was
  // received), so clearing 65,024 bytes for every command bought nothing.
  //
  // One buffer is kept between commands for the next one: taking 65,024 bytes from the heap and
  // giving them back cost 0.3-0.7 us a command on a virtual key, about 2 us after a long wait on
  // the card (the allocator's state had left the caches). A buffer that held a secret is wiped
  // before it is kept or freed, as before.
  CommandBuffer() : data_(Take()) {}
  ~CommandBuffer() {
    if (data_ == nullptr) return;
    if (secret_) SecureWipe(data_, used_);
    std::uint8_t* empty = nullptr;
    if (!spare_.compare_exchange_strong(empty, data_, std::memory_order_acq_rel)) delete[] data_;
  }
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  static constexpr std::size_t size() { return kCommandBufferSize; }
  std::span<std::uint8_t> span() { return {data_, kCommandBufferSize}; }

  // The buffer held a secret (a PIN block, a key): it is wiped before it is kept or freed, as far
  // as it was used.
  void MarkSecret() { secret_ = true; }
  // The first `length` bytes may hold data now (a frame written, an answer received, or a receive
  // that failed part-way, for which the caller names the whole room). Whoever writes into the
  // buffer through data() says so here, so that the wipe covers every byte that may hold a secret.
  void MarkUsed(std::size_t length) {
    if (length > used_) used_ = length < kCommandBufferSize ? length : kCommandBufferSize;
  }
  [[nodiscard]] std::size_t used() const { return used_; }

 private:
  // The kept buffer, or one from the heap when it is in use (by a command on another thread, or
  // by an outer command on this one).
  static std::uint8_t* Take() {
    if (std::uint8_t* kept = spare_.exchange(nullptr, std::memory_order_acq_rel)) return kept;
    return new (std::nothrow) std::uint8_t[kCommandBufferSize];
  }

  static inline std::atomic<std::uint8_t*> spare_{nullptr};

  std::uint8_t* data_;
  bool secret_ = false;
  std::size_t used_ = 0;
};

}  // namespace qvskf

#endif  // QVSKF_DEVICE_COMMAND_BUFFER_H
