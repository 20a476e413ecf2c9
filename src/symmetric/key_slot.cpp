#include "symmetric/key_slot.h"

#include <cstring>

namespace qvskf {

void FillKeySlot(DeviceNode& node, const std::uint8_t key_id[kKeyIdSize], ULONG alg_id) {
  node.ClearKeyAndMac();
  KeySlot& slot = node.slots.key;
  slot.tag = kKeySlotTag;
  slot.device = &node;
  std::memcpy(slot.key_id, key_id, kKeyIdSize);
  slot.alg_id = alg_id;
}

void WriteKeyScope(const DeviceNode& node, std::uint8_t out[kKeyScopeSize]) {
  std::memset(out, 0, kKeyScopeSize);
  if (!node.slots.container.IsOpen()) return;
  // The application ID is read from this record's own application slot, not through the
  // container's pointer, so a stale pointer is never followed.
  std::memcpy(out, node.slots.application.ApplicationId(), 2);
  std::memcpy(out + 2, node.slots.container.container_id, 2);
}

}  // namespace qvskf
