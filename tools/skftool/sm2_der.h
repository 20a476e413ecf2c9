// sm2_der.h - the encodings the tool reads and writes for SM2 values: public keys as
// SubjectPublicKeyInfo (PEM or DER), signatures as DER ECDSA-Sig-Value, ciphertexts as the DER
// SEQUENCE {x, y, hash, ciphertext} or raw C1C3C2, certificates as DER or PEM.
#ifndef SKFTOOL_SM2_DER_H
#define SKFTOOL_SM2_DER_H

#include <cstdint>
#include <span>
#include <string>

#include "tool.h"

namespace skftool {

enum class Form { kPem, kDer };

// The public key as SubjectPublicKeyInfo with the SM2 curve.
Bytes EncodePublicKey(const ECCPUBLICKEYBLOB& blob, Form form);
// A SubjectPublicKeyInfo or an X.509 certificate, PEM or DER, with an SM2 public key.
ECCPUBLICKEYBLOB DecodePublicKey(std::span<const std::uint8_t> input);

// An SM2 private key as the host holds it for a moment: the 32-byte scalar (wiped when dropped)
// and its public key.
struct Sm2PrivateKey {
  std::uint8_t d[32] = {};
  ECCPUBLICKEYBLOB public_key{};
  Sm2PrivateKey() = default;
  Sm2PrivateKey(const Sm2PrivateKey&) = delete;
  Sm2PrivateKey& operator=(const Sm2PrivateKey&) = delete;
  ~Sm2PrivateKey();
};
// A PEM private key (PKCS#8 or SEC1) on the SM2 curve.
void DecodePrivateKey(std::span<const std::uint8_t> input, Sm2PrivateKey& out);

// ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
Bytes EncodeSignature(const ECCSIGNATUREBLOB& blob);
ECCSIGNATUREBLOB DecodeSignature(std::span<const std::uint8_t> der);

// An ECCCIPHERBLOB with room for its cipher bytes.
class CipherBlob {
 public:
  explicit CipherBlob(std::size_t cipher_length);
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes_.data()); }
  const ECCCIPHERBLOB* get() const { return reinterpret_cast<const ECCCIPHERBLOB*>(bytes_.data()); }

 private:
  Bytes bytes_;
};

enum class CipherForm { kDer, kRaw };
Bytes EncodeCiphertext(const ECCCIPHERBLOB& blob, CipherForm form);
// Either form (a raw ciphertext starts with 04, a DER one with 30).
CipherBlob DecodeCiphertext(std::span<const std::uint8_t> input);

// A certificate given as PEM or DER, checked to parse, as DER.
Bytes CertificateDer(std::span<const std::uint8_t> input);
Bytes EncodeCertificate(std::span<const std::uint8_t> der, Form form);

}  // namespace skftool

#endif  // SKFTOOL_SM2_DER_H
