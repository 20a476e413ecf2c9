// object_rules.h - what the object commands share: name lists, access rights, name limits.
#ifndef VKEY_CARD_OBJECT_RULES_H
#define VKEY_CARD_OBJECT_RULES_H

#include <cstdint>
#include <vector>

#include "card/card_state.h"
#include "skf.h"
#include "store/store.h"

namespace vkey::card {

inline constexpr std::size_t kAppIdSize = 2;
inline constexpr std::size_t kContainerIdSize = 2;
inline constexpr std::size_t kApplicationNameMax = 32;
inline constexpr std::size_t kFileNameMax = 32;
inline constexpr std::size_t kContainerNameMax = 64;
inline constexpr std::uint32_t kFileSizeMax = 8191;
inline constexpr std::size_t kCertificateMax = 4096;
inline constexpr std::size_t kMaxApplications = 16;
inline constexpr std::size_t kMaxContainersPerApplication = 32;

// A name list as the enumeration commands return it: each name followed by a zero byte, then one
// more zero byte; an empty list is two zero bytes.
inline std::vector<std::uint8_t> NameList(const std::vector<store::Bytes>& names) {
  std::vector<std::uint8_t> out;
  for (const store::Bytes& name : names) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
  }
  out.push_back(0);
  if (names.empty()) out.push_back(0);
  return out;
}

inline bool IsValidRights(std::uint32_t rights) {
  return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT ||
         rights == (SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT) || rights == SECURE_ANYONE_ACCOUNT;
}

// Whether the application's security state grants an access right: anyone, never, or the
// administrator and/or the user PIN verified.
inline bool Granted(std::uint32_t rights, const OpenApplication& app) {
  if (rights == SECURE_ANYONE_ACCOUNT) return true;
  return ((rights & SECURE_ADM_ACCOUNT) != 0 && app.admin_verified) ||
         ((rights & SECURE_USER_ACCOUNT) != 0 && app.user_verified);
}

inline std::uint16_t ReadId(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace vkey::card

#endif  // VKEY_CARD_OBJECT_RULES_H
