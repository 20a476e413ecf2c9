// card_state.cpp - the card's RAM: reset, challenge, open applications and containers.
#include "card/card_state.h"

#include "card/status_words.h"

namespace vkey::card {

// Keeps the card's volatile state: the challenge and a map of open applications, each holding its
// PIN flags and open containers. Container commands pass their IDs through the access check, which
// reads that map, so closing an application or resetting withdraws access at once.
void CardState::Reset() {
  device_authenticated_ = false;
  challenge_.reset();
  open_applications_.clear();
  ram_.clear();
}

std::optional<std::vector<std::uint8_t>> CardState::TakeChallenge() {
  std::optional<std::vector<std::uint8_t>> taken = std::move(challenge_);
  // A moved-from optional still holds a value, so without this a second take would return a
  // leftover vector.
  challenge_.reset();
  return taken;
}

OpenApplication* CardState::FindOpenApplication(std::uint16_t app_id) {
  const auto it = open_applications_.find(app_id);
  return it == open_applications_.end() ? nullptr : &it->second;
}

OpenApplication& CardState::OpenApplicationById(std::uint16_t app_id) {
  // Adds an entry with both PINs unverified, or finds the existing one unchanged.
  OpenApplication& app = open_applications_[app_id];
  app.app_id = app_id;
  return app;
}

void CardState::CloseApplication(std::uint16_t app_id) { open_applications_.erase(app_id); }

std::uint16_t CardState::CheckContainerAccess(std::uint16_t app_id, std::uint16_t container_id,
                                              ContainerNeed need) const {
  const auto it = open_applications_.find(app_id);
  if (it == open_applications_.end()) return kSwReferencedDataNotFound;
  if (it->second.open_containers.count(container_id) == 0) return kSwReferencedDataNotFound;
  if (need == ContainerNeed::kUserPin && !it->second.user_verified) return kSwSecurityNotSatisfied;
  return kSwOk;
}

}  // namespace vkey::card
