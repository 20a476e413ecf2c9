// symmetric_digest_handlers.cpp - SM3 digests on the card, one-shot or streamed, plain or
// starting with the Z value of an SM2 public key and a signer's ID.
//
// The card keeps one digest at a time. The init fixes whether it starts with Z; a one-shot
// digest starts afresh from the init each time; updates add to the running digest; the final
// command answers it and starts the running digest again from the init. A digest command before
// any init is refused with 6985.
#include "card/ecc_common.h"
#include "card/status_words.h"
#include "card/symmetric_handlers.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsDigestInit = 0xB4;
constexpr std::uint8_t kInsDigest = 0xB6;
constexpr std::uint8_t kInsDigestUpdate = 0xB8;
constexpr std::uint8_t kInsDigestFinal = 0xBA;

struct DigestRam : GroupRam {
  bool started = false;
  std::optional<sm::Digest> z;  // the Z value the digest starts with, when the init gave a key
  sm::Sm3Stream running;
  sm::Sm3Stream oneshot;  // started afresh by every one-shot digest
};

bool Restart(DigestRam& ram) {
  ram.started = ram.running.Init() && (!ram.z || ram.running.Update(*ram.z));
  return ram.started;
}

// Init: nothing, or the bit length, X, Y, the ID length (4) and the ID.
Response DigestInit(CardState& state, const Apdu& apdu) {
  DigestRam& ram = state.Ram<DigestRam>();
  std::optional<sm::Digest> z;
  if (!apdu.data.empty()) {
    ByteReader reader(apdu.data);
    sm::Sm2PublicKey key;
    const std::uint16_t key_sw = ReadPublicKey(reader, key);
    std::uint32_t id_size = 0;
    std::span<const std::uint8_t> id;
    if (key_sw == kSwWrongLength || !reader.U32(id_size) || !reader.Bytes(id_size, id) || reader.remaining() != 0) {
      return Response::Status(kSwWrongLength);
    }
    if (key_sw != kSwOk) return Response::Status(key_sw);
    sm::Digest value{};
    if (!sm::Sm2ComputeZ(key, id, value)) return Response::Status(kSwWrongData);  // ID too long for ENTL
    z = value;
  }
  ram.z = z;
  if (!Restart(ram)) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

Response DigestAnswer(const sm::Digest& digest) { return Response::Ok(std::vector<std::uint8_t>(digest.begin(), digest.end())); }

// The whole message; answers its digest.
Response DigestOneShot(CardState& state, const Apdu& apdu) {
  DigestRam& ram = state.Ram<DigestRam>();
  if (!ram.started) return Response::Status(kSwConditionsNotSatisfied);
  sm::Sm3Stream& stream = ram.oneshot;
  sm::Digest digest{};
  if (!stream.Init() || (ram.z && !stream.Update(*ram.z)) || !stream.Update(apdu.data) || !stream.Final(digest)) {
    return Response::Status(kSwMemoryFailure);
  }
  return DigestAnswer(digest);
}

Response DigestUpdate(CardState& state, const Apdu& apdu) {
  DigestRam& ram = state.Ram<DigestRam>();
  if (!ram.started) return Response::Status(kSwConditionsNotSatisfied);
  if (!ram.running.Update(apdu.data)) {
    ram.started = false;
    return Response::Status(kSwMemoryFailure);
  }
  return Response::Ok();
}

Response DigestFinal(CardState& state, const Apdu&) {
  DigestRam& ram = state.Ram<DigestRam>();
  if (!ram.started) return Response::Status(kSwConditionsNotSatisfied);
  sm::Digest digest{};
  if (!ram.running.Final(digest) || !Restart(ram)) {
    ram.started = false;
    return Response::Status(kSwMemoryFailure);
  }
  return DigestAnswer(digest);
}

}  // namespace

void RegisterDigestHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsDigestInit, DigestInit);
  dispatch.Add(kClaProprietary, kInsDigest, DigestOneShot);
  dispatch.Add(kClaProprietary, kInsDigestUpdate, DigestUpdate);
  dispatch.Add(kClaProprietary, kInsDigestFinal, DigestFinal);
}

}  // namespace vkey::card
