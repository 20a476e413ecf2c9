// result_codes.h - the library's result codes by name, for messages.
#ifndef SKFTOOL_RESULT_CODES_H
#define SKFTOOL_RESULT_CODES_H

#include <string>

#include "skf.h"

namespace skftool {

// "SAR_PIN_INCORRECT (0x0A000024)"; a card status word the library passed through is
// "card status 6A80 (0x00006A80)"; anything else "code 0x........".
// A card status word the library passed through adds its meaning in words: "card status 6A82
// (0x00006A82), no such file"; 63Cx reads "wrong PIN, x tries left".
std::string DescribeCode(ULONG code);

// What the user can do about a code, where there is something to say ("" otherwise).
std::string HintFor(ULONG code);

}  // namespace skftool

#endif  // SKFTOOL_RESULT_CODES_H
