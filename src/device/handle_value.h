// Handle values: what callers get for devices, applications, containers and the key, MAC,
// agreement and digest contexts. Every hand-out draws a fresh value from one process-wide 64-bit
// counter, with the kind of handle in the low bits, so no value is given out twice in a process:
// the handle of a disconnected device, or of a slot opened again since, names nothing, even when
// the new record or context sits at the same address as the old one.
#ifndef QVSKF_DEVICE_HANDLE_VALUE_H
#define QVSKF_DEVICE_HANDLE_VALUE_H

#include <cstddef>
#include <cstdint>

namespace qvskf {

enum class HandleKind : std::uint8_t {
  kDevice = 1,
  kApplication = 2,
  kContainer = 3,
  kKey = 4,
  kMac = 5,
  kAgreement = 6,
  kHash = 7,
};
inline constexpr std::size_t kHandleKinds = 8;  // one per value of the three low bits
inline constexpr unsigned kHandleKindBits = 3;

// 0 is no handle.
using HandleValue = std::uint64_t;

static_assert(sizeof(std::uintptr_t) >= sizeof(HandleValue), "handle values travel in pointers");

// A value never returned before in this process, of the given kind.
[[nodiscard]] HandleValue NewHandleValue(HandleKind kind);

[[nodiscard]] constexpr bool IsOfKind(HandleValue value, HandleKind kind) {
  return value != 0 && (value & ((HandleValue{1} << kHandleKindBits) - 1)) == static_cast<HandleValue>(kind);
}

// The value as the caller's handle, and back.
[[nodiscard]] inline void* AsHandle(HandleValue value) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}
[[nodiscard]] inline HandleValue ValueOf(const void* handle) {
  return static_cast<HandleValue>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace qvskf

#endif  // QVSKF_DEVICE_HANDLE_VALUE_H
