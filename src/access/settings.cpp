#include "access/settings.h"

#include <optional>
#include <string>

#include "platform/secure_wipe.h"
#include "platform/platform.h"

namespace qvskf {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHexValue(std::string_view text, HexSettingValue& out) {
  // Zeroing first covers both failure returns below; out receives the value only once all 32
  // digits have proved valid.
  out.fill(0);
  if (text.size() != 2 * kHexSettingSize) return false;
  HexSettingValue value{};
  for (std::size_t i = 0; i < kHexSettingSize; ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      SecureWipeObject(value);
      return false;
    }
    // The first digit of each pair is the high half: "7f" gives 7 and 15, so (7 << 4) | 15 is
    // 0x7F.
    value[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  out = value;
  SecureWipeObject(value);
  return true;
}

bool ReadHexSetting(const char* name, const HexSettingValue& default_value, HexSettingValue& out) {
  std::optional<std::string> text = platform::GetSetting(name);
  if (!text.has_value()) {
    out = default_value;
    return true;
  }
  const bool ok = ParseHexValue(*text, out);
  if (!text->empty()) SecureWipe(text->data(), text->size());
  return ok;
}

bool ReadDevAuthWrapKey(HexSettingValue& out) {
  return ReadHexSetting(kDevAuthWrapKeySetting, kDefaultDevAuthWrapKey, out);
}

}  // namespace qvskf
