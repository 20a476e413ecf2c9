#include "crypto/secure_messaging.h"

#include <algorithm>
#include <cstring>

#include "crypto/scoped_wipe.h"
#include "crypto/sm4.h"
#include "platform/sha1.h"

namespace qvskf {
namespace {

constexpr std::uint8_t kFrameTag = 0x12;
constexpr std::uint8_t kClaSecure = 0x84;
constexpr std::uint8_t kClaPlain = 0x80;
constexpr std::uint8_t kInsChangeDevAuthKey = 0x12;
constexpr std::uint8_t kInsChangePin = 0x16;
constexpr std::uint8_t kInsVerifyPin = 0x18;
constexpr std::uint8_t kInsUnblockPin = 0x1A;
constexpr std::uint8_t kDevAuthKeyP2 = 0x02;
constexpr std::uint8_t kUnblockP2 = 0x00;
constexpr std::uint8_t kPinBlockEnd = 0x80;
constexpr std::uint8_t kMacPadding = 0x80;
constexpr std::size_t kMacInputSize = 32;  // two SM4 blocks
constexpr std::size_t kApduOffset = 3;     // the APDU follows the tag and the frame length
constexpr std::size_t kDataOffset = 10;    // CLA INS P1 P2 and the three Lc bytes

// Tag, frame length, APDU header and the three-byte Lc for a frame of `frame_size` bytes.
void WriteHeader(std::span<std::uint8_t> frame, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                 std::uint8_t p2) {
  // Both lengths follow from the frame size, so the frame must have its final size, MAC included.
  // For 32 bytes, 29 (00 1D) follow the length field and Lc is 22 (00 00 16).
  const std::size_t follows = frame.size() - kApduOffset;
  const std::size_t lc = frame.size() - kDataOffset;
  frame[0] = kFrameTag;
  frame[1] = static_cast<std::uint8_t>(follows >> 8);
  frame[2] = static_cast<std::uint8_t>(follows);
  frame[3] = cla;
  frame[4] = ins;
  frame[5] = p1;
  frame[6] = p2;
  frame[7] = static_cast<std::uint8_t>(lc >> 16);
  frame[8] = static_cast<std::uint8_t>(lc >> 8);
  frame[9] = static_cast<std::uint8_t>(lc);
}

// One SM4 block under `key` into `out`.
void EncryptBlock(std::span<const std::uint8_t, 16> key, const std::uint8_t* in, std::uint8_t* out) {
  Sm4Context context;
  // Declared after the context, so it is destroyed first and wipes the round keys while they still
  // exist.
  ScopedWipe wipe_context(context);
  SM4_SetKey(context, key);
  SM4_CryptBlock(context.round_keys, in, out);
}

// The MAC over the finished bytes from the class byte up to `mac_offset`, appended there.
void AppendMac(std::span<std::uint8_t> frame, std::span<const std::uint8_t, 16> key,
               std::span<const std::uint8_t, kAuthChallengeSize> challenge) {
  // The MAC fills the last four bytes, and the tag and frame length stay outside it. In a 32-byte
  // frame it starts at offset 28 and covers the 25 bytes from offset 3 to 27.
  const std::size_t mac_offset = frame.size() - kCommandMacSize;
  const auto mac = CommandMac(key, challenge, frame.subspan(kApduOffset, mac_offset - kApduOffset));
  std::memcpy(frame.data() + mac_offset, mac.data(), mac.size());
}

// A view without a copy: the text must outlive the returned span.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The common shape of change PIN and unblock PIN.
bool BuildPinChangeFrame(std::span<std::uint8_t, kChangePinFrameSize> frame, std::uint8_t ins,
                         std::uint8_t p2, std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                         std::span<const std::uint8_t, kAuthChallengeSize> challenge, std::string_view key_pin,
                         std::string_view block_pin) {
  std::fill(frame.begin(), frame.end(), std::uint8_t{0});
  // Checked before anything is written, so a PIN that is too long leaves an all-zero frame.
  // key_pin is only hashed and would fit at any length, but is held to the same limit.
  if (key_pin.size() > kMaxPinBlockContent || block_pin.size() > kMaxPinBlockContent) return false;
  WriteHeader(frame, kClaSecure, ins, 0x00, p2);
  std::memcpy(frame.data() + kDataOffset, application_id.data(), application_id.size());
  // The PIN that authorises the change supplies the key both for the encrypted block and for the
  // MAC; the new PIN appears only inside the block.
  PinKey key = DerivePinKey(key_pin);
  ScopedWipe wipe_key(key);
  PinBlock block;
  ScopedWipe wipe_block(block);
  if (!MakePinBlock(AsBytes(block_pin), block)) return false;
  EncryptBlock(key, block.data(), frame.data() + kDataOffset + kSecureApplicationIdSize);
  AppendMac(frame, key, challenge);
  return true;
}

}  // namespace

PinKey DerivePinKey(std::string_view pin) {
  std::array<std::uint8_t, platform::kSha1DigestSize> digest;
  ScopedWipe wipe_digest(digest);
  platform::SHA1_Digest(AsBytes(pin), digest);
  PinKey key;
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

bool MakePinBlock(std::span<const std::uint8_t> content, PinBlock& block) {
  // Cleared before the length check, so a refused call leaves no old content behind, and the bytes
  // after the marker are already zero.
  block.fill(0);
  if (content.size() > kMaxPinBlockContent) return false;
  block[0] = static_cast<std::uint8_t>(content.size());
  if (!content.empty()) std::memcpy(block.data() + 2, content.data(), content.size());
  // Six content bytes occupy positions 2 to 7 and the marker goes to 8; with the maximum of 13 it
  // lands on 15, the last byte.
  block[content.size() + 2] = kPinBlockEnd;
  return true;
}

std::array<std::uint8_t, kCommandMacSize> CommandMac(
    std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, kAuthChallengeSize> challenge,
    std::span<const std::uint8_t> apdu) {
  std::array<std::uint8_t, kCommandMacSize> mac{};
  if (apdu.size() >= kMacInputSize) return mac;  // the padding byte must fit; never the case here
  std::array<std::uint8_t, kMacInputSize> input{};
  ScopedWipe wipe_input(input);
  std::memcpy(input.data(), apdu.data(), apdu.size());
  // The MAC input is always two full blocks. A 25-byte APDU gets the marker at index 25 and zeros
  // from 26 to 31.
  input[apdu.size()] = kMacPadding;
  std::array<std::uint8_t, kSm4BlockSize> chain;
  ScopedWipe wipe_chain(chain);
  // The challenge is copied because the chain is overwritten in every round. Starting from it ties
  // the MAC to this one challenge.
  std::memcpy(chain.data(), challenge.data(), chain.size());
  Sm4Context context;
  ScopedWipe wipe_context(context);
  SM4_SetKey(context, key);
  for (std::size_t offset = 0; offset < kMacInputSize; offset += kSm4BlockSize) {
    for (std::size_t i = 0; i < kSm4BlockSize; ++i) chain[i] ^= input[offset + i];
    SM4_CryptBlock(context.round_keys, chain.data(), chain.data());
  }
  // Only the first four bytes of the final chain leave the function; the rest is wiped.
  std::memcpy(mac.data(), chain.data(), mac.size());
  return mac;
}

void BuildChangeDevAuthKeyCommand(std::span<std::uint8_t, kChangeDevAuthKeyFrameSize> frame,
                                  std::span<const std::uint8_t, kDevAuthKeySize> current_key,
                                  std::span<const std::uint8_t, kDevAuthKeySize> new_key,
                                  std::span<const std::uint8_t, kAuthChallengeSize> challenge) {
  std::fill(frame.begin(), frame.end(), std::uint8_t{0});
  WriteHeader(frame, kClaSecure, kInsChangeDevAuthKey, 0x00, kDevAuthKeyP2);
  // The new key is exactly one block, so it needs no padding or marker. The frame is 10 header
  // bytes, 16 of ciphertext and 4 of MAC, 30 in all.
  EncryptBlock(current_key, new_key.data(), frame.data() + kDataOffset);
  AppendMac(frame, current_key, challenge);
}

bool BuildChangePinCommand(std::span<std::uint8_t, kChangePinFrameSize> frame,
                           std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                           std::span<const std::uint8_t, kAuthChallengeSize> challenge, std::uint8_t pin_type,
                           std::string_view old_pin, std::string_view new_pin) {
  // The PIN type travels as P2. The old PIN is the key and the new PIN the content; swapping the
  // two would still compile.
  return BuildPinChangeFrame(frame, kInsChangePin, pin_type, application_id, challenge, old_pin, new_pin);
}

bool BuildUnblockPinCommand(std::span<std::uint8_t, kUnblockPinFrameSize> frame,
                            std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                            std::span<const std::uint8_t, kAuthChallengeSize> challenge,
                            std::string_view admin_pin, std::string_view new_user_pin) {
  // Here the administrator's PIN takes the key role, so the user's old PIN is not needed.
  return BuildPinChangeFrame(frame, kInsUnblockPin, kUnblockP2, application_id, challenge, admin_pin,
                             new_user_pin);
}

bool BuildVerifyPinCommand(std::span<std::uint8_t, kVerifyPinFrameSize> frame,
                           std::span<const std::uint8_t, kSecureApplicationIdSize> application_id,
                           std::span<const std::uint8_t, kChallengeRandomSize> challenge, std::uint8_t pin_type,
                           std::string_view pin) {
  std::fill(frame.begin(), frame.end(), std::uint8_t{0});
  if (pin.size() > kMaxPinBlockContent) return false;
  WriteHeader(frame, kClaPlain, kInsVerifyPin, 0x00, pin_type);
  std::memcpy(frame.data() + kDataOffset, application_id.data(), application_id.size());
  PinKey key = DerivePinKey(pin);
  ScopedWipe wipe_key(key);
  PinBlock block;
  ScopedWipe wipe_block(block);
  // The PIN is not in the frame even in encrypted form: it only makes the key, and the content is
  // the card's challenge. Eight challenge bytes give 08 00, the challenge, 80 and five zeros.
  if (!MakePinBlock(challenge, block)) return false;
  EncryptBlock(key, block.data(), frame.data() + kDataOffset + kSecureApplicationIdSize);
  return true;
}

}  // namespace qvskf
