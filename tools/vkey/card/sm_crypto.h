// sm_crypto.h - the virtual key's SM2, SM3 and SM4, over OpenSSL 3 libcrypto.
//
// Everything the card computes goes through here: SM2 key pairs, signatures of a 32-byte digest,
// encryption with the ciphertext as C1 (point), C3 (SM3 check value), C2 (masked data), the
// key exchange of two parties with static and temporary keys, SM3 with or without the Z value
// of a signer, and SM4 in ECB, CBC and CBC-MAC. Values travel as fixed-size big-endian byte
// arrays, as on the card's wire; nothing here knows about commands or status words.
//
// Every operation reports failure by returning false (a value out of range, a point off the
// curve, a ciphertext whose check value does not match, OpenSSL out of memory); no exception
// leaves this interface. Private keys and SM4 keys are wiped when their holders go away.
#ifndef VKEY_CARD_SM_CRYPTO_H
#define VKEY_CARD_SM_CRYPTO_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vkey::card::sm {

inline constexpr std::size_t kSm2ScalarSize = 32;   // a coordinate, a private key, r or s
inline constexpr std::size_t kSm2PointSize = 64;    // X then Y
inline constexpr std::size_t kSm2KeyBits = 256;
inline constexpr std::size_t kSm3DigestSize = 32;
inline constexpr std::size_t kSm4KeySize = 16;
inline constexpr std::size_t kSm4BlockSize = 16;
inline constexpr std::size_t kAgreedKeySize = 16;   // the session key a key exchange gives
// The longest signer ID whose bit length fits the two-byte ENTL field of the Z value.
inline constexpr std::size_t kSm2MaxIdSize = 0xFFFF / 8;
// The ID signers use when they name none (GB/T 32918's default).
inline constexpr std::array<std::uint8_t, 16> kSm2DefaultId = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                               '1', '2', '3', '4', '5', '6', '7', '8'};

using Scalar = std::array<std::uint8_t, kSm2ScalarSize>;
using Digest = std::array<std::uint8_t, kSm3DigestSize>;
using Sm4Block = std::array<std::uint8_t, kSm4BlockSize>;

// Wipes a buffer so that the compiler cannot drop the stores.
void Wipe(std::span<std::uint8_t> bytes);

// A 16-byte SM4 key; wiped on destruction.
struct Sm4Key {
  std::array<std::uint8_t, kSm4KeySize> bytes{};
  Sm4Key() = default;
  explicit Sm4Key(std::span<const std::uint8_t, kSm4KeySize> key);
  Sm4Key(const Sm4Key&) = default;
  Sm4Key& operator=(const Sm4Key&) = default;
  ~Sm4Key() { Wipe(bytes); }
};

// An SM2 private key (a scalar in [1, n-2]); wiped on destruction.
struct Sm2PrivateKey {
  Scalar d{};
  Sm2PrivateKey() = default;
  Sm2PrivateKey(const Sm2PrivateKey&) = default;
  Sm2PrivateKey& operator=(const Sm2PrivateKey&) = default;
  ~Sm2PrivateKey() { Wipe(d); }
};

struct Sm2PublicKey {
  Scalar x{};
  Scalar y{};
  bool operator==(const Sm2PublicKey&) const = default;
};

struct Sm2KeyPair {
  Sm2PrivateKey private_key;
  Sm2PublicKey public_key;
};

struct Sm2Signature {
  Scalar r{};
  Scalar s{};
};

// C1 (the sender's temporary point), C3 (SM3 over x2 || M || y2) and C2 (M masked by the KDF).
struct Sm2Ciphertext {
  Scalar c1_x{};
  Scalar c1_y{};
  Digest c3{};
  std::vector<std::uint8_t> c2;
};

// The same, as views into a received command.
struct Sm2CiphertextView {
  std::span<const std::uint8_t, kSm2ScalarSize> c1_x;
  std::span<const std::uint8_t, kSm2ScalarSize> c1_y;
  std::span<const std::uint8_t, kSm3DigestSize> c3;
  std::span<const std::uint8_t> c2;
};

// ---- Randomness ---------------------------------------------------------------------------------

[[nodiscard]] bool RandomBytes(std::span<std::uint8_t> out);

// ---- SM2 ----------------------------------------------------------------------------------------

[[nodiscard]] bool Sm2GenerateKeyPair(Sm2KeyPair& out);
// A private key the card accepts: 1 <= d <= n - 2.
[[nodiscard]] bool Sm2IsValidPrivateKey(const Scalar& d);
// A public key the card accepts: a point of the curve other than the point at infinity.
[[nodiscard]] bool Sm2IsValidPublicKey(const Sm2PublicKey& key);
// [d]G; false when d is not a valid private key.
[[nodiscard]] bool Sm2DerivePublicKey(const Scalar& d, Sm2PublicKey& out);
// True when the public key is [d]G.
[[nodiscard]] bool Sm2IsKeyPair(const Sm2KeyPair& pair);

