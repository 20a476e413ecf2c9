// uri.h - the skf: URIs that name a key on a token:
//   skf:[key=K][;app=A][;container=C][;use=sign|exchange][;pin-source=file:PATH]
// Values are percent-encoded where they hold ';', '=', '%' or bytes outside printable ASCII.
#ifndef QVSKF_PROVIDER_URI_H
#define QVSKF_PROVIDER_URI_H

#include <optional>
#include <string>
#include <string_view>

namespace qvskf_provider {

enum class KeyUse { kSign, kExchange };

struct KeyUri {
  std::string key;        // a key's name, path, label or serial number; empty: the only key attached
  std::string app;        // empty: the only application on the key
  std::string container;  // empty: the only container in the application
  KeyUse use = KeyUse::kSign;
  std::string pin_file;  // from pin-source=file:PATH; empty when not given
};

inline constexpr std::string_view kUriScheme = "skf";

// The URI parsed, or nullopt with `error` saying what is wrong. A PIN given in the URI itself
// (pin-value, pin) is refused: a URI ends up in process lists, shell histories and logs.
std::optional<KeyUri> ParseKeyUri(std::string_view text, std::string& error);

// A URI naming the same key, with the names percent-encoded where needed (no pin-source).
std::string FormatKeyUri(const KeyUri& uri);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_URI_H
