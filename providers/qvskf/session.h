// session.h - one connection to a key, shared by every object loaded from it (by any provider
// context of the process) and closed when the last of them is freed. All use of a connection is
// serialised by its lock: the key has one open application and one open container at a time.
#ifndef QVSKF_PROVIDER_SESSION_H
#define QVSKF_PROVIDER_SESSION_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pin.h"
#include "skf.h"

namespace qvskf_provider {

// The card's answer when a container's private key is used without the user PIN verified.
inline constexpr ULONG kCardNotLoggedIn = 0x6982;

// What a loader reads from a container for one key use.
struct KeyMaterial {
  std::uint8_t point[65] = {};            // 04 || X || Y
  std::vector<std::uint8_t> certificate;  // DER; empty when the container holds none
};

class KeySession {
 public:
  explicit KeySession(std::string path) : path_(std::move(path)) {}
  ~KeySession();
  KeySession(const KeySession&) = delete;
  KeySession& operator=(const KeySession&) = delete;

  const std::string& path() const { return path_; }
  const std::string& label() const { return label_; }
  const std::string& serial() const { return serial_; }

  ULONG Connect();

  // The names the card lists (applications; containers of an application).
  ULONG ListApplications(std::vector<std::string>& names);
  ULONG ListContainers(const std::string& app, std::vector<std::string>& names);
  ULONG ReadKey(const std::string& app, const std::string& container, bool sign, KeyMaterial& out);

  // Whether the user PIN of the application is verified on this session (it is then also known
  // for a new connection).
  bool HasPin(const std::string& app);
  // One SKF_VerifyPIN. On success the PIN is kept (secure heap) for a new connection; a refused
  // PIN is dropped, never tried again. `tries_left` is the card's count after a wrong PIN.
  ULONG Login(const std::string& app, Pin pin, ULONG& tries_left);

  // Runs `operation` on the open container, with the user PIN verified when `login`. A lost
  // connection is opened again (and the kept PIN verified again) once, to the same key only (by
  // serial number; another key at the path gives SAR_DEVICE_REMOVED); so is a login the card
  // has dropped (kCardNotLoggedIn). `tries_left` as for Login when the kept PIN is refused.
  using Operation = std::function<ULONG(HCONTAINER)>;
  ULONG Run(const std::string& app, const std::string& container, bool login, const Operation& operation,
            ULONG& tries_left);

 private:
  ULONG ConnectLocked();
  void CloseLocked();
  ULONG OpenApplicationLocked(const std::string& app);
  ULONG OpenContainerLocked(const std::string& container);
  ULONG VerifyKeptPinLocked(const std::string& app, ULONG& tries_left);
  ULONG AttemptLocked(const std::string& app, const std::string& container, bool login, const Operation& operation,
                      ULONG& tries_left);

  const std::string path_;
  std::mutex mutex_;
  DEVHANDLE device_ = nullptr;
  HAPPLICATION application_ = nullptr;
  std::string application_name_;
  HCONTAINER container_ = nullptr;
  std::string container_name_;
  std::string label_;
  std::string serial_;
  std::set<std::string> logged_in_;  // applications whose PIN the card holds verified now
  std::map<std::string, Pin> pins_;  // verified PINs, by application
};

// The connections to keys, by key path. One pool serves every provider context of the process:
// the library keeps one device record per key path for all its callers (a second connect gets
// the same record, and its slots: one open application, one open container), so two contexts
// with connections of their own would close and switch each other's.
class SessionPool {
 public:
  SessionPool() = default;
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // The session of the key `key` names (its path, its name, its label or its serial number; the
  // only key attached when empty), connected. Null with `error` set when there is none, and
  // `ambiguous` set when the name fits more than one key.
  std::shared_ptr<KeySession> Find(const std::string& key, std::string& error, bool& ambiguous);

 private:
  std::shared_ptr<KeySession> GetLocked(std::unique_lock<std::mutex>& lock, const std::string& path, ULONG& rv);

  std::mutex mutex_;
  std::condition_variable closed_;
  std::map<std::string, std::weak_ptr<KeySession>> sessions_;
};

// The process's pool (never destroyed: the last key object freed may come after exit starts).
SessionPool& Sessions();

// Splits a double-NUL-terminated name list.
std::vector<std::string> SplitNameList(const char* list, std::size_t size);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_SESSION_H
