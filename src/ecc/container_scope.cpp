#include "ecc/container_scope.h"

#include <algorithm>

#include "device/registry.h"

namespace qvskf {

bool ResolveOpenContainer(HCONTAINER handle, ContainerScope& scope) {
  ContainerSlot* container = FindContainer(handle);
  if (container == nullptr || !container->IsOpen()) return false;
  // An open container always leads back to its application slot and device; a slot that does
  // not is refused rather than followed.
  const ApplicationSlot* application = container->application;
  if (application == nullptr || application->device == nullptr) return false;
  scope.device = application->device;
  std::copy_n(application->ApplicationId(), scope.application_id.size(), scope.application_id.begin());
  std::copy_n(container->container_id, scope.container_id.size(), scope.container_id.begin());
  return true;
}

}  // namespace qvskf
