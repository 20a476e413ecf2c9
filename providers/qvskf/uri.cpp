// uri.cpp - parsing and writing skf: URIs.
#include "uri.h"

#include <cctype>

namespace qvskf_provider {
namespace {

// Reads skf: URIs into a KeyUri and writes them back out as descriptions. ParseKeyUri cuts the
// text at ';' and '=' first and decodes each value afterwards, so an escaped separator stays part
// of its value. The first problem ends the parse with a message and no result. FormatKeyUri goes
// the other way, escaping values through PercentEncode.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a '%' not followed by two hex digits, or an escaped NUL, is an error.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist: in "%41" the last index is 2 and passes, while "%4" stops here.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    // An embedded NUL would cut the name short wherever it is later used as a C string.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F may have.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':' || c == '@' ||
         c == ' ' || c == '+' || c == ',';
}

std::string PercentEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) && c != ' ') {
      out.push_back(ch);
    } else {
      // A ';' (0x3B) becomes "%3B", so it cannot be taken for the end of the attribute.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

// error must be empty on entry, because the duplicate check below reads any text in it as a
// failure. Attributes may come in any order, and those left out keep the defaults of KeyUri.
std::optional<KeyUri> ParseKeyUri(std::string_view text, std::string& error) {
  const std::string prefix = std::string(kUriScheme) + ":";
  if (text.size() < prefix.size()) {
    error = "not an skf: URI";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the input is lowered, so "SKF:" matches as long as kUriScheme itself is lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      error = "not an skf: URI";
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(prefix.size());
  KeyUri uri;
  bool seen_key = false, seen_app = false, seen_container = false, seen_use = false, seen_pin = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;  // "skf:;key=a" and a trailing ';' are harmless
    // The first '=' separates name and value: "key=a=b" gives the value "a=b".
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      error = "attribute without a value: " + std::string(item);
      return std::nullopt;
    }
    const std::string_view name = item.substr(0, eq);
    std::string value;
    if (!PercentDecode(item.substr(eq + 1), value)) {
      error = "bad percent-encoding in the value of " + std::string(name);
      return std::nullopt;
    }
    // Marks an attribute as seen and fails on its second appearance, so "app=A;app=B" is an error
    // rather than a silent choice of one.
    auto once = [&](bool& seen) {
      if (seen) error = "attribute given twice: " + std::string(name);
      seen = true;
      return error.empty();
    };
    if (name == "key") {
      if (!once(seen_key)) return std::nullopt;
      uri.key = value;
    } else if (name == "app") {
      if (!once(seen_app)) return std::nullopt;
      uri.app = value;
    } else if (name == "container") {
      if (!once(seen_container)) return std::nullopt;
      uri.container = value;
    } else if (name == "use") {
      if (!once(seen_use)) return std::nullopt;
      if (value == "sign") {
        uri.use = KeyUse::kSign;
      } else if (value == "exchange") {
        uri.use = KeyUse::kExchange;
      } else {
        error = "use must be sign or exchange";
        return std::nullopt;
      }
    } else if (name == "pin-source") {
      if (!once(seen_pin)) return std::nullopt;
      constexpr std::string_view kFile = "file:";
      // The size test refuses a bare "file:" with no path behind it.
      if (value.compare(0, kFile.size(), kFile) != 0 || value.size() == kFile.size()) {
        error = "pin-source must be file:PATH";
        return std::nullopt;
      }
      uri.pin_file = value.substr(kFile.size());
    } else if (name == "pin-value" || name == "pin") {
      // Gets its own message instead of "unknown attribute", to point the user to the accepted
      // sources; the value itself is not echoed.
      error = "a PIN is never given in the URI: use pin-source=file:PATH, QVSKF_PIN or the passphrase prompt";
      return std::nullopt;
    } else {
      error = "unknown attribute: " + std::string(name);
      return std::nullopt;
    }
    // An empty name already means "left out" to the loader, which would then pick the only one
    // there is, so an explicit empty value is refused.
    if ((name == "app" || name == "container") && value.empty()) {
      error = std::string(name) + " is empty";
      return std::nullopt;
    }
  }
  return uri;
}

// Empty fields are left out and use is always written. The PIN file is not included, so its path
// does not show up in descriptions or error messages.
std::string FormatKeyUri(const KeyUri& uri) {
  std::string out = std::string(kUriScheme) + ":";
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (out.back() != ':') out.push_back(';');
    out += name;
    out.push_back('=');
    out += PercentEncode(value);
  };
  add("key", uri.key);
  add("app", uri.app);
  add("container", uri.container);
  add("use", uri.use == KeyUse::kSign ? "sign" : "exchange");
  return out;
}

}  // namespace qvskf_provider
