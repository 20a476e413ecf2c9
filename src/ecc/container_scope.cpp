#include "ecc/container_scope.h"

#include <algorithm>

#include "device/registry.h"

namespace qvskf {

bool ResolveOpenContainer(HCONTAINER handle, ContainerScope& scope) {
  const Pinned<ContainerSlot> container = FindContainer(handle);
  if (!container || !container->IsOpen()) return false;
  // An open container always leads back to its application slot in the same record; a slot that
  // does not is refused rather than followed.
  DeviceNode& record = container.record();
  const ApplicationSlot* application = container->application;
  if (application != &record.slots.application || application->device != &record) return false;
  scope.device = container.RecordPin();
  std::copy_n(application->ApplicationId(), scope.application_id.size(), scope.application_id.begin());
  std::copy_n(container->container_id, scope.container_id.size(), scope.container_id.begin());
  return true;
}

}  // namespace qvskf
