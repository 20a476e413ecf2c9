// text.cpp - printable fields, name lists, rights.
#include "text.h"

#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace skftool {
namespace {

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

char PrintableChar(char c) { return (c >= 0x20 && c < 0x7F) ? c : '?'; }

}  // namespace

std::string FieldText(const char* field, std::size_t size) {
  const std::size_t length = strnlen(field, size);
  std::string text(field, length);
  for (char& c : text) c = PrintableChar(c);
  return text;
}

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = PrintableChar(c);
  return out;
}

std::vector<std::string> SplitNameList(const std::vector<char>& list, std::size_t length) {
  std::vector<std::string> names;
  length = std::min(length, list.size());
  for (std::size_t at = 0; at < length && list[at] != '\0';) {
    const std::size_t n = strnlen(list.data() + at, length - at);
    names.emplace_back(list.data() + at, n);
    at += n + 1;
  }
  return names;
}

ULONG ParseRights(const std::string& text) {
  for (const NamedRights& r : kRights) {
    if (text == r.name) return r.rights;
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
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
