// result_codes.h - the token library's result codes by name, for error messages.
#ifndef QVSKF_PROVIDER_RESULT_CODES_H
#define QVSKF_PROVIDER_RESULT_CODES_H

#include <string>

#include "skf.h"

namespace qvskf_provider {

// "SAR_PIN_INCORRECT (0x0A000024)", "card status 6982 (0x00006982)", "0x0C008F0A".
std::string DescribeCode(ULONG code);

// Whether the code says the connection to the key is gone (the key was pulled out, the library
// shut the connection after a failed request, or another caller in the process disconnected it).
bool IsConnectionLost(ULONG code);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_RESULT_CODES_H
