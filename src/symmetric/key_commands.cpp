/*
 * Frames the session-key commands and exchanges them with the card. Each command opens with the
 * key scope taken from the node and the key's ID, and the caller's `ins` selects the operation.
 * The start passes on the algorithm, IV and padding settings; the data command carries input and
 * returns the card's output. Neither touches the key slot: holding back blocks and updating the
 * slot after success is left to the callers.
 */
#include "symmetric/key_commands.h"

#include <cstring>

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {
constexpr std::uint16_t kAnyAnswerLength = 0x0000;
}  // namespace

ULONG SendKeyStart(DeviceNode& node, std::uint8_t ins, const std::uint8_t key_id[kKeyIdSize], ULONG alg_id,
                   const BLOCKCIPHERPARAM& param) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  std::uint8_t scope[kKeyScopeSize];
  WriteKeyScope(node, scope);
  // The length goes out as 16 bits and also sets how much of the IV is copied, so it must already
  // be within MAX_IV_LEN, as StartCipher ensures.
  const ULONG iv_length = param.IVLen;
  const ULONG padding_type = param.PaddingType;
  const ULONG feed_bit_length = param.FeedBitLen;
  FrameWriter frame(buffer, kClaProprietary, ins, 0x00, 0x00);
  frame.BeginData()
      .Bytes(scope, sizeof scope)
      .Bytes(key_id, kKeyIdSize)
      .U32(alg_id)
      .U16(static_cast<std::uint16_t>(iv_length))
      .Bytes(param.IV, iv_length)
      .U32(padding_type)
      .U32(feed_bit_length)
      .EndData();
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG SendKeyData(DeviceNode& node, std::uint8_t ins, const std::uint8_t key_id[kKeyIdSize],
                  std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, KeyDataOutput& output) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  std::uint8_t scope[kKeyScopeSize];
  WriteKeyScope(node, scope);
  FrameWriter frame(buffer, kClaProprietary, ins, 0x00, 0x00);
  frame.BeginData().Bytes(scope, sizeof scope).Bytes(key_id, kKeyIdSize);
  // The plaintext is what the caller protects: it is dumped as zero bytes going into an
  // encryption and coming out of a decryption, and the buffer that held it is wiped.
  if (ins == kInsEncrypt || ins == kInsEncryptUpdate || ins == kInsEncryptFinal) {
    // The two spans are written back to back, so pending bytes and new input, or data and padding,
    // reach the card as one run without being joined first.
    frame.Secret(first).Secret(second);
  } else {
    frame.Bytes(first).Bytes(second);
  }
  if (ins == kInsDecrypt || ins == kInsDecryptUpdate || ins == kInsDecryptFinal) frame.SecretAnswer();
  frame.EndData();
  if (output.expects_answer) frame.Le(kAnyAnswerLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  // The size is checked before copying, and `received` is set only on success.
  if (answer.data.size() > output.out.size()) return SAR_BUFFER_TOO_SMALL;
  if (!answer.data.empty()) std::memcpy(output.out.data(), answer.data.data(), answer.data.size());
  output.received = answer.data.size();
  return SAR_OK;
}

}  // namespace qvskf
