// software_key.h - SM2 keys that are not on a token. OpenSSL takes the key manager of a key made
// by name (genpkey -algorithm SM2, ecparam -genkey, req -newkey sm2, EVP_PKEY_fromdata) from the
// first provider loaded that has one, whatever the providers' properties: with this provider
// loaded first, every such key is this key manager's. So it takes them in and makes them as the
// providers loaded beside it do (the default provider's SM2), and holds each as an SM2 key of
// that provider, which does every operation on it: such a key behaves exactly as it would
// without this provider.
#ifndef QVSKF_PROVIDER_SOFTWARE_KEY_H
#define QVSKF_PROVIDER_SOFTWARE_KEY_H

#include <openssl/core.h>
#include <openssl/evp.h>

#include "key.h"

namespace qvskf_provider {

// The SM2 key of another provider made from `params` with the parts `selection` names (an
// import); null on failure.
EVP_PKEY* SoftwareKeyFromParams(const ProviderContext& provider, int selection, const OSSL_PARAM params[]);

// Makes `key` stand for `pkey` (taking the reference): its public point is read from it.
bool AdoptSoftwareKey(TokenKey& key, EVP_PKEY* pkey);

// Reads the public point of the key's software key again (after its parameters were set).
void RefreshSoftwarePoint(TokenKey& key);

// Whether the software key holds its private half.
bool SoftwareHasPrivate(const TokenKey& key);

// A new software key with the parts of `key`'s that `selection` names; null on failure.
EVP_PKEY* CopySoftwareKey(const TokenKey& key, int selection);

// The other provider's check of the parts `selection` names (OSSL_FUNC_keymgmt_validate).
int ValidateSoftwareKey(const TokenKey& key, int selection, int checktype);

// The parameter lists of the other provider's SM2 key manager; `fallback` when none is loaded.
enum class KeyParamList { kGettable, kSettable, kGenSettable };
const OSSL_PARAM* SoftwareParamList(const ProviderContext* provider, KeyParamList list, const OSSL_PARAM* fallback);

// Key generation (OSSL_FUNC_keymgmt_gen_*), by the other provider's SM2: the key made is a
// software key of this key manager.
void* GenInit(void* provctx, int selection, const OSSL_PARAM params[]);
int GenSetTemplate(void* genctx, void* templ);
int GenSetParams(void* genctx, const OSSL_PARAM params[]);
const OSSL_PARAM* GenSettableParams(void* genctx, void* provctx);
void* Gen(void* genctx, OSSL_CALLBACK* callback, void* callback_arg);
void GenCleanup(void* genctx);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_SOFTWARE_KEY_H
