// symmetric_mac_handlers.cpp - SM4 CBC-MAC with a session key: the last block of SM4-CBC over
// the data from the init's IV.
//
// As with the ciphers, the card takes whole blocks only (6700 otherwise) and pads nothing. The
// init fixes the IV (none, meaning zeros, or 16 bytes). A one-shot MAC starts afresh from the
// init each time; updates carry the chaining value on; the final command takes its last bytes
// (0 or whole blocks), answers the MAC and sets the computation back to the init. A MAC over
// no block at all is refused with 6700; a data command without an init with 6985.
#include "card/status_words.h"
#include "card/symmetric_handlers.h"
#include "card/symmetric_session_keys.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsMacInit = 0xBC;
constexpr std::uint8_t kInsMac = 0xBE;
constexpr std::uint8_t kInsMacUpdate = 0xC0;
constexpr std::uint8_t kInsMacFinal = 0xC2;

// Init: scope, key ID, algorithm identifier (an SM4 MAC identifier), IV length (2), IV, padding
// type (4), feedback bit length (4).
Response MacInit(CardState& state, const Apdu& apdu) {
  KeyStart start;
  SessionKey* key = nullptr;
  if (const std::uint16_t sw = ReadKeyStart(state, apdu.data, start, key); sw != kSwOk) return Response::Status(sw);
  if ((start.alg_id & kAlgModeMask) != kAlgModeMac) return Response::Status(kSwAlgorithmNotSupported);
  if (start.padding > kMaxPaddingType || (!start.iv.empty() && start.iv.size() != sm::kSm4BlockSize)) {
    return Response::Status(kSwWrongData);
  }
  MacState& mac = key->mac;
  mac.started = false;
  mac.iv.fill(0);
  std::copy(start.iv.begin(), start.iv.end(), mac.iv.begin());
  if (!mac.stream.Init(key->key, mac.iv)) return Response::Status(kSwMemoryFailure);
  mac.started = true;
  return Response::Ok();
}

// Data commands: scope, key ID, data. One-shot and final answer the 16-byte MAC.
template <Step kStep>
Response MacData(CardState& state, const Apdu& apdu) {
  std::span<const std::uint8_t> data;
  SessionKey* key = nullptr;
  if (const std::uint16_t sw = ReadKeyData(state, apdu.data, data, key); sw != kSwOk) return Response::Status(sw);
  MacState& mac = key->mac;
  if (!mac.started) return Response::Status(kSwConditionsNotSatisfied);
  if (data.size() % sm::kSm4BlockSize != 0) return Response::Status(kSwWrongLength);

  if constexpr (kStep == Step::kOneShot) {
    if (data.empty()) return Response::Status(kSwWrongLength);
    sm::Sm4Block value{};
    if (!sm::Sm4CbcMacCompute(key->key, mac.iv, data, value)) return Response::Status(kSwMemoryFailure);
    return Response::Ok(std::vector<std::uint8_t>(value.begin(), value.end()));
  } else {
    if (!mac.stream.Update(data)) {
      mac.started = false;
      return Response::Status(kSwMemoryFailure);
    }
    if constexpr (kStep == Step::kUpdate) {
      return Response::Ok();
    } else {
      const std::size_t blocks = mac.stream.Blocks();
      const sm::Sm4Block value = mac.stream.Value();
      if (!mac.stream.Init(key->key, mac.iv)) {
        mac.started = false;
        return Response::Status(kSwMemoryFailure);
      }
      if (blocks == 0) return Response::Status(kSwWrongLength);
      return Response::Ok(std::vector<std::uint8_t>(value.begin(), value.end()));
    }
  }
}

}  // namespace

void RegisterMacHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsMacInit, MacInit);
  dispatch.Add(kClaProprietary, kInsMac, MacData<Step::kOneShot>);
  dispatch.Add(kClaProprietary, kInsMacUpdate, MacData<Step::kUpdate>);
  dispatch.Add(kClaProprietary, kInsMacFinal, MacData<Step::kFinal>);
}

}  // namespace vkey::card
