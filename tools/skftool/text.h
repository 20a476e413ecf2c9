// text.h - small helpers for what the tool prints and parses.
#ifndef SKFTOOL_TEXT_H
#define SKFTOOL_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

#include "tool.h"

namespace skftool {

// A fixed-size character field of a structure (not always terminated), with every character
// that is not printable ASCII shown as '?', so that a key cannot send escapes to the terminal.
std::string FieldText(const char* field, std::size_t size);
// The same for a name the key lists.
std::string Printable(const std::string& text);

// Names in the list format of the enumerate exports: each name and a zero byte, then a zero byte.
std::vector<std::string> SplitNameList(const std::vector<char>& list, std::size_t length);

// Access rights: "anyone", "never", "admin", "user", "either" or a number (0x.. accepted).
ULONG ParseRights(const std::string& text);
std::string RightsName(ULONG rights);

}  // namespace skftool

#endif  // SKFTOOL_TEXT_H