// Signs a digest the caller has computed (e = the 32 bytes, no hashing here).
[[nodiscard]] bool Sm2SignDigest(const Sm2PrivateKey& key, std::span<const std::uint8_t, kSm3DigestSize> digest,
                                 Sm2Signature& out);
// True only for a valid signature of the digest under the key.
[[nodiscard]] bool Sm2VerifyDigest(const Sm2PublicKey& key, std::span<const std::uint8_t, kSm3DigestSize> digest,
                                   const Sm2Signature& signature);

// Encrypts 1 or more bytes; the C2 of the result is as long as the plaintext.
[[nodiscard]] bool Sm2Encrypt(const Sm2PublicKey& key, std::span<const std::uint8_t> plaintext,
                              Sm2Ciphertext& out);
// Decrypts; false for C1 off the curve, an empty C2 or a C3 that does not match.
[[nodiscard]] bool Sm2Decrypt(const Sm2PrivateKey& key, const Sm2CiphertextView& ciphertext,
                              std::vector<std::uint8_t>& plaintext);
[[nodiscard]] bool Sm2Decrypt(const Sm2PrivateKey& key, const Sm2Ciphertext& ciphertext,
                              std::vector<std::uint8_t>& plaintext);

// An SM2 key pair made ready once for the private-key operations: OpenSSL's key object is built
// from the private key and the public key kept with it (not derived again), and kept with its
// signing and decryption contexts for as long as the holder keeps this object. The pair is kept
// too (wiped on destruction), so that a holder can tell whether it still holds the pair it needs.
class Sm2PrivateKeyObject {
 public:
  Sm2PrivateKeyObject();
  ~Sm2PrivateKeyObject();
  Sm2PrivateKeyObject(Sm2PrivateKeyObject&&) noexcept;
  Sm2PrivateKeyObject& operator=(Sm2PrivateKeyObject&&) noexcept;
  Sm2PrivateKeyObject(const Sm2PrivateKeyObject&) = delete;
  Sm2PrivateKeyObject& operator=(const Sm2PrivateKeyObject&) = delete;

  // False for a private key out of range or a public key off the curve; the object is then empty.
  // The public key is taken as the pair's: the caller vouches that it is [d]G.
  [[nodiscard]] bool Load(const Sm2KeyPair& pair);
  // True when the object holds exactly this pair.
  [[nodiscard]] bool Holds(const Sm2KeyPair& pair) const;
  [[nodiscard]] bool Sign(std::span<const std::uint8_t, kSm3DigestSize> digest, Sm2Signature& out);
  [[nodiscard]] bool Decrypt(const Sm2CiphertextView& ciphertext, std::vector<std::uint8_t>& plaintext);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// A public key made ready once for verification and encryption.
class Sm2PublicKeyObject {
 public:
  Sm2PublicKeyObject();
  ~Sm2PublicKeyObject();
  Sm2PublicKeyObject(Sm2PublicKeyObject&&) noexcept;
  Sm2PublicKeyObject& operator=(Sm2PublicKeyObject&&) noexcept;
  Sm2PublicKeyObject(const Sm2PublicKeyObject&) = delete;
  Sm2PublicKeyObject& operator=(const Sm2PublicKeyObject&) = delete;

  // False for a point off the curve; the object is then empty.
  [[nodiscard]] bool Load(const Sm2PublicKey& key);
  [[nodiscard]] bool Holds(const Sm2PublicKey& key) const;
  [[nodiscard]] bool Verify(std::span<const std::uint8_t, kSm3DigestSize> digest, const Sm2Signature& signature);
  [[nodiscard]] bool Encrypt(std::span<const std::uint8_t> plaintext, Sm2Ciphertext& out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA); false for an ID over kSm2MaxIdSize.
[[nodiscard]] bool Sm2ComputeZ(const Sm2PublicKey& key, std::span<const std::uint8_t> id, Digest& out);

// One party's half of the key exchange. Each party has a static pair (the container's exchange
// key pair) and a temporary pair made for this exchange; it knows the other party's static and
// temporary public keys, and both parties' Z values, always as Z of the initiator then Z of the
// responder. The computation is the same for either role, and both halves give the same key;
// the optional confirmation hashes are not computed.
struct Sm2KeyExchangeParty {
  const Sm2KeyPair* own_static = nullptr;
  const Sm2KeyPair* own_temporary = nullptr;
  const Sm2PublicKey* peer_static = nullptr;
  const Sm2PublicKey* peer_temporary = nullptr;
  const Digest* z_initiator = nullptr;
  const Digest* z_responder = nullptr;
};
// Writes key.size() bytes (1 to 32 * 255); false for a peer key off the curve, a shared point at
// infinity, or a key that would be all zeros.
[[nodiscard]] bool Sm2KeyExchange(const Sm2KeyExchangeParty& party, std::span<std::uint8_t> key);

// The key derivation function: SM3(Z || ct) for ct = 1, 2, ..., truncated to out.size().
[[nodiscard]] bool Sm3Kdf(std::span<const std::uint8_t> z, std::span<std::uint8_t> out);

// ---- SM3 ----------------------------------------------------------------------------------------

[[nodiscard]] bool Sm3Compute(std::span<const std::uint8_t> data, Digest& out);

// A running SM3 digest, as the card keeps one between its digest commands.
class Sm3Stream {
 public:
  Sm3Stream();
  ~Sm3Stream();
  Sm3Stream(Sm3Stream&&) noexcept;
  Sm3Stream& operator=(Sm3Stream&&) noexcept;
  Sm3Stream(const Sm3Stream&) = delete;
  Sm3Stream& operator=(const Sm3Stream&) = delete;

