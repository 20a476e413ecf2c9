// ecc_keypair_handlers.cpp - a container's key pairs: generation of the signing pair, import of
// an enveloped exchange pair, export of either public key.
#include <algorithm>

#include "card/ecc_common.h"
#include "card/ecc_handlers.h"
#include "card/status_words.h"
#include "skf.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsGenerateKeyPair = 0x70;
constexpr std::uint8_t kInsImportKeyPair = 0x72;
constexpr std::uint8_t kInsExportPublicKey = 0x88;
constexpr std::uint32_t kEncryptedPrivateKeySize = 32;  // two SM4 blocks

// 80 70: application ID, container ID, key length in bits (256). Answers X, Y of the new pair,
// which becomes the container's signing key pair.
Response GenerateKeyPair(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t container_id = 0;
  std::uint32_t bits = 0;
  if (!reader.U16(app_id) || !reader.U16(container_id) || !reader.U32(bits) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(app_id, container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  if (bits != kSm2KeyBits) return Response::Status(kSwWrongData);
  sm::Sm2KeyPair pair;
  if (!sm::Sm2GenerateKeyPair(pair)) return Response::Status(kSwMemoryFailure);
  if (const std::uint16_t sw = SaveContainerKeyPair(state, container_id, store::KeyUsage::kSign, pair); sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> answer;
  PutPoint(answer, pair.public_key);
  return Response::Ok(std::move(answer));
}

// 80 72: an exchange key pair enveloped for the container. The envelope's SM2 ciphertext holds
// an SM4 key encrypted under the container's signing public key; that key decrypts the private
// key (SM4-ECB, two blocks). The pair is stored only when the private key matches the public key.
Response ImportKeyPair(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t container_id = 0;
  std::uint32_t fixed = 0;
  std::uint32_t symm_alg = 0;
  std::uint32_t bits = 0;
  sm::Scalar c1_x{};
  sm::Scalar c1_y{};
  sm::Digest c3{};
  std::uint32_t cipher_size = 0;
  std::span<const std::uint8_t> cipher;
  std::uint32_t bits_again = 0;
  sm::Sm2PublicKey public_key;
  std::uint32_t private_size = 0;
  std::span<const std::uint8_t> encrypted_private;
  if (!reader.U16(app_id) || !reader.U16(container_id) || !reader.U32(fixed) || !reader.U32(symm_alg) ||
      !reader.U32(bits) || !ReadScalar(reader, c1_x) || !ReadScalar(reader, c1_y) || !ReadScalar(reader, c3) ||
      !reader.U32(cipher_size) || !reader.Bytes(cipher_size, cipher) || !reader.U32(bits_again) ||
      !ReadScalar(reader, public_key.x) || !ReadScalar(reader, public_key.y) || !reader.U32(private_size) ||
      private_size != kEncryptedPrivateKeySize || !reader.Bytes(private_size, encrypted_private) ||
      reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(app_id, container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  // Only SM4 wraps here: SM1 has no public definition.
  if (symm_alg != SGD_SM4_ECB) return Response::Status(kSwAlgorithmNotSupported);
  if (bits != kSm2KeyBits || bits_again != kSm2KeyBits) return Response::Status(kSwWrongData);

  sm::Sm2KeyPair signing;
  if (const std::uint16_t sw = LoadContainerKeyPair(state, container_id, store::KeyUsage::kSign, signing);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> wrap_key;
  if (!sm::Sm2Decrypt(signing.private_key, sm::Sm2CiphertextView{c1_x, c1_y, c3, cipher}, wrap_key) ||
      wrap_key.size() != sm::kSm4KeySize) {
    sm::Wipe(wrap_key);
    return Response::Status(kSwWrongData);
  }
  const sm::Sm4Key key(std::span<const std::uint8_t, sm::kSm4KeySize>(wrap_key.data(), sm::kSm4KeySize));
  sm::Wipe(wrap_key);
  sm::Sm2KeyPair exchange;
  exchange.public_key = public_key;
  if (!sm::Sm4Crypt(key, sm::Sm4Mode::kEcb, sm::Sm4Direction::kDecrypt, {}, encrypted_private,
                    exchange.private_key.d) ||
      !sm::Sm2IsKeyPair(exchange)) {
    return Response::Status(kSwWrongData);
  }
  return Response::Status(SaveContainerKeyPair(state, container_id, store::KeyUsage::kExchange, exchange));
}

// 80 88, P1 selects the key: application ID, container ID. Answers the bit length, X, Y.
Response ExportPublicKey(CardState& state, const Apdu& apdu) {
  if (apdu.p1 != kSelectSigningKey && apdu.p1 != kSelectExchangeKey) return Response::Status(kSwWrongP1P2);
  ByteReader reader(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t container_id = 0;
  if (!reader.U16(app_id) || !reader.U16(container_id) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  if (const std::uint16_t sw = state.CheckContainerAccess(app_id, container_id, ContainerNeed::kNothing);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  const store::KeyUsage usage = apdu.p1 == kSelectSigningKey ? store::KeyUsage::kSign : store::KeyUsage::kExchange;
  sm::Sm2KeyPair pair;
  if (const std::uint16_t sw = LoadContainerKeyPair(state, container_id, usage, pair); sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> answer;
  PutKeyBits(answer);
  PutPoint(answer, pair.public_key);
  return Response::Ok(std::move(answer));
}

}  // namespace

void RegisterEccKeyPairHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsGenerateKeyPair, GenerateKeyPair);
  dispatch.Add(kClaProprietary, kInsImportKeyPair, ImportKeyPair);
  dispatch.Add(kClaProprietary, kInsExportPublicKey, ExportPublicKey);
}

}  // namespace vkey::card
