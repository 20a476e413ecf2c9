// usb_control.h - how `skf-vkey usb unplug|plug|freeze|thaw --name NAME` reaches a running USB
// key: NAME.usb, a Unix stream socket (mode 0600) in the key directory, served by the key. The
// client sends one line (the word) and reads one line back: "ok", or "error: ..." with the reason.
// Both ends check that the other runs as their own user, as on the key's own socket.
#ifndef VKEY_USB_USB_CONTROL_H
#define VKEY_USB_USB_CONTROL_H

#include <functional>
#include <string>

namespace vkey::usb {

inline constexpr char kUsbControlSuffix[] = ".usb";

class UsbControl {
 public:
  UsbControl() = default;
  ~UsbControl();
  UsbControl(const UsbControl&) = delete;
  UsbControl& operator=(const UsbControl&) = delete;

  // Creates NAME.usb (replacing one a killed run left: the caller holds the key's name).
  [[nodiscard]] bool Open(const std::string& directory, const std::string& name, std::string* error);
  [[nodiscard]] int fd() const { return listen_fd_; }
  // Takes one waiting client and answers its command with what handle returns ("ok" or
  // "error: ...").
  void ServeOne(const std::function<std::string(const std::string& command)>& handle);

 private:
  std::string path_;
  int listen_fd_ = -1;
};

// Sends command to the running USB key NAME; true with its answer in *reply, or false with *error
// when no such key answers.
[[nodiscard]] bool SendUsbCommand(const std::string& directory, const std::string& name, const std::string& command,
                                  std::string* reply, std::string* error);

}  // namespace vkey::usb

#endif  // VKEY_USB_USB_CONTROL_H
