// text.h - small helpers for what the tool prints and parses.
#ifndef SKFTOOL_TEXT_H
#define SKFTOOL_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "printable.h"
#include "tool.h"

namespace skftool {

// Text from a key as it is shown: UTF-8 kept, every byte that is not part of a printable UTF-8
// character (controls, escapes, invalid UTF-8) shown as \xHH, so that a key cannot send escapes to
// the terminal and a label that is not UTF-8 is still shown in full.
using tool_text::Printable;
// The same for a fixed-size character field of a structure (not always terminated).
std::string FieldText(const char* field, std::size_t size);
// The columns a printable text takes on a terminal (one per character).
std::size_t DisplayWidth(std::string_view text);
// Whether the text is printable UTF-8 throughout.
bool IsUtf8(std::string_view text);

// Names in the list format of the enumerate exports: each name and a zero byte, then a zero byte.
std::vector<std::string> SplitNameList(const std::vector<char>& list, std::size_t length);

// Names a key listed, one a line, or with --json {"<what>": [names]}.
void PrintNames(const GlobalOptions& options, const char* what, const std::vector<std::string>& names);

// Access rights: "anyone", "never", "admin", "user", "either" or a number (0x.. accepted).
ULONG ParseRights(const std::string& text);
std::string RightsName(ULONG rights);

}  // namespace skftool

#endif  // SKFTOOL_TEXT_H
