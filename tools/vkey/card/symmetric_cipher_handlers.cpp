// symmetric_cipher_handlers.cpp - SM4 encryption and decryption with a session key, in ECB or
// CBC, one-shot or as init, updates and final, with the chaining value kept on the card.
//
// The card pads nothing and removes no padding: its clients pad themselves and send whole
// blocks (6700 for any other length); the padding type of the init is taken and kept only.
// An init fixes the direction, the mode and the IV. A one-shot command starts afresh from the
// init each time; updates carry the chaining value on, and the final command processes its
// bytes (0 or whole blocks) and then sets the stream back to the init, ready for another.
// A data command for a key without an init of its direction is refused with 6985.
#include "card/status_words.h"
#include "card/symmetric_handlers.h"
#include "card/symmetric_session_keys.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsEncryptInit = 0xA4;
constexpr std::uint8_t kInsEncrypt = 0xA6;
constexpr std::uint8_t kInsEncryptUpdate = 0xA8;
constexpr std::uint8_t kInsEncryptFinal = 0xAA;
constexpr std::uint8_t kInsDecryptInit = 0xAC;
constexpr std::uint8_t kInsDecrypt = 0xAE;
constexpr std::uint8_t kInsDecryptUpdate = 0xB0;
constexpr std::uint8_t kInsDecryptFinal = 0xB2;

// Init: scope, key ID, algorithm identifier, IV length (2), IV, padding type (4), feedback bit
// length (4). ECB ignores the IV; CBC needs one of 16 bytes. The mode comes from the identifier
// (an SM4 identifier whose mode is neither ECB nor CBC is 6A99).
Response CipherInit(CardState& state, const Apdu& apdu, sm::Sm4Direction direction) {
  KeyStart start;
  SessionKey* key = nullptr;
  if (const std::uint16_t sw = ReadKeyStart(state, apdu.data, start, key); sw != kSwOk) return Response::Status(sw);
  const std::uint32_t mode = start.alg_id & kAlgModeMask;
  if (mode != kAlgModeEcb && mode != kAlgModeCbc) return Response::Status(kSwAlgorithmNotSupported);
  if (start.padding > kMaxPaddingType) return Response::Status(kSwWrongData);
  CipherState& cipher = key->cipher;
  cipher.started = false;
  cipher.direction = direction;
  cipher.mode = mode == kAlgModeEcb ? sm::Sm4Mode::kEcb : sm::Sm4Mode::kCbc;
  cipher.iv.fill(0);
  if (cipher.mode == sm::Sm4Mode::kCbc) {
    if (start.iv.size() != cipher.iv.size()) return Response::Status(kSwWrongData);
    std::copy(start.iv.begin(), start.iv.end(), cipher.iv.begin());
  }
  if (!cipher.stream.Init(key->key, cipher.mode, direction, cipher.iv) ||
      !cipher.oneshot.Init(key->key, cipher.mode, direction, cipher.iv)) {
    return Response::Status(kSwMemoryFailure);
  }
  cipher.started = true;
  return Response::Ok();
}

// Data commands: scope, key ID, data (whole blocks). Answers as many bytes as were sent.
Response CipherData(CardState& state, const Apdu& apdu, sm::Sm4Direction direction, Step step) {
  std::span<const std::uint8_t> in;
  SessionKey* key = nullptr;
  if (const std::uint16_t sw = ReadKeyData(state, apdu.data, in, key); sw != kSwOk) return Response::Status(sw);
  CipherState& cipher = key->cipher;
  if (!cipher.started || cipher.direction != direction) return Response::Status(kSwConditionsNotSatisfied);
  if (in.size() % sm::kSm4BlockSize != 0 || (step == Step::kOneShot && in.empty())) {
    return Response::Status(kSwWrongLength);
  }
  std::vector<std::uint8_t> out(in.size());
  bool done = false;
  if (step == Step::kOneShot) {
    done = cipher.oneshot.Restart(cipher.iv) && cipher.oneshot.Update(in, out);
  } else {
    done = cipher.stream.Update(in, out);
    // After the final block the stream starts again from the init's IV.
    if (step == Step::kFinal && done) done = cipher.stream.Restart(cipher.iv);
  }
  if (!done) {
    cipher.started = false;
    return Response::Status(kSwMemoryFailure);
  }
  return Response::Ok(std::move(out));
}

template <sm::Sm4Direction kDirection>
Response Init(CardState& state, const Apdu& apdu) {
  return CipherInit(state, apdu, kDirection);
}

template <sm::Sm4Direction kDirection, Step kStep>
Response Data(CardState& state, const Apdu& apdu) {
  return CipherData(state, apdu, kDirection, kStep);
}

}  // namespace

void RegisterCipherHandlers(Dispatch& dispatch) {
  using sm::Sm4Direction;
  dispatch.Add(kClaProprietary, kInsEncryptInit, Init<Sm4Direction::kEncrypt>);
  dispatch.Add(kClaProprietary, kInsEncrypt, Data<Sm4Direction::kEncrypt, Step::kOneShot>);
  dispatch.Add(kClaProprietary, kInsEncryptUpdate, Data<Sm4Direction::kEncrypt, Step::kUpdate>);
  dispatch.Add(kClaProprietary, kInsEncryptFinal, Data<Sm4Direction::kEncrypt, Step::kFinal>);
  dispatch.Add(kClaProprietary, kInsDecryptInit, Init<Sm4Direction::kDecrypt>);
  dispatch.Add(kClaProprietary, kInsDecrypt, Data<Sm4Direction::kDecrypt, Step::kOneShot>);
  dispatch.Add(kClaProprietary, kInsDecryptUpdate, Data<Sm4Direction::kDecrypt, Step::kUpdate>);
  dispatch.Add(kClaProprietary, kInsDecryptFinal, Data<Sm4Direction::kDecrypt, Step::kFinal>);
}

}  // namespace vkey::card
