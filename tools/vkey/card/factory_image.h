// factory_image.h - the key as it leaves the factory, and the blank key.
#ifndef VKEY_CARD_FACTORY_IMAGE_H
#define VKEY_CARD_FACTORY_IMAGE_H

#include <optional>
#include <string>

#include "store/store.h"

namespace vkey::card {

// Factory defaults (documented in docs/vkey.md).
inline constexpr char kDefaultDevAuthKey[] = "1234567812345678";  // 16 ASCII bytes
inline constexpr store::Key16 kDefaultWrapKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
inline constexpr char kDefaultApplication[] = "DEFAULT_APP";
inline constexpr char kDefaultAdminPin[] = "12345678";
inline constexpr char kDefaultUserPin[] = "12345678";
inline constexpr std::uint8_t kDefaultRetryCount = 10;
inline constexpr char kDefaultLabel[] = "QVSKF VKEY";

struct FactoryOptions {
  bool blank = false;  // no file system at all: the key must be initialised before use
  std::optional<store::Key16> wrap_key;  // nullopt: the default
};

// Fills a freshly created image: a ready card with the default device key and wrap key, one
// application with the default PINs, the label and a random serial number; or a blank card with
// only the serial number. False with *error on failure.
[[nodiscard]] bool WriteFactoryImage(store::Store& store, const FactoryOptions& options, std::string* error);

// Parses 32 hex digits into a key; nullopt when the text is anything else.
std::optional<store::Key16> ParseHexKey(const std::string& text);

}  // namespace vkey::card

#endif  // VKEY_CARD_FACTORY_IMAGE_H
