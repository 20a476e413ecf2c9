// provider.h - the provider's context (one per OSSL_LIB_CTX that loads it) and its errors.
#ifndef QVSKF_PROVIDER_PROVIDER_H
#define QVSKF_PROVIDER_PROVIDER_H

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/types.h>

namespace qvskf_provider {

inline constexpr char kProviderName[] = "qvskf";
inline constexpr char kProperties[] = "provider=qvskf";

// Reason codes of the provider's errors (the texts are in provider.cpp).
enum Reason : int {
  kReasonBadUri = 1,
  kReasonKeyNotFound,
  kReasonLibrary,
  kReasonWrongPin,
  kReasonPinLocked,
  kReasonNoPin,
  kReasonNotExportable,
  kReasonBadInput,
  kReasonWrongKeyUse,
  kReasonNoDefaultProvider,
  kReasonNotLoggedIn,
  kReasonConsoleOnStdout,
};

struct ProviderContext {
  const OSSL_CORE_HANDLE* handle = nullptr;
  // A child of the loading library context: SM3, and public-key operations, come from the
  // providers loaded beside this one (the default provider).
  OSSL_LIB_CTX* libctx = nullptr;
};

// Puts an error on OpenSSL's error queue for this provider, with a printf-style detail.
void RaiseError(const ProviderContext* ctx, int reason, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_PROVIDER_H
