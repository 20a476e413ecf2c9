// The container exports: the named key holders inside the open application.
#include <cstring>
#include <string_view>

#include "device/registry.h"
#include "device/trace.h"
#include "objects/container_commands.h"
#include "objects/container_owner.h"
#include "objects/object_limits.h"
#include "skf.h"

using namespace qvskf;

namespace {

// The device's one container slot now holds the container the card just opened; every field the
// key operations read is set here: back reference, open marker, name and container ID.
HCONTAINER FillContainerSlot(DeviceNode& node, ApplicationSlot& app, std::string_view name, const ContainerId& id) {
  // Both callers run ClearContainerOnward before this and have already capped the name at
  // kMaxContainerNameLength. The copy below does no check of its own, so a new caller must keep
  // both steps.
  ContainerSlot& slot = node.slots.container;
  slot.application = &app;
  slot.open_marker = kContainerOpenMarker;
  // ContainerName reads up to the first zero byte or the field's end, so the unused tail has to be
  // zero: KEY copied over a leftover LONGNAME would otherwise read back as KEYGNAME.
  std::memset(slot.name, 0, sizeof slot.name);
  std::memcpy(slot.name, name.data(), name.size());
  std::memcpy(slot.container_id, id.data(), id.size());
  // Issued last, so the handle stands for a slot that is already complete.
  return IssueHandle(node, HandleKind::kContainer);
}

}  // namespace

// Creates the container and leaves it open, which takes two card commands: the create command
// yields no container ID, so the open command is sent for the same name to get it. *phContainer is
// written only when both succeed.
extern "C" ULONG SKF_CALL SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                              HCONTAINER* phContainer) {
  ExportTrace trace("SKF_CreateContainer");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // A handle can still lead to an application slot that is no longer open, and that case gets its
  // own error code instead of the invalid handle one.
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (szContainerName == nullptr || phContainer == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // At most 65 bytes are read for the 64-character limit. A 70-character name gives 65 and is
  // refused; one of exactly 64 gives 64 and passes.
  const std::size_t name_length = BoundedLength(szContainerName, kMaxContainerNameLength);
  if (name_length > kMaxContainerNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  const std::string_view name(szContainerName, name_length);
  DeviceNode& node = *app->device;
  if (ULONG rv = CreateContainerCommand(node, app->ApplicationId(), name); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The new container replaces whatever was open; if the open below fails, none is open.
  node.ClearContainerOnward();
  ContainerId id{};
  // On failure here the container already exists on the card although the call reports an error.
  // Repeating the create would then meet SAR_CONTAINER_EXISTS; SKF_OpenContainer is the call that
  // reaches it.
  if (ULONG rv = OpenContainerCommand(node, app->ApplicationId(), name, id); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  *phContainer = FillContainerSlot(node, *app, name, id);
  return trace.Ok();
}

// Deletes by name, so the container need not be open and no container handle is involved. Local
// state changes only after the card has accepted the deletion; on a failure an open container
// stays as it was.
extern "C" ULONG SKF_CALL SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  ExportTrace trace("SKF_DeleteContainer");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (szContainerName == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szContainerName, kMaxContainerNameLength);
  if (name_length > kMaxContainerNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  DeviceNode& node = *app->device;
  if (ULONG rv = DeleteContainerCommand(node, app->ApplicationId(), std::string_view(szContainerName, name_length));
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Whichever container was open is closed, with the key contexts opened through it.
  node.ClearContainerOnward();
  return trace.Ok();
}

// Passes the caller's buffer and size straight to the enumeration rule. A null szContainerName is
// therefore no error but a size query, while pulSize is needed in both cases.
extern "C" ULONG SKF_CALL SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  ExportTrace trace("SKF_EnumContainer");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (pulSize == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = EnumContainersCommand(*app->device, app->ApplicationId(), szContainerName, pulSize);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// Opens an existing container by name and makes it the device's current one, replacing the
// container that held the slot.
extern "C" ULONG SKF_CALL SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                            HCONTAINER* phContainer) {
  ExportTrace trace("SKF_OpenContainer");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (szContainerName == nullptr || phContainer == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szContainerName, kMaxContainerNameLength);
  if (name_length > kMaxContainerNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  const std::string_view name(szContainerName, name_length);
  DeviceNode& node = *app->device;
  ContainerId id{};
  // The card is asked before the slot is touched, so a refused open leaves the earlier container
  // and its handle in place. SKF_CreateContainer differs: it clears the slot before its open
  // command.
  if (ULONG rv = OpenContainerCommand(node, app->ApplicationId(), name, id); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // A newly opened container discards the session key, MAC and agreement of the one before.
  node.ClearContainerOnward();
  *phContainer = FillContainerSlot(node, *app, name, id);
  return trace.Ok();
}

// Closes on the card first and in the slot second. A failed command leaves the slot marked open,
// so the close can be tried again.
extern "C" ULONG SKF_CALL SKF_CloseContainer(HCONTAINER hContainer) {
  ExportTrace trace("SKF_CloseContainer");
  if (hContainer == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ContainerSlot> container = FindContainer(hContainer);
  if (container == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // Closing what is not open succeeds at once, without a command, banner or tip.
  if (!container->IsOpen()) return trace.Quiet(SAR_OK);
  DeviceNode* node = ContainerDevice(*container);
  // A device that is not null also proves that container->application is set, which the command
  // below dereferences.
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (ULONG rv = CloseContainerCommand(*node, container->application->ApplicationId(), container->container_id);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Only the marker is reset; name, ID and application pointer stay in the slot. IsOpen is what
  // tells whether they still count.
  container->open_marker = 0;
  return trace.Ok();
}

// Asks the card for the type on every call instead of answering from the slot, and looks the
// container up by the name stored when it was opened, not by its ID.
extern "C" ULONG SKF_CALL SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  ExportTrace trace("SKF_GetContainerType");
  if (hContainer == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ContainerSlot> container = FindContainer(hContainer);
  if (container == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!container->IsOpen()) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  DeviceNode* node = ContainerDevice(*container);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pulContainerType == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Filled in a local first, so a failed command changes neither the slot's record nor
  // *pulContainerType.
  ContainerTypeRecord record{};
  if (ULONG rv = GetContainerTypeCommand(*node, container->application->ApplicationId(), ContainerName(*container),
                                         record);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The slot keeps the whole record, while the caller receives just its type field.
  container->type_record = record;
  *pulContainerType = record.type;
  return trace.Ok();
}
