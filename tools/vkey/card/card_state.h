// card_state.h - what the card knows while it is powered: its image plus everything it keeps in RAM.
//
// RAM state (security state, the last challenge, which applications and containers are open, and
// whatever a handler group keeps, such as session keys or running digests) is lost on reset and
// when a new host connects: a card never hands one client's verified PIN to the next.
#ifndef VKEY_CARD_CARD_STATE_H
#define VKEY_CARD_CARD_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeindex>
#include <vector>

#include "store/store.h"

namespace vkey::card {

// An application opened with the open-application command, and its security state.
struct OpenApplication {
  std::uint16_t app_id = 0;
  bool admin_verified = false;
  bool user_verified = false;
  std::set<std::uint16_t> open_containers;  // container IDs opened inside this application
};

// What an operation on a container needs from the security state.
enum class ContainerNeed : std::uint8_t {
  kNothing,  // enumerate, open, read public keys and certificates
  kUserPin,  // create/delete, key generation and import, certificates import, private-key use
};

// Base of the RAM state a handler group keeps for itself (see CardState::Ram).
struct GroupRam {
  virtual ~GroupRam() = default;
};

class CardState {
 public:
  explicit CardState(store::Store& store) : store_(store) {}

  store::Store& store() { return store_; }

  // Power-on state: security state, challenge, open objects and every group's RAM are dropped.
  void Reset();

  // The random bytes last given out; taken (and so used at most once) by the command that needs
  // a challenge: external authentication, PIN verification, the protected commands.
  void SetChallenge(std::vector<std::uint8_t> bytes) { challenge_ = std::move(bytes); }
  std::optional<std::vector<std::uint8_t>> TakeChallenge();

  bool device_authenticated() const { return device_authenticated_; }
  void set_device_authenticated(bool value) { device_authenticated_ = value; }

  // Open applications by application ID.
  OpenApplication* FindOpenApplication(std::uint16_t app_id);
  OpenApplication& OpenApplicationById(std::uint16_t app_id);  // opens it if it is not open
  void CloseApplication(std::uint16_t app_id);

  // The status word that refuses an operation on the container (app_id, container_id), or kSwOk:
  // 6A88 when the application is not open or the container is not open in it, 6982 when need is
  // kUserPin and the application's user PIN has not been verified.
  std::uint16_t CheckContainerAccess(std::uint16_t app_id, std::uint16_t container_id,
                                     ContainerNeed need) const;

  // The RAM state of one handler group, created empty on first use and dropped on Reset. T derives
  // from GroupRam and is default-constructible; each group uses its own type.
  template <class T>
  T& Ram() {
    std::unique_ptr<GroupRam>& slot = ram_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T&>(*slot);
  }

 private:
  store::Store& store_;
  bool device_authenticated_ = false;
  std::optional<std::vector<std::uint8_t>> challenge_;
  std::map<std::uint16_t, OpenApplication> open_applications_;
  std::map<std::type_index, std::unique_ptr<GroupRam>> ram_;
};

}  // namespace vkey::card

#endif  // VKEY_CARD_CARD_STATE_H
