// symmetric_session_keys.cpp - the card's table of session keys.
#include "card/symmetric_session_keys.h"

#include <array>
#include <iterator>

#include "card/status_words.h"

namespace vkey::card {
namespace {

struct SessionKeyRam : GroupRam {
  std::map<std::uint16_t, SessionKey> keys;
};

// A container's keys go once the container is no longer open (closed, deleted, its application
// closed); checked at every look-up, so no command ever finds such a key.
SessionKeyRam& LiveKeys(CardState& state) {
  SessionKeyRam& ram = state.Ram<SessionKeyRam>();
  for (auto it = ram.keys.begin(); it != ram.keys.end();) {
    if (!it->second.scope.DeviceWide() && CheckKeyScope(state, it->second.scope) != kSwOk) {
      it = ram.keys.erase(it);  // SessionKey's members wipe themselves
    } else {
      ++it;
    }
  }
  return ram;
}

}  // namespace

std::uint16_t CheckSessionKeyAlgorithm(std::uint32_t alg_id) {
  return (alg_id & kAlgFamilyMask) == kAlgFamilySm4 ? kSwOk : kSwAlgorithmNotSupported;
}

bool ReadKeyScope(ByteReader& reader, KeyScope& scope) {
  return reader.U16(scope.app_id) && reader.U16(scope.container_id);
}

std::uint16_t CheckKeyScope(const CardState& state, const KeyScope& scope) {
  if (scope.DeviceWide()) return kSwOk;
  return state.CheckContainerAccess(scope.app_id, scope.container_id, ContainerNeed::kNothing);
}

std::uint16_t AddSessionKey(CardState& state, const KeyScope& scope, std::uint32_t alg_id, const sm::Sm4Key& key,
                            std::uint16_t& key_id) {
  SessionKeyRam& ram = LiveKeys(state);
  if (ram.keys.size() >= kMaxSessionKeys) return kSwNotEnoughMemory;
  // Random IDs: a host that mixes up two keys' IDs (its release of "the last key" may carry an
  // ID another card gave out) then finds nothing here rather than releasing the wrong key.
  std::uint16_t id = 0;
  do {
    std::array<std::uint8_t, 2> random{};
    if (!sm::RandomBytes(random)) return kSwMemoryFailure;
    id = static_cast<std::uint16_t>(random[0] << 8 | random[1]);
  } while (id == 0 || ram.keys.count(id) != 0);
  SessionKey& entry = ram.keys[id];
  entry.scope = scope;
  entry.alg_id = alg_id;
  entry.key = key;
  key_id = id;
  return kSwOk;
}

std::uint16_t FindSessionKey(CardState& state, const KeyScope& scope, std::uint16_t key_id, SessionKey*& key) {
  if (const std::uint16_t sw = CheckKeyScope(state, scope); sw != kSwOk) return sw;
  SessionKeyRam& ram = LiveKeys(state);
  const auto it = ram.keys.find(key_id);
  if (it == ram.keys.end()) return kSwKeyNotFound;
  if (!it->second.scope.DeviceWide() && !(it->second.scope == scope)) return kSwKeyNotFound;
  key = &it->second;
  return kSwOk;
}

std::uint16_t ReleaseSessionKey(CardState& state, const KeyScope& scope, std::uint16_t key_id) {
  SessionKey* key = nullptr;
  if (const std::uint16_t sw = FindSessionKey(state, scope, key_id, key); sw != kSwOk) return sw;
  state.Ram<SessionKeyRam>().keys.erase(key_id);
  return kSwOk;
}

std::size_t SessionKeyCount(CardState& state) { return LiveKeys(state).keys.size(); }

std::uint16_t ReadKeyStart(CardState& state, std::span<const std::uint8_t> request, KeyStart& start,
                           SessionKey*& key) {
  ByteReader reader(request);
  KeyScope scope;
  std::uint16_t key_id = 0;
  std::uint16_t iv_size = 0;
  if (!ReadKeyScope(reader, scope) || !reader.U16(key_id) || !reader.U32(start.alg_id) || !reader.U16(iv_size) ||
      !reader.Bytes(iv_size, start.iv) || !reader.U32(start.padding) || !reader.U32(start.feed_bits) ||
      reader.remaining() != 0) {
    return kSwWrongLength;
  }
  if (const std::uint16_t sw = FindSessionKey(state, scope, key_id, key); sw != kSwOk) return sw;
  return CheckSessionKeyAlgorithm(start.alg_id);
}

std::uint16_t ReadKeyData(CardState& state, std::span<const std::uint8_t> request,
                          std::span<const std::uint8_t>& data, SessionKey*& key) {
  ByteReader reader(request);
  KeyScope scope;
  std::uint16_t key_id = 0;
  if (!ReadKeyScope(reader, scope) || !reader.U16(key_id)) return kSwWrongLength;
  data = reader.rest();
  return FindSessionKey(state, scope, key_id, key);
}

}  // namespace vkey::card
