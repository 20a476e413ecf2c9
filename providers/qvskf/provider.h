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
  kReasonAmbiguous,
};

struct ProviderContext {
  const OSSL_CORE_HANDLE* handle = nullptr;
  // A child of the loading library context: SM3, and public-key operations, come from the
  // providers loaded beside this one (the default provider).
  OSSL_LIB_CTX* libctx = nullptr;
};

// Puts an error on OpenSSL's error queue for this provider, with a printf-style detail, naming the
// function and the source file and line (RaiseError does).
void RaiseErrorAt(const ProviderContext* ctx, const char* file, int line, const char* function, int reason,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
#define RaiseError(ctx, ...) ::qvskf_provider::RaiseErrorAt((ctx), __FILE__, __LINE__, __func__, __VA_ARGS__)

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_PROVIDER_H
