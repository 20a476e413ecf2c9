// ecc_cipher_handlers.cpp - SM2 encryption: a new session key exported under a caller's public
// key, encryption with an external public key, decryption with an external private key or one
// of the container's. Ciphertexts travel as C1 (X, Y), C3 (32), then C2.
#include "card/ecc_common.h"
#include "card/ecc_handlers.h"
#include "card/status_words.h"
#include "card/symmetric_session_keys.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsExportSessionKey = 0x78;
constexpr std::uint8_t kInsExternalEncrypt = 0x7A;
constexpr std::uint8_t kInsExternalDecrypt = 0x7C;
constexpr std::uint8_t kInsPrivateKeyDecrypt = 0xE4;
constexpr std::size_t kPlaintextLengthSize = 4;

// The plaintext, after its 4-byte length. The answer is sized once, before anything is put in it:
// grown a push at a time it moved between heap blocks, and g++ 12 at -O2 with _FORTIFY_SOURCE lost
// track of the moves and took the copy of the plaintext for a write past the 4-byte block.
Response PlaintextAnswer(std::vector<std::uint8_t>& plaintext) {
  std::vector<std::uint8_t> answer;
  answer.reserve(kPlaintextLengthSize + plaintext.size());
  PutU32(answer, static_cast<std::uint32_t>(plaintext.size()));
  PutBytes(answer, plaintext);
  sm::Wipe(plaintext);
  return Response::Ok(std::move(answer));
}

