/*
 * Builds the commands that load a plain key, import a wrapped key and release a key, and passes
 * each to the device's Exchange. The two loading commands then read the card's key ID from the
 * answer, and the caller puts it in the key slot. A plain load takes its scope from the device
 * record, while import and release use the IDs their caller supplies. Nothing is kept here between
 * calls.
 */
#include "symmetric/session_key_commands.h"

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsSetSymmetricKey = 0xA2;
constexpr std::uint8_t kInsImportSessionKey = 0xA0;
constexpr std::uint8_t kInsReleaseSessionKey = 0xC4;
constexpr std::uint16_t kKeyIdAnswerLength = 2;
constexpr std::uint32_t kSm2BitLength = 256;
constexpr std::size_t kCoordinateSize = 32;
// The 256-bit values sit in the last 32 bytes of the blob's 64-byte fields.
constexpr std::size_t kCoordinateOffset = sizeof(ECCCIPHERBLOB::XCoordinate) - kCoordinateSize;
// What follows the length field of an import: bit length, X, Y, HASH, cipher length.
constexpr std::uint32_t kImportFixedLength = 4 + 2 * kCoordinateSize + sizeof(ECCCIPHERBLOB::HASH) + 4;

// Only the plain load translates these status words; import and release return whatever Exchange
// gives them.
constexpr std::uint16_t kSwApplicationNotFound = 0x6A88;
constexpr std::uint16_t kSwNoRoom = 0x6A84;
constexpr std::uint16_t kSwAlgorithmRefused = 0x6A99;

// Takes the first two bytes of the answer as the key ID. If they cannot be read, the load is
// reported as a transport length error even though the card accepted the command.
ULONG ReadKeyId(const Response& answer, std::uint8_t key_id[kKeyIdSize]) {
  ResponseReader in(answer.data);
  if (!in.Bytes(key_id, kKeyIdSize)) return TRANSPORT_ERR_LENGTH;
  return SAR_OK;
}

}  // namespace

ULONG SendSetSymmetricKey(DeviceNode& node, ULONG alg_id, std::span<const std::uint8_t, kSessionKeySize> key,
                          std::uint8_t key_id[kKeyIdSize]) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  std::uint8_t scope[kKeyScopeSize];
  WriteKeyScope(node, scope);
  FrameWriter frame(buffer, kClaProprietary, kInsSetSymmetricKey, 0x00, 0x00);
  frame.BeginData()
      .Bytes(scope, sizeof scope)
      .U32(alg_id)
      .U16(static_cast<std::uint16_t>(kSessionKeySize))
      .Secret(key)
      .EndData()
      .Le(kKeyIdAnswerLength);
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  // These tests must precede the general one, which would hand the caller the card's raw status
  // word.
  if (rv == kSwApplicationNotFound) return SAR_APPLICATION_NOT_EXISTS;
  if (rv == kSwNoRoom) return SAR_NO_ROOM;
  if (rv == kSwAlgorithmRefused) return SAR_KEYINFOTYPEERR;
  if (rv != SAR_OK) return rv;
  return ReadKeyId(answer, key_id);
}

ULONG SendImportSessionKey(DeviceNode& node, const std::uint8_t application_id[2], const std::uint8_t container_id[2],
                           ULONG alg_id, const ECCCIPHERBLOB& wrapped, std::uint8_t key_id[kKeyIdSize]) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  // Cipher is declared as one byte; the caller's blob carries kWrappedKeyCipherLength of them.
  const std::uint8_t* cipher = reinterpret_cast<const std::uint8_t*>(&wrapped) + offsetof(ECCCIPHERBLOB, Cipher);
  FrameWriter frame(buffer, kClaProprietary, kInsImportSessionKey, 0x00, 0x00);
  // The first U32 after the algorithm identifier counts everything that follows it: 4 + 32 + 32 +
  // 32 + 4 = 104 fixed bytes plus 16 of cipher, 120 in all. A field added or dropped here must be
  // matched in kImportFixedLength.
  frame.BeginData()
      .Bytes(application_id, 2)
      .Bytes(container_id, 2)
      .U32(alg_id)
      .U32(kImportFixedLength + kWrappedKeyCipherLength)
      .U32(kSm2BitLength)
      .Bytes(wrapped.XCoordinate + kCoordinateOffset, kCoordinateSize)
      .Bytes(wrapped.YCoordinate + kCoordinateOffset, kCoordinateSize)
      .Bytes(wrapped.HASH, sizeof wrapped.HASH)
      .U32(kWrappedKeyCipherLength)
      .Bytes(cipher, kWrappedKeyCipherLength)
      .EndData()
      .Le(kKeyIdAnswerLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  return ReadKeyId(answer, key_id);
}

// The scope is a parameter because the key may not belong to the scope the record shows now: a
// plain load without a container releases the previous key under four zero bytes.
ULONG SendReleaseSessionKey(DeviceNode& node, const std::uint8_t scope[kKeyScopeSize],
                            const std::uint8_t key_id[kKeyIdSize]) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsReleaseSessionKey, 0x00, 0x00);
  frame.BeginData().Bytes(scope, kKeyScopeSize).Bytes(key_id, kKeyIdSize).EndData();
  Response answer;
  // Passed on untranslated, because SKF_CloseHandle must recognise 6A8C and count it as released.
  return node.Exchange(frame, answer);
}

}  // namespace qvskf