  // Starts a plain digest.
  [[nodiscard]] bool Init();
  // Starts a digest whose first 32 bytes are the Z value of key and ID (SM2 preprocessing).
  [[nodiscard]] bool InitWithZ(const Sm2PublicKey& key, std::span<const std::uint8_t> id);
  [[nodiscard]] bool Update(std::span<const std::uint8_t> data);
  // Ends the digest; the stream must be started again before further use.
  [[nodiscard]] bool Final(Digest& out);
  [[nodiscard]] bool Running() const { return running_; }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool running_ = false;
};

// ---- SM4 ----------------------------------------------------------------------------------------

enum class Sm4Mode : std::uint8_t { kEcb, kCbc };
enum class Sm4Direction : std::uint8_t { kEncrypt, kDecrypt };

// One-shot ECB or CBC over whole blocks, no padding; out must be as long as in. The IV is read
// for CBC only.
[[nodiscard]] bool Sm4Crypt(const Sm4Key& key, Sm4Mode mode, Sm4Direction direction, const Sm4Block& iv,
                            std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// A running ECB or CBC cipher that carries the chaining value from one call to the next.
class Sm4Stream {
 public:
  Sm4Stream();
  ~Sm4Stream();
  Sm4Stream(Sm4Stream&&) noexcept;
  Sm4Stream& operator=(Sm4Stream&&) noexcept;
  Sm4Stream(const Sm4Stream&) = delete;
  Sm4Stream& operator=(const Sm4Stream&) = delete;

  [[nodiscard]] bool Init(const Sm4Key& key, Sm4Mode mode, Sm4Direction direction, const Sm4Block& iv);
  // Starts again with the key, mode and direction of the last successful Init (its key schedule
  // kept) and the chaining value iv (read for CBC only); false when no Init succeeded.
  [[nodiscard]] bool Restart(const Sm4Block& iv);
  // Whole blocks only; out must be as long as in. An empty input is allowed and does nothing.
  [[nodiscard]] bool Update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  [[nodiscard]] bool Running() const { return running_; }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool running_ = false;
  bool keyed_ = false;
  Sm4Mode mode_ = Sm4Mode::kEcb;
};

// CBC-MAC: the last block of SM4-CBC over whole blocks, carried across calls (the CBC stream
// carries the chaining value).
class Sm4CbcMac {
 public:
  Sm4CbcMac();
  ~Sm4CbcMac();
  Sm4CbcMac(Sm4CbcMac&&) noexcept;
  Sm4CbcMac& operator=(Sm4CbcMac&&) noexcept;
  Sm4CbcMac(const Sm4CbcMac&) = delete;
  Sm4CbcMac& operator=(const Sm4CbcMac&) = delete;

  [[nodiscard]] bool Init(const Sm4Key& key, const Sm4Block& iv);
  // Whole blocks only.
  [[nodiscard]] bool Update(std::span<const std::uint8_t> data);
  // The MAC so far: the last cipher block (the IV before any block).
  [[nodiscard]] const Sm4Block& Value() const { return chain_; }
  // Blocks taken in since Init.
  [[nodiscard]] std::size_t Blocks() const { return blocks_; }

 private:
  Sm4Stream cbc_;
  Sm4Block chain_{};
  std::size_t blocks_ = 0;
};

// One-shot CBC-MAC of whole blocks.
[[nodiscard]] bool Sm4CbcMacCompute(const Sm4Key& key, const Sm4Block& iv, std::span<const std::uint8_t> data,
                                    Sm4Block& mac);

}  // namespace vkey::card::sm

#endif  // VKEY_CARD_SM_CRYPTO_H
