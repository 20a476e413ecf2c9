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
  // Set for a key that is not on a token: one this key manager made or took in, held as the
  // other provider's SM2 key, which does every operation on it (software_key.h).
  std::shared_ptr<EVP_PKEY> software;

  // Whether the key names a token's private key.
  bool has_private() const { return session != nullptr; }
  bool is_software() const { return software != nullptr; }
};

// Any point encoding OpenSSL writes, as the uncompressed point on the SM2 curve; false when it is
// not a point of the curve.
bool NormalisePoint(const unsigned char* in, size_t length, std::uint8_t out[kPointLength]);

// The public key as an EVP_PKEY of the provider's library context (the default provider's SM2),
// for what needs no token: verification and encryption; for a software key, that key itself.
// Null on failure.
EVP_PKEY* PublicPkey(const TokenKey& key);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_KEY_H
