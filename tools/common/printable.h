// printable.h - outside text (from a key, a URI, a file name) as a program shows it: UTF-8 kept,
// every byte that is not part of a printable UTF-8 character (controls, escapes, invalid UTF-8)
// written as \xHH, so that the text can neither send escapes to a terminal nor forge lines of
// output. Shared by the tools that show such text (skftool, the OpenSSL provider's errors).
#ifndef QVSKF_TOOLS_PRINTABLE_H
#define QVSKF_TOOLS_PRINTABLE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tool_text {

// The text with each byte outside a printable UTF-8 character as \xHH.
std::string Printable(std::string_view text);

// The length of the valid UTF-8 sequence at text[at] of a printable character (no C0 or C1
// control, no DEL, no surrogate, no overlong form), or 0.
std::size_t PrintableSequence(std::string_view text, std::size_t at);

}  // namespace tool_text

#endif  // QVSKF_TOOLS_PRINTABLE_H
