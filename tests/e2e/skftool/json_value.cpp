// json_value.cpp - a recursive-descent JSON parser (RFC 8259), strict.
#include "json_value.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace skftool_e2e {
namespace {

// Turns a text into a tree of JsonValue by recursive descent, with one cursor, at_, that all
// methods share and move forward. Document starts at the outermost value, and Value picks a branch
// by the first character, calling itself for members and items. A method that fails records a
// reason through Fail and returns false, which its callers pass up until Document adds the offset.
// Lookups on the finished tree never fail: a missing member or item yields a shared null value.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Writes *error only on failure, so error must not be null. For "1 2" the value ends after the
  // 1, the blank is skipped, and the message names offset 2.
  std::optional<JsonValue> Document(std::string* error) {
    JsonValue value;
    Blanks();
    if (!Value(value, 0)) {
      *error = error_ + " at offset " + std::to_string(at_);
      return std::nullopt;
    }
    Blanks();
    if (at_ != text_.size()) {
      *error = "text after the document at offset " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  // Returns false so that a caller can record the reason and leave in one statement.
  bool Fail(const char* why) {
    error_ = why;
    return false;
  }
  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // The cursor moves only on a full match. Text that ends early, such as "tru", compares unequal;
  // in "truex" the word matches and the x is left for the caller to refuse.
  bool Literal(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return Fail("unknown literal");
    at_ += w.size();
    return true;
  }
  // The length is chosen by the size of the code point, and each following byte carries six bits.
  // U+00E9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  static void AppendUtf8(std::string& out, unsigned point) {
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | point >> 6);
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | point >> 18);
      out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  // Expects the cursor just past the "u" and takes exactly four digits of either case, highest
  // first.
  bool Hex4(unsigned& value) {
    if (at_ + 4 > text_.size()) return Fail("short \\u escape");
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return Fail("bad \\u escape");
    }
    return true;
  }
  // Entered with the cursor on the opening quote and left just past the closing one. Bytes that
  // are not escapes are appended as they stand.
  bool String(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character has nothing to escape, so it ends as an unterminated
      // string.
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned point = 0;
          if (!Hex4(point)) return false;
          if (point >= 0xD800 && point < 0xDC00) {
            unsigned low = 0;
            if (text_.compare(at_, 2, "\\u") != 0) return Fail("lone surrogate");
            at_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return Fail("bad surrogate pair");
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, point);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }
  bool Number(JsonValue& value) {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    // Value sends here whatever starts no other kind, so a stray letter is also reported as a bad
    // number.
    if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) return Fail("bad number");
    // Refuses "01" but lets "0" and "0.5" through, since there no digit follows the zero.
    if (text_[at_] == '0' && at_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_ + 1]))) {
      return Fail("leading zero");
    }
    while (at_ < text_.size() && std::strchr("0123456789.eE+-", text_[at_]) != nullptr) ++at_;
    value.kind = JsonValue::Kind::kNumber;
    value.number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    return true;
  }
  // Expects a freshly made value, because the false and null branches rely on its defaults, and a
  // cursor already past any blanks.
  bool Value(JsonValue& value, int depth) {
    // Bounds the recursion, so deeply nested input ends in an error instead of using up the stack.
    // The outermost value has depth 0, and depth 64 is still accepted.
    if (depth > 64) return Fail("nested too deep");
    if (at_ >= text_.size()) return Fail("value expected");
    const char c = text_[at_];
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return String(value.text);
    }
    if (c == '{') {
      value.kind = JsonValue::Kind::kObject;
      ++at_;
      Blanks();
      // The empty object is settled before the loop. Inside it a name must follow each comma, so
      // {"a":1,} is refused.
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        Blanks();
        if (at_ >= text_.size() || text_[at_] != '"') return Fail("member name expected");
        std::string key;
        if (!String(key)) return false;
        Blanks();
        if (at_ >= text_.size() || text_[at_] != ':') return Fail("':' expected");
        ++at_;
        Blanks();
        JsonValue member;
        if (!Value(member, depth + 1)) return false;
        // emplace leaves an existing entry alone and reports false, which turns a repeated name
        // into an error.
        if (!value.members.emplace(key, std::move(member)).second) return Fail("duplicate member");
        Blanks();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
        return Fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      value.kind = JsonValue::Kind::kArray;
      ++at_;
      Blanks();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        Blanks();
        JsonValue item;
        if (!Value(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
        Blanks();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
        return Fail("',' or ']' expected");
      }
    }
    // The comma operators set the fields first; the result returned is that of Literal.
    if (c == 't') return value.kind = JsonValue::Kind::kBool, value.boolean = true, Literal("true");
    if (c == 'f') return value.kind = JsonValue::Kind::kBool, Literal("false");
    if (c == 'n') return Literal("null");
    return Number(value);
  }

  // A reference, not a copy: the text must outlive the parser.
  const std::string& text_;
  std::size_t at_ = 0;
  std::string error_;
};

// Handed out by reference for failed lookups, so a chain such as v["a"]["b"][0] can run through
// missing parts. A caller cannot tell a missing member from an explicit null.
const JsonValue kNull{};

}  // namespace

// Uses find because the map's own operator[] would insert the key and cannot be called on a const
// object.
const JsonValue& JsonValue::operator[](const std::string& key) const {
  const auto it = members.find(key);
  return it == members.end() ? kNull : it->second;
}

const JsonValue& JsonValue::operator[](std::size_t index) const { return index < items.size() ? items[index] : kNull; }

std::optional<JsonValue> ParseJson(const std::string& text, std::string* error) { return Parser(text).Document(error); }

}  // namespace skftool_e2e
