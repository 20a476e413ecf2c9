#include "access/pin_commands.h"

#include <array>

#include "access/access_commands.h"
#include "crypto/scoped_wipe.h"
#include "crypto/secure_messaging.h"
#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {
namespace {

constexpr std::uint8_t kInsGetPinInfo = 0x14;
constexpr std::uint8_t kInsClearSecureState = 0x1C;
constexpr std::uint16_t kPinInfoLength = 3;
constexpr ULONG kLargestStatusWord = 0xFFFF;

std::span<const std::uint8_t, kSecureApplicationIdSize> ApplicationId(const ApplicationSlot& application) {
  return std::span<const std::uint8_t, kSecureApplicationIdSize>(application.ApplicationId(),
                                                                 kSecureApplicationIdSize);
}

}  // namespace

ULONG MapPinAnswer(ULONG result) {
  // Only a status word is mapped; transport and memory codes pass as they are.
  if (result == SAR_OK || result > kLargestStatusWord) return result;
  if (result == kSwPinLocked) return SAR_PIN_LOCKED;
  if ((result & kSwPinIncorrectMask) == kSwPinIncorrect) return SAR_PIN_INCORRECT;
  return result;
}

ULONG SkfVerifyPin(DeviceNode& node, const ApplicationSlot& application, std::uint8_t pin_type,
                   std::string_view pin, ULONG* status_word) {
  *status_word = 0;
  if (pin.size() > kMaxPinLength) return SAR_PIN_LEN_RANGE;
  AuthChallenge challenge{};
  ScopedWipe wipe_challenge(challenge);
  // A failure here belongs to the random-number command, so it is returned unmapped and
  // *status_word stays 0: its code says nothing about the PIN.
  if (ULONG rv = MakeAuthChallenge(node, challenge); rv != SAR_OK) return rv;
  std::array<std::uint8_t, kVerifyPinFrameSize> built{};
  ScopedWipe wipe_built(built);
  // Verify takes only the 8 random bytes of the challenge; change and unblock pass the whole
  // 16-byte array.
  if (!BuildVerifyPinCommand(built, ApplicationId(application),
                             std::span<const std::uint8_t, kChallengeRandomSize>(challenge.data(), kChallengeRandomSize),
                             pin_type, pin)) {
    return SAR_PIN_LEN_RANGE;
  }
  const ULONG rv = ExchangeBuiltFrame(node, built);
  // The raw word is saved before mapping, which drops the retry digit: for 0x63C2 the caller gets
  // SAR_PIN_INCORRECT and can still read the 2 from *status_word.
  if (rv != SAR_OK && rv <= kLargestStatusWord) *status_word = rv;
  return MapPinAnswer(rv);
}

ULONG SkfChangePin(DeviceNode& node, const ApplicationSlot& application, std::uint8_t pin_type,
                   std::string_view old_pin, std::string_view new_pin) {
  if (old_pin.size() > kMaxPinLength || new_pin.size() > kMaxPinLength) return SAR_PIN_LEN_RANGE;
  AuthChallenge challenge{};
  ScopedWipe wipe_challenge(challenge);
  if (ULONG rv = MakeAuthChallenge(node, challenge); rv != SAR_OK) return rv;
  std::array<std::uint8_t, kChangePinFrameSize> built{};
  ScopedWipe wipe_built(built);
  // When the builder refuses, the challenge has already been fetched, but no PIN frame is sent.
  if (!BuildChangePinCommand(built, ApplicationId(application), challenge, pin_type, old_pin, new_pin)) {
    return SAR_PIN_LEN_RANGE;
  }
  return MapPinAnswer(ExchangeBuiltFrame(node, built));
}

ULONG SkfUnblockPin(DeviceNode& node, const ApplicationSlot& application, std::string_view admin_pin,
                    std::string_view new_user_pin) {
  if (admin_pin.size() > kMaxPinLength || new_user_pin.size() > kMaxPinLength) return SAR_PIN_LEN_RANGE;
  AuthChallenge challenge{};
  ScopedWipe wipe_challenge(challenge);
  if (ULONG rv = MakeAuthChallenge(node, challenge); rv != SAR_OK) return rv;
  std::array<std::uint8_t, kUnblockPinFrameSize> built{};
  ScopedWipe wipe_built(built);
  if (!BuildUnblockPinCommand(built, ApplicationId(application), challenge, admin_pin, new_user_pin)) {
    return SAR_PIN_LEN_RANGE;
  }
  return MapPinAnswer(ExchangeBuiltFrame(node, built));
}

ULONG SkfGetPinInfo(DeviceNode& node, const ApplicationSlot& application, std::uint8_t pin_type, PinInfo& info) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGetPinInfo, 0x00, pin_type);
  frame.Data(ApplicationId(application)).Le(kPinInfoLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  PinInfo received{};
  ResponseReader in(answer.data);
  // Fields are read in the card's order into a local, so a two-byte answer fails at the third read
  // and leaves info untouched.
  if (!in.U8(received.max_retry_count) || !in.U8(received.remaining_retry_count) || !in.U8(received.default_pin)) {
    return TRANSPORT_ERR_LENGTH;
  }
  info = received;
  return SAR_OK;
}

ULONG SkfClearSecureState(DeviceNode& node, const ApplicationSlot& application) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsClearSecureState, 0x00, 0x00);
  frame.Data(ApplicationId(application));
  Response answer;
  return node.Exchange(frame, answer);
}

}  // namespace qvskf
