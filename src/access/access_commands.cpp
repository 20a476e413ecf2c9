#include "access/access_commands.h"

#include <algorithm>
#include <cstring>

#include "access/dev_auth_key.h"
#include "crypto/scoped_wipe.h"
#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {
namespace {

constexpr std::uint8_t kInsExternalAuth = 0x10;
constexpr std::uint8_t kInsGetRandom = 0x50;
constexpr std::uint8_t kInsReadDevAuthKey = 0xEA;
constexpr std::uint8_t kExternalAuthP2 = 0x02;
constexpr std::size_t kApduHeaderEnd = 7;  // tag, length, CLA INS P1 P2
constexpr std::size_t kLcSize = 3;

}  // namespace

ULONG SkfGetRandom(DeviceNode& node, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kMaxRandomPiece) return SAR_INVALIDPARAMERR;
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  buffer.MarkSecret();  // the answer may become a challenge
  const std::uint32_t n = static_cast<std::uint32_t>(out.size());
  FrameWriter frame(buffer, kClaProprietary, kInsGetRandom, 0x00, 0x00);
  frame.U8(static_cast<std::uint8_t>(n >> 16)).U8(static_cast<std::uint8_t>(n >> 8)).U8(static_cast<std::uint8_t>(n));
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  if (!in.Bytes(out)) return TRANSPORT_ERR_LENGTH;  // never hand back bytes the card did not send
  return SAR_OK;
}

ULONG MakeAuthChallenge(DeviceNode& node, AuthChallenge& challenge) {
  AuthChallenge fresh{};
  ScopedWipe wipe_fresh(fresh);
  if (ULONG rv = SkfGetRandom(node, std::span<std::uint8_t>(fresh.data(), kChallengeRandomSize)); rv != SAR_OK) {
    return rv;
  }
  challenge = fresh;
  return SAR_OK;
}

ULONG SkfExternalAuth(DeviceNode& node, std::span<const std::uint8_t, kExternalAuthDataSize> data) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  buffer.MarkSecret();
  FrameWriter frame(buffer, kClaProprietary, kInsExternalAuth, 0x00, kExternalAuthP2);
  frame.Data(data);
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG SkfReadDevAuthKey(DeviceNode& node, DevAuthKey& wrapped_key) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsReadDevAuthKey, 0x00, 0x00);
  // The answer is the device key wrapped under the wrap key, itself a setting with a public
  // default: in the log it would be as good as the key.
  frame.SecretAnswer();
  frame.EmptyLe();
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  DevAuthKey received{};
  ScopedWipe wipe_received(received);
  ResponseReader in(answer.data);
  if (!in.Bytes(received)) return TRANSPORT_ERR_LENGTH;
  wrapped_key = received;
  return SAR_OK;
}

ULONG ExchangeBuiltFrame(DeviceNode& node, std::span<const std::uint8_t> built) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  buffer.MarkSecret();
  // The writer lays the same header and recomputes the same length field; the rest is copied.
  // The data (PIN or key blocks encrypted under PIN-derived or device keys, and their MAC) is
  // dumped as zero bytes: with the challenge in the log beside it, a short PIN could otherwise
  // be found by trying them all.
  FrameWriter frame(buffer, built[3], built[4], built[5], built[6]);
  frame.Bytes(built.subspan(kApduHeaderEnd, kLcSize)).Secret(built.subspan(kApduHeaderEnd + kLcSize));
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG SkfChangeDevAuthKey(DeviceNode& node, std::span<const std::uint8_t, kDevAuthKeySize> new_key,
                          const AuthChallenge& challenge) {
  std::array<std::uint8_t, kChangeDevAuthKeyFrameSize> built{};
  ScopedWipe wipe_built(built);
  BuildChangeDevAuthKeyCommand(built, CachedDevAuthKey(), new_key, challenge);
  return ExchangeBuiltFrame(node, built);
}

}  // namespace qvskf
