// The limits and argument rules shared by the application, file and container exports.
#ifndef QVSKF_OBJECTS_OBJECT_LIMITS_H
#define QVSKF_OBJECTS_OBJECT_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kApplicationIdSize = 2;
inline constexpr std::size_t kContainerIdSize = 2;
inline constexpr std::size_t kMaxApplicationNameLength = 32;  // also the create command's name field
inline constexpr std::size_t kMaxFileNameLength = 32;         // also the create command's name field
inline constexpr std::size_t kMaxContainerNameLength = kContainerNameSize;
inline constexpr std::size_t kMaxPinLength = 13;
inline constexpr std::size_t kPinFieldSize = 16;
inline constexpr ULONG kFileSizeLimit = 8192;  // files hold 1 to 8191 bytes
inline constexpr ULONG kMaxCertificateLength = 4096;
// Offsets and lengths inside a file travel as 16-bit values.
inline constexpr ULONG kMaxFileField = 0xFFFF;
inline constexpr ULONG kSecureAdmOrUserAccount = SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT;  // 0x11

// The length of a caller's NUL-terminated string, read no further than one byte past `max`: a
// result above `max` means "too long", whatever the real length.
[[nodiscard]] inline std::size_t BoundedLength(const char* text, std::size_t max) {
  return strnlen(text, max + 1);
}

// A name or PIN as the bytes that travel in a command (without its terminator).
[[nodiscard]] inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Rights of a file or of creating files: the five values the card knows.
[[nodiscard]] inline bool IsKnownRights(ULONG rights) {
  return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT ||
         rights == kSecureAdmOrUserAccount || rights == SECURE_ANYONE_ACCOUNT;
}

// A sign flag selects the signing (1) or the exchange (0) certificate; nothing else.
[[nodiscard]] inline bool IsSignFlag(BOOL flag) { return flag == 0 || flag == 1; }

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_OBJECT_LIMITS_H
