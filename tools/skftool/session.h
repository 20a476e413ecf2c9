// session.h - one key as a command uses it: connected, an application open, a PIN verified, a
// container open; everything closed again when the session ends.
#ifndef SKFTOOL_SESSION_H
#define SKFTOOL_SESSION_H

#include <string>
#include <vector>

#include "device_key.h"
#include "tool.h"

namespace skftool {

// Which PIN a command verifies.
enum class PinRole { kNone, kUser, kAdmin };
const char* PinRoleName(PinRole role);

// The PIN's remaining tries as the card reports them (0 when it cannot say).
ULONG RemainingTries(HAPPLICATION app, ULONG type);

// "<what>: SAR_PIN_INCORRECT (0x0A000024), 3 tries left" (exit 1); for the administrator PIN
// "3 tries left of the administrator PIN".
[[noreturn]] void PinFailure(const std::string& what, ULONG code, ULONG tries_left, PinRole whose);

// Whether a command changes the key (or spends a PIN try): such a command needs the key named
// with --key when several are attached.
enum class Use { kRead, kChange };

// Closes a handle the library gave for a session key, a digest, a MAC or an agreement
// (SKF_CloseHandle) when it goes, on every way out of a command.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle = nullptr) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != nullptr) (void)SKF_CloseHandle(handle_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE handle_;
};

class Session {
 public:
  // Connects to the key of --key (see ChooseKey).
  Session(GlobalOptions& options, Use use);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  DEVHANDLE device() const { return device_; }
  const std::string& path() const { return path_; }

  // Opens the application of --app (once).
  HAPPLICATION Application();
  // Verifies a PIN of the application (read as ReadPin does). kNone does nothing. Refused (before
  // the PIN is read) on a key chosen among several without --key.
  void Login(PinRole role);
  // Device authentication with the device key of the command's options (see ReadDeviceKey): 32
  // hex digits, or the 16 characters of the key. It lasts until the session ends.
  void DeviceAuthenticate(DeviceKeyOptions& device_key);
  // Opens a container of the application; with `create`, creates it first when it does not exist.
  HCONTAINER Container(const std::string& name, bool create = false);
  HCONTAINER CreateContainer(const std::string& name);
  // The container's signing (sign = true) or exchange public key.
  ECCPUBLICKEYBLOB PublicKey(bool sign);
  // Whether the container holds that public key (the card answers for a missing one).
  bool HasPublicKey(bool sign);

 private:
  GlobalOptions& options_;
  std::string path_;
  bool guessed_ = false;
  DEVHANDLE device_ = nullptr;
  HAPPLICATION application_ = nullptr;
  HCONTAINER container_ = nullptr;
};

}  // namespace skftool

#endif  // SKFTOOL_SESSION_H
