// text.cpp - printable fields, name lists, rights.
#include "text.h"

#include "bytes_io.h"
#include "json.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace skftool {
namespace {

// Turns text from a key into something fit to print, splits name lists, and maps access rights to
// words and back. One UTF-8 scanner decides what counts as printable: the escaping and the yes/no
// check both step through text by the length it returns, and a zero marks a byte to escape or a
// text to reject. Fixed-size fields and printed names pass through the escaping. Parsing and
// naming rights share one table, so a word accepted as input is also the word shown.
struct NamedRights {
  const char* name;
  ULONG rights;
};
constexpr NamedRights kRights[] = {
    {"anyone", SECURE_ANYONE_ACCOUNT},
    {"never", SECURE_NEVER_ACCOUNT},
    {"admin", SECURE_ADM_ACCOUNT},
    {"user", SECURE_USER_ACCOUNT},
    {"either", SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT},
};

}  // namespace

std::string FieldText(const char* field, std::size_t size) {
  const std::size_t length = strnlen(field, size);
  return Printable(std::string(field, length));
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  // Continuation bytes (10xxxxxx) add nothing, so E4 B8 AD counts as one.
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
  return width;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = tool_text::PrintableSequence(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::vector<std::string> SplitNameList(const std::vector<char>& list, std::size_t length) {
  std::vector<std::string> names;
  length = std::min(length, list.size());
  // An empty name ends the list. For A 0 B C 0 0 the scan starts names at 0 and 2, then stops at
  // 5. A last name without its zero is still taken, bounded by length.
  for (std::size_t at = 0; at < length && list[at] != '\0';) {
    const std::size_t n = strnlen(list.data() + at, length - at);
    names.emplace_back(list.data() + at, n);
    at += n + 1;
  }
  return names;
}

void PrintNames(const GlobalOptions& options, const char* what, const std::vector<std::string>& names) {
  if (options.json) {
    std::vector<std::string> shown;
    for (const std::string& name : names) shown.push_back(Printable(name));
    Out() << JsonObject().Raw(what, JsonStrings(shown)).Text() << '\n';
    return;
  }
  for (const std::string& name : names) Out() << Printable(name) << '\n';
}

ULONG ParseRights(const std::string& text) {
  for (const NamedRights& r : kRights) {
    if (text == r.name) return r.rights;
  }
  char* end = nullptr;
  // Base 0 reads 0x10 as 16 and 010 as octal 8.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // Empty text needs its own test, since the end pointer then already rests on the terminator.
  if (text.empty() || *end != '\0' || value > 0xFFFFFFFFul) {
    UsageError("rights: anyone, never, admin, user, either or a number, not \"" + text + "\"");
  }
  return static_cast<ULONG>(value);
}

std::string RightsName(ULONG rights) {
  for (const NamedRights& r : kRights) {
    if (rights == r.rights) return r.name;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(rights));
  return hex;
}

}  // namespace skftool
