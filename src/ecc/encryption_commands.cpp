#include "ecc/encryption_commands.h"

#include <cstring>

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsExportSessionKey = 0x78;
constexpr std::uint8_t kInsExternalEncrypt = 0x7A;
constexpr std::uint8_t kInsExternalDecrypt = 0x7C;
constexpr std::uint8_t kInsPrivateKeyDecrypt = 0xE4;
constexpr std::uint16_t kLeAny = 0x0000;
// The 4 bytes ahead of C1 in the export and encrypt answers carry nothing the library uses.
constexpr std::size_t kCipherAnswerLeadIn = 4;

// C1, HASH and the length of C2 as the card answers them.
struct CipherHead {
  EccPoint c1;
  EccValue hash{};
  std::uint32_t cipher_len = 0;
};

bool ReadCipherHead(ResponseReader& in, CipherHead& head) {
  return in.Skip(kCipherAnswerLeadIn) && ReadPoint(in, head.c1) && in.Bytes(head.hash) && in.U32(head.cipher_len);
}

// The answer of both decrypt commands: the plaintext length, then the plaintext. A length that
// runs past the answer is malformed; one past the caller's capacity does not fit.
ULONG ReadPlaintext(const Response& answer, PlaintextOut& out) {
  ResponseReader in(answer.data);
  std::uint32_t length = 0;
  std::span<const std::uint8_t> plaintext;
  if (!(in.U32(length) && in.View(length, plaintext))) return TRANSPORT_ERR_LENGTH;
  if (length > out.capacity) return SAR_BUFFER_TOO_SMALL;
  if (length != 0) std::memcpy(out.data, plaintext.data(), length);
  out.length = length;
  return SAR_OK;
}

}  // namespace

ULONG ExportSessionKey(const ContainerScope& scope, ULONG alg_id, const ECCPUBLICKEYBLOB& key,
                       ExportedSessionKey& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsExportSessionKey, 0x00, 0x00);
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id);
  PutPublicKey(frame, key).U32(alg_id).EndData().Le(kLeAny);
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  CipherHead head;
  std::span<const std::uint8_t> cipher;
  ExportedSessionKey read;
  // The card wraps a 16-byte key; the key ID follows the cipher bytes, wherever their length
  // puts it.
  if (!(ReadCipherHead(in, head) && head.cipher_len >= kWrappedSessionKeySize && in.View(head.cipher_len, cipher) &&
        in.Bytes(read.key_id, kKeyIdSize))) {
    return TRANSPORT_ERR_LENGTH;
  }
  read.c1 = head.c1;
  read.hash = head.hash;
  std::memcpy(read.cipher, cipher.data(), kWrappedSessionKeySize);
  out = read;
  return SAR_OK;
}

ULONG EncryptWithPublicKey(DeviceNode& device, const ECCPUBLICKEYBLOB& key, std::span<const std::uint8_t> plaintext,
                           ECCCIPHERBLOB& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  const auto length = static_cast<std::uint32_t>(plaintext.size());
  FrameWriter frame(buffer, kClaProprietary, kInsExternalEncrypt, 0x00, 0x00);
  frame.BeginData();
  PutPublicKey(frame, key).U32(length).Secret(plaintext).EndData().Le(kLeAny);  // dumped as zeros
  Response answer;
  if (ULONG rv = device.Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  CipherHead head;
  std::span<const std::uint8_t> cipher;
  // SM2's C2 is as long as the plaintext; any other length is a malformed answer, and a caller's
  // blob has room for exactly that many cipher bytes.
  if (!(ReadCipherHead(in, head) && head.cipher_len == length && in.View(head.cipher_len, cipher))) {
    return TRANSPORT_ERR_LENGTH;
  }
  // The fixed part is cleared first: the coordinates are right-aligned numbers, and the first 32
  // bytes of each field are read as their high half.
  std::memset(&out, 0, kCipherBlobFixedSize);
  PutFieldValue(out.XCoordinate, head.c1.x);
  PutFieldValue(out.YCoordinate, head.c1.y);
  std::memcpy(out.HASH, head.hash.data(), head.hash.size());
  out.CipherLen = length;
  std::memcpy(CipherBytes(out), cipher.data(), cipher.size());
  return SAR_OK;
}

ULONG DecryptWithPrivateKey(DeviceNode& device, EccFieldView private_key, const ECCCIPHERBLOB& cipher,
                            PlaintextOut& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  const ULONG cipher_len = cipher.CipherLen;
  FrameWriter frame(buffer, kClaProprietary, kInsExternalDecrypt, 0x00, 0x00);
  frame.BeginData().U32(kEccBitLen).Secret(private_key);
  PutCipherHead(frame, cipher).U32(cipher_len).Bytes(CipherBytes(cipher), cipher_len).EndData().Le(kLeAny);
  frame.SecretAnswer();  // the plaintext
  Response answer;
  if (ULONG rv = device.Exchange(frame, answer); rv != SAR_OK) return rv;
  return ReadPlaintext(answer, out);
}

ULONG DecryptWithContainerKey(const ContainerScope& scope, std::uint8_t key_selector, const ECCCIPHERBLOB& cipher,
                              PlaintextOut& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  const ULONG cipher_len = cipher.CipherLen;
  FrameWriter frame(buffer, kClaProprietary, kInsPrivateKeyDecrypt, key_selector, 0x00);
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id);
  // This command carries no length of C2: the card takes the rest of the data.
  PutCipherHead(frame, cipher).Bytes(CipherBytes(cipher), cipher_len).EndData().Le(kLeAny);
  frame.SecretAnswer();  // the plaintext
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  return ReadPlaintext(answer, out);
}

}  // namespace qvskf
