// settings.h - the deployment settings that hold 16-byte values (32 hex digits), and the device
// authentication wrap key among them.
//
// A setting that is not set gives its built-in default; a setting that is set but is not
// exactly 32 hex digits is an error for the caller to report, never a silent fall-back.
#ifndef QVSKF_ACCESS_SETTINGS_H
#define QVSKF_ACCESS_SETTINGS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvskf {

inline constexpr std::size_t kHexSettingSize = 16;
using HexSettingValue = std::array<std::uint8_t, kHexSettingSize>;

// The key under which the card returns the device authentication key, and which card
// initialisation writes as the card's second key record.
inline constexpr const char* kDevAuthWrapKeySetting = "QVSKF_DEVAUTH_WRAP_KEY";
inline constexpr HexSettingValue kDefaultDevAuthWrapKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                                           0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                                           0xCC, 0xDD, 0xEE, 0xFF};

// Parses exactly 32 hex digits (either case, nothing else) into out. False, with out zeroed,
// for anything else.
[[nodiscard]] bool ParseHexValue(std::string_view text, HexSettingValue& out);

// The value of setting `name`: the default when it is not set, the parsed value when it is
// well formed. False, with out zeroed, when it is set but malformed. The setting's text is
// wiped after parsing (it may hold a key).
[[nodiscard]] bool ReadHexSetting(const char* name, const HexSettingValue& default_value, HexSettingValue& out);

// ReadHexSetting for QVSKF_DEVAUTH_WRAP_KEY.
[[nodiscard]] bool ReadDevAuthWrapKey(HexSettingValue& out);

}  // namespace qvskf

#endif  // QVSKF_ACCESS_SETTINGS_H
