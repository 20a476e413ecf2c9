// json.h - the one JSON document a command prints with --json: objects and arrays built as text.
#ifndef SKFTOOL_JSON_H
#define SKFTOOL_JSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skftool {

// A JSON string literal, quotes included. The text is taken as UTF-8; what is not valid UTF-8
// has already been escaped by Printable().
std::string JsonString(std::string_view text);

// An object, its members in the order added. Values are rendered JSON text.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);  // a string
  JsonObject& Number(std::string_view key, std::uint64_t value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Raw(std::string_view key, std::string_view json);  // an object or array already rendered
  std::string Text() const;

 private:
  std::vector<std::string> members_;
};

// An array of rendered values.
std::string JsonArray(const std::vector<std::string>& values);
// An array of strings.
std::string JsonStrings(const std::vector<std::string>& values);

}  // namespace skftool

#endif  // SKFTOOL_JSON_H
