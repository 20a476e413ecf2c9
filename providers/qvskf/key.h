// key.h - the key objects of the key manager: an SM2 public key, and for keys loaded from a
// token the container key it stands for. The private key stays on the token: a key object only
// names it (key, application, container, use).
#ifndef QVSKF_PROVIDER_KEY_H
#define QVSKF_PROVIDER_KEY_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "provider.h"
#include "session.h"
#include "uri.h"

namespace qvskf_provider {

inline constexpr std::size_t kPointLength = 65;  // 04 || X || Y
inline constexpr int kKeyBits = 256;
inline constexpr int kSecurityBits = 128;
inline constexpr int kMaxSignatureSize = 72;  // DER SEQUENCE of two INTEGERs of up to 33 bytes
inline constexpr char kGroupName[] = "SM2";
inline constexpr char kDefaultDigest[] = "SM3";
// The property query of the software operations on a public key: another provider's (the
// default one's), never this one again.
inline constexpr char kOtherProviders[] = "provider!=qvskf";

struct TokenKey {
  ProviderContext* provider = nullptr;
  bool has_public = false;
  std::uint8_t point[kPointLength] = {};
  // Set for a key on a token; null for a public key imported from elsewhere.
  std::shared_ptr<KeySession> session;
  std::string app;
  std::string container;
  KeyUse use = KeyUse::kSign;
  std::string description;  // the key's URI, for messages

  bool has_private() const { return session != nullptr; }
};

// The public key as an EVP_PKEY of the provider's library context (the default provider's SM2),
// for what needs no token: verification and encryption. Null on failure.
EVP_PKEY* PublicPkey(const TokenKey& key);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_KEY_H
