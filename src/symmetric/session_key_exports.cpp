// Loading session keys onto the card (a plain key, or one wrapped with SM2) and closing the
// handles of keys, MACs, digests and agreements.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "device/registry.h"
#include "device/trace.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/key_slot.h"
#include "symmetric/session_key_commands.h"
#include "symmetric/symm_key_snapshot.h"

using namespace qvskf;

namespace {

// The card answers 6A8C when it no longer holds the key: for a close, that is as good as released.
constexpr ULONG kSwKeyAlreadyReleased = 0x6A8C;

[[nodiscard]] bool Released(ULONG rv) { return rv == SAR_OK || rv == kSwKeyAlreadyReleased; }

// Releases the key the device held before a plain load. With a container open that is the key in
// the device's own slot, under the container's scope; otherwise the key named by the snapshot of
// the last plain load (on whichever device), under the device-wide scope of four zero bytes.
void ReleasePreviousKey(DeviceNode& node) {
  std::uint8_t scope[kKeyScopeSize] = {};
  std::uint8_t key_id[kKeyIdSize] = {};
  if (node.slots.container.IsOpen()) {
    WriteKeyScope(node, scope);
    std::memcpy(key_id, node.slots.key.key_id, kKeyIdSize);
  } else {
    SymmKeySnapshotKeyId(key_id);
  }
  // Whatever the card answers, the load goes on: the old key may be long gone.
  (void)SendReleaseSessionKey(node, scope, key_id);
}

}  // namespace

extern "C" ULONG SKF_CALL SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  ExportTrace trace("SKF_SetSymmKey");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pbKey == nullptr || phKey == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!PassesFamilyTest(ulAlgID)) return trace.Fail(SAR_KEYINFOTYPEERR, __LINE__);
  if (!PassesLoadModeTest(ulAlgID)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  ReleasePreviousKey(*node);
  std::uint8_t key_id[kKeyIdSize] = {};
  const std::span<const std::uint8_t, kSessionKeySize> key(pbKey, kSessionKeySize);
  if (ULONG rv = SendSetSymmetricKey(*node, ulAlgID, key, key_id); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  FillKeySlot(*node, key_id, ulAlgID);
  *phKey = IssueHandle(*node, HandleKind::kKey);
  SaveSymmKeySnapshot(*node);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                               ULONG ulWrapedLen, HANDLE* phKey) {
  ExportTrace trace("SKF_ImportSessionKey");
  if (hContainer == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ContainerSlot> container = FindContainer(hContainer);
  if (!container || !container->IsOpen()) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pbWrapedData == nullptr || ulWrapedLen == 0 || phKey == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (!PassesFamilyTest(ulAlgId)) return trace.Fail(SAR_KEYINFOTYPEERR, __LINE__);
  // The blob is read by its own fields; beyond the test for zero its stated length is not used.
  const ECCCIPHERBLOB& wrapped = *reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
  if (wrapped.CipherLen != kWrappedKeyCipherLength) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The container's device is the record that holds it; its application slot must be that
  // record's own.
  DeviceNode* node = &container.record();
  if (container->application != &node->slots.application) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  std::uint8_t key_id[kKeyIdSize] = {};
  if (ULONG rv = SendImportSessionKey(*node, node->slots.application.ApplicationId(), container->container_id,
                                      ulAlgId, wrapped, key_id);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  FillKeySlot(*node, key_id, ulAlgId);
  *phKey = IssueHandle(*node, HandleKind::kKey);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_CloseHandle(HANDLE hHandle) {
  ExportTrace trace("SKF_CloseHandle");
  if (hHandle == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (const Pinned<KeySlot> key = FindKeySlot(hHandle)) {
    // Closing a key that is not live (closed already, or cleared by a new container) sends nothing.
    if (!key->IsLive() || key->device == nullptr) return trace.Ok();
    DeviceNode& node = *key->device;
    std::uint8_t scope[kKeyScopeSize];
    WriteKeyScope(node, scope);
    const ULONG rv = SendReleaseSessionKey(node, scope, key->key_id);
    if (!Released(rv)) return trace.Fail(rv, __LINE__);
    node.ClearKeyAndMac();
    return trace.Ok();
  }
  if (const Pinned<MacSlot> mac = FindMacSlot(hHandle)) {
    if (!mac->IsLive() || mac->device == nullptr) return trace.Ok();
    // The MAC ends with the release of the key it was computed under; the key slot itself stays
    // live, although the card no longer holds the key.
    DeviceNode& node = *mac->device;
    std::uint8_t scope[kKeyScopeSize];
    WriteKeyScope(node, scope);
    const ULONG rv = SendReleaseSessionKey(node, scope, node.slots.key.key_id);
    if (!Released(rv)) return trace.Fail(rv, __LINE__);
    *mac = MacSlot{};
    return trace.Ok();
  }
  if (const Pinned<HashSlot> hash = FindHashSlot(hHandle)) {
    // The running digest lives on the card; closing only forgets the handle.
    *hash = HashSlot{};
    return trace.Ok();
  }
  // Any other handle (an agreement, a device, application or container handle, or one that belongs
  // to no record, such as a handle of a device already disconnected) has nothing to close: cleanup
  // code that closes after disconnecting must not see an error. A handle that is no part of a
  // registered record is not read at all: it may be freed memory.
  return trace.Ok();
}
