// e2e_ecc_fixture.h - a virtual key with the user PIN verified and a fresh container, and the
// conversions between the library's GM/T 0016 blobs and the OpenSSL reference's raw values.
#ifndef VKEY_E2E_ECC_FIXTURE_H
#define VKEY_E2E_ECC_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../vkey/openssl_reference.h"
#include "support/e2e_fixture.h"

namespace e2e {

namespace ref = vkey::reference;
using ref::Bytes32;

// Values sit in the last 32 bytes of the blobs' 64-byte fields.
inline constexpr std::size_t kHighHalf = 32;

inline ECCPUBLICKEYBLOB PublicBlob(const Bytes32& x, const Bytes32& y) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  std::copy(x.begin(), x.end(), blob.XCoordinate + kHighHalf);
  std::copy(y.begin(), y.end(), blob.YCoordinate + kHighHalf);
  return blob;
}

inline ECCPRIVATEKEYBLOB PrivateBlob(const Bytes32& d) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = 256;
  std::copy(d.begin(), d.end(), blob.PrivateKey + kHighHalf);
  return blob;
}

inline Bytes32 High(const BYTE* field) {
  Bytes32 out{};
  std::copy(field + kHighHalf, field + 2 * kHighHalf, out.begin());
  return out;
}

inline Bytes32 BlobX(const ECCPUBLICKEYBLOB& blob) { return High(blob.XCoordinate); }
inline Bytes32 BlobY(const ECCPUBLICKEYBLOB& blob) { return High(blob.YCoordinate); }

inline ref::Signature SignatureOf(const ECCSIGNATUREBLOB& blob) { return {High(blob.r), High(blob.s)}; }

// An ECCCIPHERBLOB with room for its cipher bytes (the struct itself holds one).
class CipherBlob {
 public:
  explicit CipherBlob(std::size_t cipher_room) : bytes_(sizeof(ECCCIPHERBLOB) + cipher_room, 0) {}
  explicit CipherBlob(const ref::Ciphertext& c) : CipherBlob(c.cipher.size()) {
    std::copy(c.x.begin(), c.x.end(), get()->XCoordinate + kHighHalf);
    std::copy(c.y.begin(), c.y.end(), get()->YCoordinate + kHighHalf);
    std::copy(c.hash.begin(), c.hash.end(), get()->HASH);
    get()->CipherLen = static_cast<ULONG>(c.cipher.size());
    std::memcpy(get()->Cipher, c.cipher.data(), c.cipher.size());
  }
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes_.data()); }
  ref::Ciphertext Reference() {
    ref::Ciphertext c;
    c.x = High(get()->XCoordinate);
    c.y = High(get()->YCoordinate);
    std::copy(get()->HASH, get()->HASH + 32, c.hash.begin());
    c.cipher.assign(get()->Cipher, get()->Cipher + get()->CipherLen);
    return c;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// An ENVELOPEDKEYBLOB for an exchange pair, made with OpenSSL: a random SM4 key encrypted under
// the container's signing public key, the private key encrypted under that key in ECB.
class Envelope {
 public:
  Envelope(const ref::KeyPair& exchange, const ECCPUBLICKEYBLOB& signing_public)
      : bytes_(sizeof(ENVELOPEDKEYBLOB) + 16, 0) {
    const std::vector<std::uint8_t> wrap_key = ref::RandomBytes(16);
    const std::span<const std::uint8_t, 16> k(wrap_key.data(), 16);
    const std::vector<std::uint8_t> encrypted = ref::Sm4(true, false, false, k, k, exchange.d);
    ENVELOPEDKEYBLOB* blob = get();
    blob->Version = 1;
    blob->ulSymmAlgID = SGD_SM4_ECB;
    blob->ulBits = 256;
    std::copy(encrypted.begin(), encrypted.end(), blob->cbEncryptedPriKey + kHighHalf);
    blob->PubKey = PublicBlob(exchange.x, exchange.y);
    CipherBlob wrapped(ref::Encrypt(BlobX(signing_public), BlobY(signing_public), wrap_key));
    std::memcpy(&blob->ECCCipherBlob, wrapped.get(), sizeof(ECCCIPHERBLOB) + 16 - 1);
  }
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes_.data()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A key with the default application open, the user PIN verified and a new container.
class ContainerKey {
 public:
  ContainerKey() = default;
  // Returns false (with a failure recorded) when a step fails.
  bool Set(DEVHANDLE device, HAPPLICATION app, const std::string& container_name) {
    device_ = device;
    std::string pin = kDefaultUserPin;
    ULONG retries = 0;
    EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, pin.data(), &retries), SAR_OK);
    std::string name = container_name;
    EXPECT_EQ(CALL(SKF_CreateContainer)(app, name.data(), &container_), SAR_OK);
    return container_ != nullptr;
  }
  // The container's signing pair, generated on the card.
  ECCPUBLICKEYBLOB GenerateSigningPair() {
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(CALL(SKF_GenECCKeyPair)(container_, SGD_SM2_1, &blob), SAR_OK);
    return blob;
  }
  // A new exchange pair, made by OpenSSL and imported enveloped.
  ref::KeyPair ImportExchangePair(const ECCPUBLICKEYBLOB& signing_public) {
    const ref::KeyPair exchange = ref::GenerateKeyPair();
    Envelope envelope(exchange, signing_public);
    EXPECT_EQ(CALL(SKF_ImportECCKeyPair)(container_, envelope.get()), SAR_OK);
    return exchange;
  }
  DEVHANDLE device() const { return device_; }
  HCONTAINER container() const { return container_; }

 private:
  DEVHANDLE device_ = nullptr;
  HCONTAINER container_ = nullptr;
};

}  // namespace e2e

#endif  // VKEY_E2E_ECC_FIXTURE_H
