/*
 * Builds the card commands for a container's SM2 key pairs and parses their answers. Each function
 * starts its data with the application and container IDs from the scope and sends the frame
 * through the scope's device. Public keys are read into a local point and copied out only once the
 * answer has parsed, so a failed call leaves the caller's point as it was.
 */
#include "ecc/key_pair_commands.h"

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsGenerateKeyPair = 0x70;
constexpr std::uint8_t kInsImportKeyPair = 0x72;
constexpr std::uint8_t kInsExportPublicKey = 0x88;
constexpr std::uint16_t kLeKeyPair = 0x0040;  // X and Y
constexpr std::uint16_t kLeAny = 0x0000;
// P1 of the export command: the card numbers the signing key 0 and the exchange key 1.
constexpr std::uint8_t kP1SigningKey = 0x00;
constexpr std::uint8_t kP1ExchangeKey = 0x01;
// The card's fixed lead-in of the import data.
constexpr std::uint32_t kImportLeadIn = 0x00020400u;
// The 4 bytes ahead of the coordinates in the export answer carry nothing the library uses.
constexpr std::size_t kPublicKeyAnswerLeadIn = 4;

}  // namespace

ULONG GenerateKeyPair(const ContainerScope& scope, EccPoint& public_key) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGenerateKeyPair, 0x00, 0x00);
  // The answer is 64 bytes, 32 each for X and Y, with no lead-in to skip, unlike the one
  // ReadPublicKey parses.
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id).U32(kEccBitLen).EndData().Le(kLeKeyPair);
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  EccPoint point;
  if (!ReadPoint(in, point)) return TRANSPORT_ERR_LENGTH;
  public_key = point;
  return SAR_OK;
}

// The algorithm, bit count and CipherLen go to the card as given, so SKF_ImportECCKeyPair has to
// check them first.
ULONG ImportKeyPair(const ContainerScope& scope, const ENVELOPEDKEYBLOB& blob) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  const ECCCIPHERBLOB& cipher = blob.ECCCipherBlob;
  const ULONG cipher_len = cipher.CipherLen;
  FrameWriter frame(buffer, kClaProprietary, kInsImportKeyPair, 0x00, 0x00);
  frame.BeginData()
      .Bytes(scope.application_id)
      .Bytes(scope.container_id)
      .U32(kImportLeadIn)
      .U32(blob.ulSymmAlgID)
      .U32(blob.ulBits);
  // The second ulBits stands ahead of the public key, whose coordinates are then laid down without
  // PutPublicKey and its own bit length.
  PutCipherHead(frame, cipher).U32(cipher_len).Bytes(CipherBytes(cipher), cipher_len).U32(blob.ulBits);
  frame.Bytes(FieldValue(blob.PubKey.XCoordinate))
      .Bytes(FieldValue(blob.PubKey.YCoordinate))
      .U32(static_cast<std::uint32_t>(kEccValueSize))
      .Bytes(blob.cbEncryptedPriKey + kEccValueOffset, kEccValueSize)
      .EndData();
  // No answer data is read, so the status of the exchange is the whole result.
  Response answer;
  return scope.device->Exchange(frame, answer);
}

ULONG ReadPublicKey(const ContainerScope& scope, bool sign_key, EccPoint& public_key) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsExportPublicKey, sign_key ? kP1SigningKey : kP1ExchangeKey, 0x00);
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id).EndData().Le(kLeAny);
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  EccPoint point;
  // The lead-in and two coordinates make 4 + 32 + 32 bytes, so an answer shorter than 68 is
  // malformed.
  if (!(in.Skip(kPublicKeyAnswerLeadIn) && ReadPoint(in, point))) return TRANSPORT_ERR_LENGTH;
  public_key = point;
  return SAR_OK;
}

}  // namespace qvskf
