// signature.h - SM2 signatures made on the token.
#ifndef QVSKF_PROVIDER_SIGNATURE_H
#define QVSKF_PROVIDER_SIGNATURE_H

#include <openssl/core.h>

namespace qvskf_provider {

extern const OSSL_DISPATCH kSignatureFunctions[];

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_SIGNATURE_H
