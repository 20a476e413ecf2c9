// ecc_common.h - what the SM2 command handlers share: the fields of points, scalars and
// ciphertexts in command data and answers, and the container key pairs in the card image.
#ifndef VKEY_CARD_ECC_COMMON_H
#define VKEY_CARD_ECC_COMMON_H

#include <cstdint>
#include <vector>

#include "card/byte_reader.h"
#include "card/card_state.h"
#include "card/sm_crypto.h"
#include "store/store.h"

namespace vkey::card {

// The bit length that heads every public and private key in commands: 256, as 00 00 01 00.
inline constexpr std::uint32_t kSm2KeyBits = 256;
// The card's SM2 selectors (P1 of export public key and of private-key decrypt): 00 names the
// container's signing key pair, 01 its exchange key pair.
inline constexpr std::uint8_t kSelectSigningKey = 0x00;
inline constexpr std::uint8_t kSelectExchangeKey = 0x01;

[[nodiscard]] bool ReadScalar(ByteReader& reader, sm::Scalar& out);

// A bit length (4 bytes) and the 32-byte X and Y: 6700 when the data ends early, 6A80 for a bit
// length other than 256 or a point that is not on the curve.
std::uint16_t ReadPublicKey(ByteReader& reader, sm::Sm2PublicKey& key);
// A bit length and a 32-byte private key: 6700 short, 6A80 for another bit length or a scalar
// outside [1, n-2].
std::uint16_t ReadPrivateKey(ByteReader& reader, sm::Sm2PrivateKey& key);

void PutScalar(std::vector<std::uint8_t>& out, const sm::Scalar& value);
// X then Y.
void PutPoint(std::vector<std::uint8_t>& out, const sm::Sm2PublicKey& key);
// The four bytes that head the card's public keys and ciphertexts in answers: the bit length.
void PutKeyBits(std::vector<std::uint8_t>& out);
// C1 X, C1 Y, C3, the 4-byte length of C2, and C2.
void PutCiphertext(std::vector<std::uint8_t>& out, const sm::Sm2Ciphertext& ciphertext);

// The container's key pair of that usage: 6A88 when it has none, 6581 when the image cannot be
// read or holds a malformed pair.
std::uint16_t LoadContainerKeyPair(CardState& state, std::uint16_t container_id, store::KeyUsage usage,
                                   sm::Sm2KeyPair& pair);
// The key object of the container's key pair of that usage, kept in the card's RAM for the
// connection (dropped on reset). The pair is read from the image on every use and compared with
// the one the object was made from, so a pair generated or imported anew, or a container deleted
// and made again under the same ID, never meets an old object. Status words as
// LoadContainerKeyPair; 6581 also when OpenSSL cannot take the pair.
std::uint16_t ContainerKeyObject(CardState& state, std::uint16_t container_id, store::KeyUsage usage,
                                 sm::Sm2PrivateKeyObject*& key);
// The key object of a public key a command carries, kept for the last few keys the card was given
// (a host verifies many signatures of one signer); null when the point is not on the curve or
// OpenSSL fails.
sm::Sm2PublicKeyObject* PublicKeyObject(CardState& state, const sm::Sm2PublicKey& key);

// Stores the pair in one committed transaction: 6581 when it cannot be made durable.
std::uint16_t SaveContainerKeyPair(CardState& state, std::uint16_t container_id, store::KeyUsage usage,
                                   const sm::Sm2KeyPair& pair);

}  // namespace vkey::card

#endif  // VKEY_CARD_ECC_COMMON_H
