// asym_cipher.h - SM2 decryption on the token with a container's exchange key.
#ifndef QVSKF_PROVIDER_ASYM_CIPHER_H
#define QVSKF_PROVIDER_ASYM_CIPHER_H

#include <openssl/core.h>

namespace qvskf_provider {

extern const OSSL_DISPATCH kAsymCipherFunctions[];

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_ASYM_CIPHER_H
