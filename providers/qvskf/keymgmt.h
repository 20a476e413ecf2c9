// keymgmt.h - the SM2 key manager and the hand-over of token keys from the store to it.
#ifndef QVSKF_PROVIDER_KEYMGMT_H
#define QVSKF_PROVIDER_KEYMGMT_H

#include <openssl/core.h>

#include "key.h"

namespace qvskf_provider {

extern const OSSL_DISPATCH kKeymgmtFunctions[];

// A reference the store hands to OpenSSL for the key manager's load: valid while registered.
void RegisterReference(const TokenKey* key);
void UnregisterReference(const TokenKey* key);
bool IsReferenceRegistered(const TokenKey* key);

// Writes the public part (group and point) through `callback`, as OpenSSL's SM2 takes it.
int ExportPublic(const TokenKey& key, OSSL_CALLBACK* callback, void* callback_arg);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_KEYMGMT_H
