// sm2.h - the SM2 encodings and hashes the provider computes on the host: Z and e of a signer,
// DER signatures (as OpenSSL writes them) and OpenSSL's DER SM2 ciphertexts.
#ifndef QVSKF_PROVIDER_SM2_H
#define QVSKF_PROVIDER_SM2_H

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

#include "skf.h"

namespace qvskf_provider {

inline constexpr char kDefaultSignerId[] = "1234567812345678";
inline constexpr std::size_t kDigestLength = 32;

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), fed into `md` (an SM3 context just
// initialised) so that e = SM3(Z || M) follows from the message updates.
bool FeedZ(EVP_MD_CTX* md, const EVP_MD* sm3, std::span<const std::uint8_t> id, const std::uint8_t point[65]);

// ECDSA-Sig-Value DER of the blob's r and s; empty on failure.
std::vector<std::uint8_t> EncodeSignature(const ECCSIGNATUREBLOB& blob);

// OpenSSL's SM2 ciphertext SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING (32),
// ciphertext OCTET STRING } as an ECCCIPHERBLOB with its cipher bytes (a byte buffer of
// sizeof(ECCCIPHERBLOB) - 1 + the cipher length). Empty when the input is not that, whole.
std::vector<std::uint8_t> DecodeCiphertext(std::span<const std::uint8_t> der);

// The DER AlgorithmIdentifier of SM2-with-SM3 (no parameters), as X.509 and PKCS#10 carry it.
std::span<const std::uint8_t> Sm2WithSm3AlgorithmId();

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_SM2_H
