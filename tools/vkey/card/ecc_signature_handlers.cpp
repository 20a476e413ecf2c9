// ecc_signature_handlers.cpp - SM2 signatures of a 32-byte digest with the container's signing
// key or an external private key, and verification against an external public key. The digest
// is signed as given (the host has hashed Z and the message); nothing is hashed here.
#include "card/ecc_common.h"
#include "card/ecc_handlers.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsSignWithContainerKey = 0x74;
constexpr std::uint8_t kInsVerify = 0x76;
constexpr std::uint8_t kInsSignWithExternalKey = 0x7E;

// The 4-byte digest length and the digest, which must be 32 bytes.
std::uint16_t ReadDigest(ByteReader& reader, std::span<const std::uint8_t>& digest) {
  std::uint32_t size = 0;
  if (!reader.U32(size) || size != sm::kSm3DigestSize || !reader.Bytes(size, digest)) return kSwWrongLength;
  return kSwOk;
}

void PutSignature(std::vector<std::uint8_t>& out, const sm::Sm2Signature& signature) {
  PutScalar(out, signature.r);
  PutScalar(out, signature.s);
}

// 80 74: application ID, container ID, digest (32). Answers the bit length, r, s.
Response SignWithContainerKey(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t container_id = 0;
  std::span<const std::uint8_t> digest;
  if (!reader.U16(app_id) || !reader.U16(container_id) || !reader.Bytes(sm::kSm3DigestSize, digest) ||
      reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(app_id, container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  sm::Sm2PrivateKeyObject* key = nullptr;
  if (const std::uint16_t sw = ContainerKeyObject(state, container_id, store::KeyUsage::kSign, key); sw != kSwOk) {
    return Response::Status(sw);
  }
  sm::Sm2Signature signature;
  if (!key->Sign(digest.first<sm::kSm3DigestSize>(), signature)) {
    return Response::Status(kSwMemoryFailure);
  }
  std::vector<std::uint8_t> answer;
  PutKeyBits(answer);
  PutSignature(answer, signature);
  return Response::Ok(std::move(answer));
}

// 80 76: bit length, X, Y, digest length, digest, r, s. 9000 when the signature verifies, 6A80
// when it does not (or the key is not a curve point).
Response Verify(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  sm::Sm2PublicKey key;
  const std::uint16_t key_sw = ReadPublicKey(reader, key);
  if (key_sw == kSwWrongLength) return Response::Status(key_sw);
  std::span<const std::uint8_t> digest;
  sm::Sm2Signature signature;
  if (ReadDigest(reader, digest) != kSwOk || !ReadScalar(reader, signature.r) || !ReadScalar(reader, signature.s) ||
      reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (key_sw != kSwOk) return Response::Status(key_sw);
  sm::Sm2PublicKeyObject* object = PublicKeyObject(state, key);
  if (object == nullptr) return Response::Status(kSwMemoryFailure);
  return Response::Status(object->Verify(digest.first<sm::kSm3DigestSize>(), signature) ? kSwOk : kSwWrongData);
}

// 80 7E: bit length, private key, digest length, digest. Answers r, s.
Response SignWithExternalKey(CardState&, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  sm::Sm2PrivateKey key;
  const std::uint16_t key_sw = ReadPrivateKey(reader, key);
  if (key_sw == kSwWrongLength) return Response::Status(key_sw);
  std::span<const std::uint8_t> digest;
  if (ReadDigest(reader, digest) != kSwOk || reader.remaining() != 0) return Response::Status(kSwWrongLength);
  if (key_sw != kSwOk) return Response::Status(key_sw);
  sm::Sm2Signature signature;
  if (!sm::Sm2SignDigest(key, digest.first<sm::kSm3DigestSize>(), signature)) {
    return Response::Status(kSwMemoryFailure);
  }
  std::vector<std::uint8_t> answer;
  PutSignature(answer, signature);
  return Response::Ok(std::move(answer));
}

}  // namespace

void RegisterEccSignatureHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsSignWithContainerKey, SignWithContainerKey);
  dispatch.Add(kClaProprietary, kInsVerify, Verify);
  dispatch.Add(kClaProprietary, kInsSignWithExternalKey, SignWithExternalKey);
}

}  // namespace vkey::card
