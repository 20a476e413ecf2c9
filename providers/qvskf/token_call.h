// token_call.h - one operation on a token key, with its failure put on OpenSSL's error queue.
#ifndef QVSKF_PROVIDER_TOKEN_CALL_H
#define QVSKF_PROVIDER_TOKEN_CALL_H

#include "key.h"

namespace qvskf_provider {

// Runs `operation` on the key's container with the user PIN verified; false (with an error
// naming `what`, the library's code and, for a refused PIN, the tries left) on failure.
bool RunOnToken(const TokenKey& key, const char* what, const KeySession::Operation& operation);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_TOKEN_CALL_H