// 80 78: application ID, container ID, bit length, X, Y, algorithm identifier. The card makes a
// random SM4 key, keeps it as a session key of the container and answers the bit length, the
// key encrypted under the public key (C1, C3, 4-byte length 16, C2) and the new key ID.
Response ExportSessionKey(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  sm::Sm2PublicKey key;
  std::uint32_t alg_id = 0;
  if (!ReadKeyScope(reader, scope)) return Response::Status(kSwWrongLength);
  const std::uint16_t key_sw = ReadPublicKey(reader, key);
  if (key_sw == kSwWrongLength || !reader.U32(alg_id) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(scope.app_id, scope.container_id, ContainerNeed::kNothing);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  if (key_sw != kSwOk) return Response::Status(key_sw);
  if (const std::uint16_t sw = CheckSessionKeyAlgorithm(alg_id); sw != kSwOk) return Response::Status(sw);
  sm::Sm4Key session_key;
  sm::Sm2Ciphertext wrapped;
  if (!sm::RandomBytes(session_key.bytes) || !sm::Sm2Encrypt(key, session_key.bytes, wrapped)) {
    return Response::Status(kSwMemoryFailure);
  }
  std::uint16_t key_id = 0;
  if (const std::uint16_t sw = AddSessionKey(state, scope, alg_id, session_key, key_id); sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> answer;
  PutKeyBits(answer);
  PutCiphertext(answer, wrapped);
  PutU16(answer, key_id);
  return Response::Ok(std::move(answer));
}

// 80 7A: bit length, X, Y, plaintext length m (1 or more), plaintext. Answers the bit length
// and the ciphertext with its C2 length.
Response ExternalEncrypt(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  sm::Sm2PublicKey key;
  const std::uint16_t key_sw = ReadPublicKey(reader, key);
  std::uint32_t size = 0;
  std::span<const std::uint8_t> plaintext;
  if (key_sw == kSwWrongLength || !reader.U32(size) || size == 0 || !reader.Bytes(size, plaintext) ||
      reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (key_sw != kSwOk) return Response::Status(key_sw);
  sm::Sm2Ciphertext ciphertext;
  sm::Sm2PublicKeyObject* object = PublicKeyObject(state, key);
  if (object == nullptr || !object->Encrypt(plaintext, ciphertext)) return Response::Status(kSwMemoryFailure);
  std::vector<std::uint8_t> answer;
  PutKeyBits(answer);
  PutCiphertext(answer, ciphertext);
  return Response::Ok(std::move(answer));
}

// C1, C3 and, with a length field or without one (then C2 is the rest), C2 of 1 or more bytes.
bool ReadCiphertext(ByteReader& reader, bool with_length, sm::Scalar& x, sm::Scalar& y, sm::Digest& c3,
                    std::span<const std::uint8_t>& c2) {
  if (!ReadScalar(reader, x) || !ReadScalar(reader, y) || !ReadScalar(reader, c3)) return false;
  if (with_length) {
    std::uint32_t size = 0;
    if (!reader.U32(size) || !reader.Bytes(size, c2)) return false;
  } else if (!reader.Bytes(reader.remaining(), c2)) {
    return false;
  }
  return !c2.empty() && reader.remaining() == 0;
}

Response Decrypt(const sm::Sm2PrivateKey& key, const sm::Scalar& x, const sm::Scalar& y, const sm::Digest& c3,
                 std::span<const std::uint8_t> c2) {
  std::vector<std::uint8_t> plaintext;
  // A C1 off the curve or a C3 that does not match: the ciphertext is not for this key.
  if (!sm::Sm2Decrypt(key, sm::Sm2CiphertextView{x, y, c3, c2}, plaintext)) return Response::Status(kSwWrongData);
  return PlaintextAnswer(plaintext);
}

// 80 7C: bit length, private key, C1, C3, C2 length, C2. Answers the plaintext length and the
// plaintext.
Response ExternalDecrypt(CardState&, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  sm::Sm2PrivateKey key;
  const std::uint16_t key_sw = ReadPrivateKey(reader, key);
  sm::Scalar x{};
  sm::Scalar y{};
  sm::Digest c3{};
  std::span<const std::uint8_t> c2;
  if (key_sw == kSwWrongLength || !ReadCiphertext(reader, true, x, y, c3, c2)) {
    return Response::Status(kSwWrongLength);
  }
  if (key_sw != kSwOk) return Response::Status(key_sw);
  return Decrypt(key, x, y, c3, c2);
}

// 80 E4, P1 selects the container's key (00 signing, 01 exchange): application ID, container ID,
// C1, C3, then C2 without a length. Answers the plaintext length and the plaintext.
Response PrivateKeyDecrypt(CardState& state, const Apdu& apdu) {
  if (apdu.p1 != kSelectSigningKey && apdu.p1 != kSelectExchangeKey) return Response::Status(kSwWrongP1P2);
  ByteReader reader(apdu.data);
  KeyScope scope;
  sm::Scalar x{};
  sm::Scalar y{};
  sm::Digest c3{};
  std::span<const std::uint8_t> c2;
  if (!ReadKeyScope(reader, scope) || !ReadCiphertext(reader, false, x, y, c3, c2)) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(scope.app_id, scope.container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  const store::KeyUsage usage = apdu.p1 == kSelectSigningKey ? store::KeyUsage::kSign : store::KeyUsage::kExchange;
  sm::Sm2PrivateKeyObject* key = nullptr;
  if (const std::uint16_t sw = ContainerKeyObject(state, scope.container_id, usage, key); sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> plaintext;
  // A C1 off the curve or a C3 that does not match: the ciphertext is not for this key.
  if (!key->Decrypt(sm::Sm2CiphertextView{x, y, c3, c2}, plaintext)) return Response::Status(kSwWrongData);
  return PlaintextAnswer(plaintext);
}

}  // namespace

void RegisterEccCipherHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsExportSessionKey, ExportSessionKey);
  dispatch.Add(kClaProprietary, kInsExternalEncrypt, ExternalEncrypt);
  dispatch.Add(kClaProprietary, kInsExternalDecrypt, ExternalDecrypt);
  dispatch.Add(kClaProprietary, kInsPrivateKeyDecrypt, PrivateKeyDecrypt);
}

}  // namespace vkey::card
