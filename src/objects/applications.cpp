// The application exports: create, enumerate, delete, open and close the applications on a key.
#include <cstring>
#include <string_view>

#include "device/registry.h"
#include "device/trace.h"
#include "objects/application_commands.h"
#include "objects/object_limits.h"
#include "skf.h"

using namespace qvskf;

namespace {

// The device's one application slot now holds the application the card just opened.
HAPPLICATION FillApplicationSlot(DeviceNode& node, const ApplicationRecord& record) {
  // There is one slot per device, so an application opened earlier is replaced here. The device
  // pointer is kept because SKF_CloseApplication gets only the application handle and finds its
  // way back to the device through this slot.
  ApplicationSlot& slot = node.slots.application;
  slot.device = &node;
  slot.open_marker = kApplicationOpenMarker;
  std::memcpy(slot.record, record.data(), record.size());
  return IssueHandle(node, HandleKind::kApplication);
}

}  // namespace

// Creates the application and then opens it by name, because the create command hands back no
// record and the slot needs one. The slot area is cleared only after both commands succeed, and
// before the slot is filled; in the other order the clearing would discard the application just
// opened. The handle is written last, so a failure leaves the caller's variable untouched.
extern "C" ULONG SKF_CALL SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                                DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                                DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                                HAPPLICATION* phApplication) {
  ExportTrace trace("SKF_CreateApplication");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  // Arguments are looked at only after the device has been found and is connected, so a bad handle
  // or a removed device is reported ahead of a null pointer.
  if (szAppName == nullptr || szAdminPin == nullptr || szUserPin == nullptr || phApplication == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  // A result above the limit means the text is too long: a name of 33 characters gives
  // SAR_NAMELENERR. An empty name passes this check.
  const std::size_t name_length = BoundedLength(szAppName, kMaxApplicationNameLength);
  if (name_length > kMaxApplicationNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  // Unlike the name, a PIN may not be empty. With the limit of 13, lengths 0 and 14 both give
  // SAR_PIN_LEN_RANGE. The limit also keeps the zero padding in WritePinField from wrapping.
  const std::size_t admin_length = BoundedLength(szAdminPin, kMaxPinLength);
  if (admin_length == 0 || admin_length > kMaxPinLength) return trace.Fail(SAR_PIN_LEN_RANGE, __LINE__);
  const std::size_t user_length = BoundedLength(szUserPin, kMaxPinLength);
  if (user_length == 0 || user_length > kMaxPinLength) return trace.Fail(SAR_PIN_LEN_RANGE, __LINE__);
  if (dwAdminPinRetryCount == 0 || dwUserPinRetryCount == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!IsKnownRights(dwCreateFileRights)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);

  const std::string_view name(szAppName, name_length);
  // The views point into the caller's strings and nothing is copied here, so the strings must stay
  // unchanged until the command has been built. The initializers follow the field order of
  // NewApplication; swapping the two PIN groups would still compile.
  const NewApplication app{name,
                           std::string_view(szAdminPin, admin_length),
                           dwAdminPinRetryCount,
                           std::string_view(szUserPin, user_length),
                           dwUserPinRetryCount,
                           dwCreateFileRights};
  if (ULONG rv = CreateApplicationCommand(*node, app); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  // The new application stays on the card even when this open fails; the slots are then as before.
  ApplicationRecord record{};
  if (ULONG rv = OpenApplicationCommand(*node, name, record); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  // A new application discards every context of the device but the digest.
  node->ClearHandleSlotArea();
  *phApplication = FillApplicationSlot(*node, record);
  return trace.Ok();
}

// Only pulSize is required. A null szAppName is not refused here but passed on, and the name-list
// code behind EnumApplicationsCommand decides what is written.
extern "C" ULONG SKF_CALL SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  ExportTrace trace("SKF_EnumApplication");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (pulSize == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = EnumApplicationsCommand(*node, szAppName, pulSize); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  return trace.Ok();
}

// The name is not compared with the application in the slot: a successful delete clears the slot
// area even if another application was open. A failed delete returns before that, so the open
// handles keep their state.
extern "C" ULONG SKF_CALL SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  ExportTrace trace("SKF_DeleteApplication");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (szAppName == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szAppName, kMaxApplicationNameLength);
  if (name_length > kMaxApplicationNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  if (ULONG rv = DeleteApplicationCommand(*node, std::string_view(szAppName, name_length)); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Whichever application was open is closed with everything opened through it.
  node->ClearHandleSlotArea();
  return trace.Ok();
}

// Runs the same checks as SKF_CreateApplication for the device and the name, but leaves the rest
// of the slot area alone. The record is read into a local first, so the slot and *phApplication
// change only when the card has opened the application.
extern "C" ULONG SKF_CALL SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  ExportTrace trace("SKF_OpenApplication");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (szAppName == nullptr || phApplication == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szAppName, kMaxApplicationNameLength);
  if (name_length > kMaxApplicationNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  ApplicationRecord record{};
  if (ULONG rv = OpenApplicationCommand(*node, std::string_view(szAppName, name_length), record); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Only the application slot changes: an open container or session key stays as it is.
  *phApplication = FillApplicationSlot(*node, record);
  return trace.Ok();
}

// Works from the application handle alone. An unknown handle is an error, while a known slot that
// is no longer open is a success.
extern "C" ULONG SKF_CALL SKF_CloseApplication(HAPPLICATION hApplication) {
  ExportTrace trace("SKF_CloseApplication");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // Closing what is not open succeeds at once, without a command, banner or tip.
  if (!app->IsOpen()) return trace.Quiet(SAR_OK);
  // Reached only for a slot marked open; the command below dereferences this pointer.
  if (app->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The device's connection marker is not consulted: the close goes to the slot's device as it is.
  if (ULONG rv = CloseApplicationCommand(*app->device, app->ApplicationId()); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Cleared only after the card has confirmed, so a failed close leaves the slot open and the call
  // can be repeated. The device pointer and the record stay in the slot; the marker alone ends its
  // use.
  app->open_marker = 0;
  return trace.Ok();
}
