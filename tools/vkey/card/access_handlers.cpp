// access_handlers.cpp - random numbers, external authentication, the device key, and the PINs.
//
// A challenge is the bytes the last random-number command gave out. External authentication
// compares the host's cryptogram with the challenge, zero-padded to 16 bytes, encrypted under the
// device authentication key; the protected commands use the padded challenge as their MAC's IV and
// the PIN verification expects the challenge itself inside its PIN block. Each challenge serves one
// attempt and is gone afterwards, whatever the outcome; a command refused before it compares
// anything (bad lengths, no such open application) leaves it pending.
//
// PIN tries: the retry counter is decremented and committed to the image before the comparison is
// made, and restored (in a second commit) only when the PIN was right, so a key that is killed in
// between never gives a free guess.
#include <algorithm>
#include <functional>

#include "card/block_cipher.h"
#include "card/byte_reader.h"
#include "card/device_info.h"
#include "card/handlers.h"
#include "card/pin_rules.h"
#include "card/sm_crypto.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kClaSecureMessaging = 0x84;
constexpr std::uint8_t kInsExternalAuth = 0x10;
constexpr std::uint8_t kInsChangeDevAuthKey = 0x12;
constexpr std::uint8_t kInsGetPinInfo = 0x14;
constexpr std::uint8_t kInsChangePin = 0x16;
constexpr std::uint8_t kInsVerifyPin = 0x18;
constexpr std::uint8_t kInsUnblockPin = 0x1A;
constexpr std::uint8_t kInsClearSecureState = 0x1C;
constexpr std::uint8_t kInsGetRandom = 0x50;
constexpr std::uint8_t kInsReadDevAuthKey = 0xEA;

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kMacSize = 4;
constexpr std::size_t kAppIdSize = 2;
constexpr std::uint8_t kPinTypeAdmin = 0;
constexpr std::uint8_t kPinTypeUser = 1;

Block PaddedChallenge(const std::vector<std::uint8_t>& challenge) {
  Block block{};
  std::copy(challenge.begin(), challenge.begin() + static_cast<std::ptrdiff_t>(std::min(challenge.size(), kBlockSize)),
            block.begin());
  return block;
}

std::span<const std::uint8_t, 16> BlockAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return bytes.subspan(offset).first<16>();
}

Response GetRandom(CardState& state, const Apdu& apdu) {
  if (!apdu.le || *apdu.le == 0 || *apdu.le > kMaxBufferSize || !apdu.data.empty()) {
    return Response::Status(kSwWrongLength);
  }
  std::vector<std::uint8_t> bytes(*apdu.le);
  if (!sm::RandomBytes(bytes)) return Response::Status(kSwMemoryFailure);
  // Only a challenge-sized answer can be a challenge; a bulk request leaves none pending.
  if (bytes.size() <= kBlockSize) {
    state.SetChallenge(bytes);
  } else {
    state.TakeChallenge();
  }
  return Response::Ok(std::move(bytes));
}

Response ExternalAuth(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kBlockSize) return Response::Status(kSwWrongLength);
  const std::optional<std::vector<std::uint8_t>> challenge = state.TakeChallenge();
  state.set_device_authenticated(false);
  if (!challenge) return Response::Status(kSwConditionsNotSatisfied);
  const std::optional<store::DeviceRecord> device = state.store().LoadDevice();
  if (!device) return Response::Status(kSwMemoryFailure);
  if (!device->dev_auth_key) return Response::Status(kSwConditionsNotSatisfied);
  Block expected{};
  if (!Sm4EncryptBlock(*device->dev_auth_key, PaddedChallenge(*challenge), expected)) {
    return Response::Status(kSwMemoryFailure);
  }
  if (!ConstantTimeEqual(expected, apdu.data)) return Response::Status(kSwAuthenticationFailed);
  state.set_device_authenticated(true);
  return Response::Ok();
}

// The device key leaves the card only wrapped, and only to a host that has just proved it knows it.
Response ReadDevAuthKey(CardState& state, const Apdu&) {
  if (!state.device_authenticated()) return Response::Status(kSwSecurityNotSatisfied);
  const std::optional<store::DeviceRecord> device = state.store().LoadDevice();
  if (!device) return Response::Status(kSwMemoryFailure);
  if (!device->dev_auth_key || !device->wrap_key) return Response::Status(kSwConditionsNotSatisfied);
  Block wrapped{};
  if (!Sm4EncryptBlock(*device->wrap_key, *device->dev_auth_key, wrapped)) return Response::Status(kSwMemoryFailure);
  return Response::Ok(std::vector<std::uint8_t>(wrapped.begin(), wrapped.end()));
}

