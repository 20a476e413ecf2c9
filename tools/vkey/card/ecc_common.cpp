// ecc_common.cpp - fields of SM2 values in commands and answers; container key pairs.
#include "card/ecc_common.h"

#include <algorithm>
#include <map>
#include <utility>

#include "card/status_words.h"

namespace vkey::card {

// Converts SM2 values between command bytes, answer bytes and store records, and caches loaded key
// objects for the handlers. Readers consume fields in wire order and the Put functions append them
// in the same order. Container keys go from the store through LoadContainerKeyPair into
// ContainerKeyObject, while keys supplied by a caller go through PublicKeyObject. Both caches live
// in the CardState's EccKeyRam.
bool ReadScalar(ByteReader& reader, sm::Scalar& out) {
  std::span<const std::uint8_t> bytes;
  if (!reader.Bytes(out.size(), bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// The two errors differ in how far the reader got. kSwWrongLength means the input ran short, while
// kSwWrongData means the whole key was consumed but is unusable, so a caller can go on parsing and
// report the bad key after its access checks.
std::uint16_t ReadPublicKey(ByteReader& reader, sm::Sm2PublicKey& key) {
  std::uint32_t bits = 0;
  if (!reader.U32(bits) || !ReadScalar(reader, key.x) || !ReadScalar(reader, key.y)) return kSwWrongLength;
  if (bits != kSm2KeyBits || !sm::Sm2IsValidPublicKey(key)) return kSwWrongData;
  return kSwOk;
}

std::uint16_t ReadPrivateKey(ByteReader& reader, sm::Sm2PrivateKey& key) {
  std::uint32_t bits = 0;
  if (!reader.U32(bits) || !ReadScalar(reader, key.d)) return kSwWrongLength;
  if (bits != kSm2KeyBits || !sm::Sm2IsValidPrivateKey(key.d)) return kSwWrongData;
  return kSwOk;
}

void PutScalar(std::vector<std::uint8_t>& out, const sm::Scalar& value) { PutBytes(out, value); }

void PutPoint(std::vector<std::uint8_t>& out, const sm::Sm2PublicKey& key) {
  PutScalar(out, key.x);
  PutScalar(out, key.y);
}

void PutKeyBits(std::vector<std::uint8_t>& out) { PutU32(out, kSm2KeyBits); }

// C3 goes before C2, and C2 carries a 4-byte length because its size varies with the plaintext.
void PutCiphertext(std::vector<std::uint8_t>& out, const sm::Sm2Ciphertext& ciphertext) {
  PutScalar(out, ciphertext.c1_x);
  PutScalar(out, ciphertext.c1_y);
  PutBytes(out, ciphertext.c3);
  PutU32(out, static_cast<std::uint32_t>(ciphertext.c2.size()));
  PutBytes(out, ciphertext.c2);
}

std::uint16_t LoadContainerKeyPair(CardState& state, std::uint16_t container_id, store::KeyUsage usage,
                                   sm::Sm2KeyPair& pair) {
  store::Store& image = state.store();
  // Clearing the failure record first lets failed() below tell a store error from a pair that does
  // not exist.
  image.ClearFailure();
  std::optional<store::KeyPairRecord> record = image.LoadKeyPair(container_id, usage);
  if (!record) return image.failed() ? kSwMemoryFailure : kSwReferencedDataNotFound;
  // The destinations are fixed-size arrays, so every length must match before copying; otherwise
  // the copies could overrun them, and pair stays untouched.
  const bool well_formed = record->private_key.size() == pair.private_key.d.size() &&
                           record->public_x.size() == pair.public_key.x.size() &&
                           record->public_y.size() == pair.public_key.y.size();
  if (well_formed) {
    std::copy(record->private_key.begin(), record->private_key.end(), pair.private_key.d.begin());
    std::copy(record->public_x.begin(), record->public_x.end(), pair.public_key.x.begin());
    std::copy(record->public_y.begin(), record->public_y.end(), pair.public_key.y.begin());
  }
  // The record's copy of the private key is wiped whether or not it was well formed.
  sm::Wipe(record->private_key);
  return well_formed ? kSwOk : kSwMemoryFailure;
}

namespace {

// Bounds on what the card keeps: every container of a full card has two pairs (16 applications of
// 32 containers), far more than a host uses at once, so the cache is emptied when it is full.
constexpr std::size_t kMaxContainerKeyObjects = 64;
constexpr std::size_t kMaxPublicKeyObjects = 4;

struct EccKeyRam : GroupRam {
  std::map<std::pair<std::uint16_t, store::KeyUsage>, sm::Sm2PrivateKeyObject> container_keys;
  std::vector<sm::Sm2PublicKeyObject> public_keys;
  std::size_t next_public = 0;  // the slot the next new public key takes once all are in use
};

}  // namespace

// Reads the stored pair on every call, even on a cache hit, so a replaced or missing pair is
// noticed. Use the returned pointer before asking for another key, since a later call may empty
// the cache.
std::uint16_t ContainerKeyObject(CardState& state, std::uint16_t container_id, store::KeyUsage usage,
                                 sm::Sm2PrivateKeyObject*& key) {
  sm::Sm2KeyPair pair;
  if (const std::uint16_t sw = LoadContainerKeyPair(state, container_id, usage, pair); sw != kSwOk) return sw;
  EccKeyRam& ram = state.Ram<EccKeyRam>();
  const auto slot = std::make_pair(container_id, usage);
  auto found = ram.container_keys.find(slot);
  // A cached object counts only if it holds the pair just read; a stale one is reloaded in place
  // below.
  if (found != ram.container_keys.end() && found->second.Holds(pair)) {
    key = &found->second;
    return kSwOk;
  }
  if (found == ram.container_keys.end()) {
    // Only a new slot can trigger this: with 64 entries held, the 65th empties the map and starts
    // again with one.
    if (ram.container_keys.size() >= kMaxContainerKeyObjects) ram.container_keys.clear();
    found = ram.container_keys.try_emplace(slot).first;
  }
  if (!found->second.Load(pair)) {
    // A failed load must not leave an entry without a usable key.
    ram.container_keys.erase(found);
    return kSwMemoryFailure;
  }
  key = &found->second;
  return kSwOk;
}

// The result points into a vector that may reallocate or overwrite a slot on a later miss, so it
// is good only until the next call. Null means the key could not be loaded.
sm::Sm2PublicKeyObject* PublicKeyObject(CardState& state, const sm::Sm2PublicKey& key) {
  EccKeyRam& ram = state.Ram<EccKeyRam>();
  for (sm::Sm2PublicKeyObject& object : ram.public_keys) {
    if (object.Holds(key)) return &object;
  }
  // Loading into a local object first keeps the cached keys intact if the load fails.
  sm::Sm2PublicKeyObject object;
  if (!object.Load(key)) return nullptr;
  if (ram.public_keys.size() < kMaxPublicKeyObjects) {
    ram.public_keys.push_back(std::move(object));
    return &ram.public_keys.back();
  }
  sm::Sm2PublicKeyObject& slot = ram.public_keys[ram.next_public];
  // Replacement goes round the slots in the order 0, 1, 2, 3, 0, regardless of how recently each
  // was used.
  ram.next_public = (ram.next_public + 1) % kMaxPublicKeyObjects;
  slot = std::move(object);
  return &slot;
}

// Leaves the key cache alone, since ContainerKeyObject compares its entry with the stored pair at
// the next use.
std::uint16_t SaveContainerKeyPair(CardState& state, std::uint16_t container_id, store::KeyUsage usage,
                                   const sm::Sm2KeyPair& pair) {
  store::Store& image = state.store();
  store::KeyPairRecord record{
      store::Bytes(pair.private_key.d.begin(), pair.private_key.d.end()),
      store::Bytes(pair.public_key.x.begin(), pair.public_key.x.end()),
      store::Bytes(pair.public_key.y.begin(), pair.public_key.y.end()),
  };
  store::Store::Transaction transaction(image);
  const bool saved = transaction.ok() && image.SaveKeyPair(container_id, usage, record) && transaction.Commit();
  // Wiped after success and failure alike; the caller's pair remains the caller's to handle.
  sm::Wipe(record.private_key);
  return saved ? kSwOk : kSwMemoryFailure;
}

}  // namespace vkey::card
