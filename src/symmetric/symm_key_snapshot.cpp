#include "symmetric/symm_key_snapshot.h"

#include <cstring>
#include <mutex>

namespace qvskf {

namespace {

// Two threads loading keys on two devices would otherwise tear the copy.
std::mutex g_snapshot_lock;
HandleSlotArea g_snapshot{};

}  // namespace

void SaveSymmKeySnapshot(const DeviceNode& node) {
  std::lock_guard<std::mutex> lock(g_snapshot_lock);
  g_snapshot = node.slots;
}

void SymmKeySnapshotKeyId(std::uint8_t out[kKeyIdSize]) {
  std::lock_guard<std::mutex> lock(g_snapshot_lock);
  std::memcpy(out, g_snapshot.key.key_id, kKeyIdSize);
}

}  // namespace qvskf
