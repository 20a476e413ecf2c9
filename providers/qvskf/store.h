// store.h - the OSSL_STORE loader of skf: URIs.
#ifndef QVSKF_PROVIDER_STORE_H
#define QVSKF_PROVIDER_STORE_H

#include <openssl/core.h>

namespace qvskf_provider {

extern const OSSL_DISPATCH kStoreFunctions[];

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_STORE_H