// Checks the MAC that ends a protected command, computed under key from the padded challenge.
bool MacMatches(const Apdu& apdu, std::span<const std::uint8_t, 16> key, const Block& iv) {
  std::array<std::uint8_t, kMacSize> mac{};
  if (apdu.raw.size() < kMacSize || !CommandMac(key, iv, apdu.raw.first(apdu.raw.size() - kMacSize), mac)) {
    return false;
  }
  return ConstantTimeEqual(mac, apdu.raw.last(kMacSize));
}

Response ChangeDevAuthKey(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kBlockSize + kMacSize) return Response::Status(kSwWrongLength);
  const std::optional<std::vector<std::uint8_t>> challenge = state.TakeChallenge();
  if (!challenge) return Response::Status(kSwConditionsNotSatisfied);
  const std::optional<store::DeviceRecord> device = state.store().LoadDevice();
  if (!device) return Response::Status(kSwMemoryFailure);
  if (!device->dev_auth_key) return Response::Status(kSwConditionsNotSatisfied);
  if (!MacMatches(apdu, *device->dev_auth_key, PaddedChallenge(*challenge))) {
    return Response::Status(kSwSecureMessagingWrong);
  }
  Block new_key{};
  if (!Sm4DecryptBlock(*device->dev_auth_key, BlockAt(apdu.data, 0), new_key)) {
    return Response::Status(kSwMemoryFailure);
  }
  store::Store::Transaction tx(state.store());
  if (!tx.ok() || !state.store().SetDevAuthKey(new_key) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

// The application a PIN command names: its ID leads the data and it must be open.
struct PinTarget {
  OpenApplication* open = nullptr;
  store::ApplicationRecord record;
};

std::optional<std::uint16_t> ResolveApplication(CardState& state, std::span<const std::uint8_t> data,
                                                PinTarget& target) {
  if (data.size() < kAppIdSize) return kSwWrongLength;
  const std::uint16_t app_id = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  target.open = state.FindOpenApplication(app_id);
  if (target.open == nullptr) return kSwReferencedDataNotFound;
  const std::optional<store::ApplicationRecord> record = state.store().FindApplication(app_id);
  if (!record) return state.store().failed() ? kSwMemoryFailure : kSwReferencedDataNotFound;
  target.record = *record;
  return std::nullopt;
}

std::uint16_t RetriesLeftStatus(std::uint8_t remaining) {
  if (remaining == 0) return kSwPinBlocked;
  return static_cast<std::uint16_t>(kSwRetriesLeft | std::min<std::uint8_t>(remaining, 15));
}

// One try of a PIN. matches compares with the PIN's key; on_success adds the command's own changes
// to the transaction that restores the counter and returns the answer (9000 or a refusal of the
// data, which still restores the counter: the PIN itself was right). after_commit changes the
// card's RAM (the verified state) and runs only once that transaction is committed and the answer
// is 9000: a try answered 6581 leaves the card as it was.
Response TryPin(CardState& state, PinTarget& target, bool admin,
                const std::function<bool(const store::Key16&)>& matches,
                const std::function<std::uint16_t(const store::Key16&)>& on_success,
                const std::function<void()>& after_commit = {}) {
  store::PinRecord pin = admin ? target.record.admin : target.record.user;
  if (pin.remaining == 0) return Response::Status(kSwPinBlocked);
  --pin.remaining;
  {
    store::Store::Transaction tx(state.store());
    if (!tx.ok() || !state.store().UpdatePin(target.record.id, admin, pin) || !tx.Commit()) {
      return Response::Status(kSwMemoryFailure);
    }
  }
  if (!matches(pin.key)) {
    (admin ? target.open->admin_verified : target.open->user_verified) = false;
    // Exhausting the tries answers "no tries left"; only later tries meet the blocked PIN.
    return Response::Status(pin.remaining == 0 ? kSwRetriesLeft : RetriesLeftStatus(pin.remaining));
  }
  pin.remaining = pin.max_retries;
  store::Store::Transaction tx(state.store());
  if (!tx.ok() || !state.store().UpdatePin(target.record.id, admin, pin)) return Response::Status(kSwMemoryFailure);
  const std::uint16_t sw = on_success(pin.key);
  if (sw == kSwMemoryFailure || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  if (sw == kSwOk && after_commit) after_commit();
  return Response::Status(sw);
}

std::optional<bool> PinTypeIsAdmin(std::uint8_t p2) {
  if (p2 == kPinTypeAdmin) return true;
  if (p2 == kPinTypeUser) return false;
  return std::nullopt;
}

Response GetPinInfo(CardState& state, const Apdu& apdu) {
  const std::optional<bool> admin = PinTypeIsAdmin(apdu.p2);
  if (!admin) return Response::Status(kSwWrongP1P2);
  if (apdu.data.size() != kAppIdSize) return Response::Status(kSwWrongLength);
  PinTarget target;
  if (const auto refused = ResolveApplication(state, apdu.data, target)) return Response::Status(*refused);
  const store::PinRecord& pin = *admin ? target.record.admin : target.record.user;
  return Response::Ok({pin.max_retries, pin.remaining, static_cast<std::uint8_t>(pin.is_default ? 1 : 0)});
}

Response VerifyPin(CardState& state, const Apdu& apdu) {
  const std::optional<bool> admin = PinTypeIsAdmin(apdu.p2);
  if (!admin) return Response::Status(kSwWrongP1P2);
  if (apdu.data.size() != kAppIdSize + kBlockSize) return Response::Status(kSwWrongLength);
  PinTarget target;
  if (const auto refused = ResolveApplication(state, apdu.data, target)) return Response::Status(*refused);
  const std::optional<std::vector<std::uint8_t>> challenge = state.TakeChallenge();
  if (!challenge || challenge->size() > kPinMaxLength) return Response::Status(kSwConditionsNotSatisfied);
  const Block expected = MakePinBlock(*challenge);
  return TryPin(
      state, target, *admin,
      [&](const store::Key16& key) {
        Block plain{};
        return Sm4DecryptBlock(key, BlockAt(apdu.data, kAppIdSize), plain) && ConstantTimeEqual(plain, expected);
      },
      [](const store::Key16&) { return kSwOk; },
      [&] { (*admin ? target.open->admin_verified : target.open->user_verified) = true; });
}

// Change and unblock: a PIN's key authenticates the command (its MAC) and carries the new PIN.
Response ProtectedPinCommand(CardState& state, const Apdu& apdu, bool key_is_admin, bool target_is_admin) {
  if (apdu.data.size() != kAppIdSize + kBlockSize + kMacSize) return Response::Status(kSwWrongLength);
  PinTarget target;
  if (const auto refused = ResolveApplication(state, apdu.data, target)) return Response::Status(*refused);
  const std::optional<std::vector<std::uint8_t>> challenge = state.TakeChallenge();
  if (!challenge) return Response::Status(kSwConditionsNotSatisfied);
  const Block iv = PaddedChallenge(*challenge);
  return TryPin(
      state, target, key_is_admin, [&](const store::Key16& key) { return MacMatches(apdu, key, iv); },
      [&](const store::Key16& key) -> std::uint16_t {
        Block plain{};
        if (!Sm4DecryptBlock(key, BlockAt(apdu.data, kAppIdSize), plain)) return kSwMemoryFailure;
        const std::optional<std::vector<std::uint8_t>> new_pin = ParsePinBlock(plain);
        if (!new_pin || new_pin->empty()) return kSwWrongData;
        store::PinRecord updated = target_is_admin ? target.record.admin : target.record.user;
        if (!PinKey(*new_pin, updated.key)) return kSwMemoryFailure;
        updated.remaining = updated.max_retries;
        updated.is_default = false;
        if (!state.store().UpdatePin(target.record.id, target_is_admin, updated)) return kSwMemoryFailure;
        return kSwOk;
      });
}

Response ChangePin(CardState& state, const Apdu& apdu) {
  const std::optional<bool> admin = PinTypeIsAdmin(apdu.p2);
  if (!admin) return Response::Status(kSwWrongP1P2);
  return ProtectedPinCommand(state, apdu, *admin, *admin);
}

Response UnblockPin(CardState& state, const Apdu& apdu) {
  // Authenticated by the administrator PIN; sets a new user PIN with a full counter.
  return ProtectedPinCommand(state, apdu, true, false);
}

Response ClearSecureState(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kAppIdSize) return Response::Status(kSwWrongLength);
  PinTarget target;
  if (const auto refused = ResolveApplication(state, apdu.data, target)) return Response::Status(*refused);
  target.open->admin_verified = false;
  target.open->user_verified = false;
  return Response::Ok();
}

}  // namespace

void RegisterAccessHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsGetRandom, GetRandom);
  dispatch.Add(kClaProprietary, kInsExternalAuth, ExternalAuth);
  dispatch.Add(kClaProprietary, kInsReadDevAuthKey, ReadDevAuthKey);
  dispatch.Add(kClaSecureMessaging, kInsChangeDevAuthKey, ChangeDevAuthKey);
  dispatch.Add(kClaProprietary, kInsGetPinInfo, GetPinInfo);
  dispatch.Add(kClaProprietary, kInsVerifyPin, VerifyPin);
  dispatch.Add(kClaSecureMessaging, kInsChangePin, ChangePin);
  dispatch.Add(kClaSecureMessaging, kInsUnblockPin, UnblockPin);
  dispatch.Add(kClaProprietary, kInsClearSecureState, ClearSecureState);
}

}  // namespace vkey::card
