// json_value.h - a small strict JSON parser for checking what `skftool --json` prints: one
// document, nothing after it, strings with their escapes resolved.
#ifndef SKFTOOL_E2E_JSON_VALUE_H
#define SKFTOOL_E2E_JSON_VALUE_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skftool_e2e {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value (UTF-8)
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member `key` of an object; a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](std::size_t index) const;
};

// The document, or nothing (with the reason in *error) when the text is not exactly one JSON
// value, blanks around it allowed.
std::optional<JsonValue> ParseJson(const std::string& text, std::string* error);

}  // namespace skftool_e2e

#endif  // SKFTOOL_E2E_JSON_VALUE_H
