// json.cpp - rendering JSON text.
#include "json.h"

#include <cstdio>

namespace skftool {

// Builds JSON directly as text, with no tree behind it. Add, Number and Bool render their value
// and pass it to Raw, which stores one finished member; Text joins the members in the order added.
// Only keys and strings are escaped, so what goes into Raw or JsonArray must already be valid
// JSON.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20;
    // unsigned, they are copied unchanged and UTF-8 stays whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) { return Raw(key, JsonString(text)); }

JsonObject& JsonObject::Number(std::string_view key, std::uint64_t value) { return Raw(key, std::to_string(value)); }

JsonObject& JsonObject::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  members_.push_back(JsonString(key) + ": " + std::string(json));
  return *this;
}

std::string JsonObject::Text() const {
  std::string out = "{";
  for (std::size_t i = 0; i < members_.size(); ++i) out += (i == 0 ? "" : ", ") + members_[i];
  return out + "}";
}

std::string JsonArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ", ") + values[i];
  return out + "]";
}

std::string JsonStrings(const std::vector<std::string>& values) {
  std::vector<std::string> quoted;
  quoted.reserve(values.size());
  for (const std::string& v : values) quoted.push_back(JsonString(v));
  return JsonArray(quoted);
}

}  // namespace skftool
