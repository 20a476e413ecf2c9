// symmetric_key_handlers.cpp - loading and releasing session keys: a plain key, a key wrapped
// with SM2 for the container's exchange key pair, and the release of a key by its ID.
#include "card/ecc_common.h"
#include "card/status_words.h"
#include "card/symmetric_handlers.h"
#include "card/symmetric_session_keys.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsImportSessionKey = 0xA0;
constexpr std::uint8_t kInsSetSymmetricKey = 0xA2;
constexpr std::uint8_t kInsReleaseSessionKey = 0xC4;
// What follows the length field of the import command before the ciphertext: the bit length,
// C1 (64), C3 (32) and the ciphertext length.
constexpr std::uint32_t kImportFixedSize = 4 + 64 + 32 + 4;

Response KeyIdAnswer(std::uint16_t key_id) {
  std::vector<std::uint8_t> answer;
  PutU16(answer, key_id);
  return Response::Ok(std::move(answer));
}

// 80 A2: scope, algorithm identifier, key length (16), key. Answers the new key ID.
Response SetSymmetricKey(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  std::uint32_t alg_id = 0;
  std::uint16_t key_size = 0;
  std::span<const std::uint8_t> key_bytes;
  if (!ReadKeyScope(reader, scope) || !reader.U32(alg_id) || !reader.U16(key_size) ||
      key_size != sm::kSm4KeySize || !reader.Bytes(key_size, key_bytes) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = CheckKeyScope(state, scope); sw != kSwOk) return Response::Status(sw);
  if (const std::uint16_t sw = CheckSessionKeyAlgorithm(alg_id); sw != kSwOk) return Response::Status(sw);
  const sm::Sm4Key key(key_bytes.first<sm::kSm4KeySize>());
  std::uint16_t key_id = 0;
  if (const std::uint16_t sw = AddSessionKey(state, scope, alg_id, key, key_id); sw != kSwOk) {
    return Response::Status(sw);
  }
  return KeyIdAnswer(key_id);
}

// 80 A0: application ID, container ID, algorithm identifier, the length of what follows, bit
// length, C1, C3, ciphertext length, ciphertext. The ciphertext must decrypt, with the
// container's exchange private key, to a 16-byte key. Answers the new key ID.
Response ImportSessionKey(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  std::uint32_t alg_id = 0;
  std::uint32_t rest_size = 0;
  std::uint32_t bits = 0;
  sm::Scalar x{};
  sm::Scalar y{};
  sm::Digest c3{};
  std::uint32_t cipher_size = 0;
  std::span<const std::uint8_t> cipher;
  if (!ReadKeyScope(reader, scope) || !reader.U32(alg_id) || !reader.U32(rest_size) || !reader.U32(bits) ||
      !ReadScalar(reader, x) || !ReadScalar(reader, y) || !ReadScalar(reader, c3) || !reader.U32(cipher_size) ||
      !reader.Bytes(cipher_size, cipher) || reader.remaining() != 0 || cipher.empty() ||
      rest_size != kImportFixedSize + cipher_size) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(scope.app_id, scope.container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  if (const std::uint16_t sw = CheckSessionKeyAlgorithm(alg_id); sw != kSwOk) return Response::Status(sw);
  if (bits != kSm2KeyBits) return Response::Status(kSwWrongData);
  sm::Sm2KeyPair exchange;
  if (const std::uint16_t sw = LoadContainerKeyPair(state, scope.container_id, store::KeyUsage::kExchange, exchange);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> plain;
  if (!sm::Sm2Decrypt(exchange.private_key, sm::Sm2CiphertextView{x, y, c3, cipher}, plain) ||
      plain.size() != sm::kSm4KeySize) {
    sm::Wipe(plain);
    return Response::Status(kSwWrongData);
  }
  const sm::Sm4Key key(std::span<const std::uint8_t, sm::kSm4KeySize>(plain.data(), sm::kSm4KeySize));
  sm::Wipe(plain);
  std::uint16_t key_id = 0;
  if (const std::uint16_t sw = AddSessionKey(state, scope, alg_id, key, key_id); sw != kSwOk) {
    return Response::Status(sw);
  }
  return KeyIdAnswer(key_id);
}

// 80 C4: scope, key ID. 6A8C when no such key is there (already released, never loaded, or of
// another container); 6A88 when the scope names no open container.
Response ReleaseSessionKeyCommand(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  std::uint16_t key_id = 0;
  if (!ReadKeyScope(reader, scope) || !reader.U16(key_id) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  return Response::Status(ReleaseSessionKey(state, scope, key_id));
}

}  // namespace

void RegisterSessionKeyHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsImportSessionKey, ImportSessionKey);
  dispatch.Add(kClaProprietary, kInsSetSymmetricKey, SetSymmetricKey);
  dispatch.Add(kClaProprietary, kInsReleaseSessionKey, ReleaseSessionKeyCommand);
}

}  // namespace vkey::card
