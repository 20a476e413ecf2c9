// usb_serve.cpp - serving the key over USB until it is stopped.
#include "usb/usb_serve.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "card/device_info.h"
#include "server/key_lock.h"
#include "usb/functionfs_key.h"
#include "usb/gadget_configfs.h"
#include "usb/usb_control.h"

namespace vkey::usb {
namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "skf-vkey: %s\n", message.c_str());
  return 1;
}

std::string Text(const store::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

int ServeUsb(store::Store& store, card::CardState& state, const card::Dispatch& dispatch,
             card::FingerprintModule& finger, const UsbServeOptions& options, int stop_fd) {
  if (geteuid() != 0) return Fail("serve --usb needs root (configfs and FunctionFS)");
  std::string error;
  const int lock_fd = server::ClaimKeyName(options.directory, options.name, &error);
  if (lock_fd < 0) return Fail(error);
  const std::optional<store::DeviceRecord> device = store.LoadDevice();
  if (!device) {
    close(lock_fd);
    return Fail("cannot read the device record of the image");
  }
  GadgetStrings strings;
  strings.manufacturer = UsbString(card::kManufacturer, "QVSKF");
  strings.product = UsbString(Text(device->label), card::kIssuer);
  strings.serial = UsbString(Text(device->serial), "0");

  int result = 0;
  {
    UsbControl control;
    Gadget gadget(options.name, options.directory + "/" + options.name + ".ffs");
    FunctionFsKey key(state, dispatch, finger, strings.serial);
    if (!control.Open(options.directory, options.name, &error) || !gadget.Create(strings, &error) ||
        !gadget.ChooseUdc(options.udc, &error) || !key.Open(gadget.mount_point(), &error) || !gadget.Bind(&error)) {
      key.Close();
      gadget.Remove();
      close(lock_fd);
      return Fail(error);
    }
    std::printf("skf-vkey: usb key %s bound to %s\n", options.name.c_str(), gadget.udc().c_str());
    std::fflush(stdout);

    const auto command = [&](const std::string& word) -> std::string {
      std::string failure;
      if (word == "unplug") return gadget.Unbind(&failure) ? "ok" : "error: " + failure;
      if (word == "plug") return gadget.Bind(&failure) ? "ok" : "error: " + failure;  // a power-on
      if (word == "freeze" || word == "thaw") {
        key.SetFrozen(word == "freeze");
        return "ok";
      }
      return "error: unknown command " + word;
    };
    for (;;) {
      pollfd fds[3] = {{stop_fd, POLLIN, 0}, {key.ep0_fd(), POLLIN, 0}, {control.fd(), POLLIN, 0}};
      const int ready = poll(fds, 3, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        result = 1;
        break;
      }
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0 || ((fds[1].revents & POLLIN) != 0 && !key.HandleEp0())) {
        (void)Fail("the key's FunctionFS failed");
        result = 1;
        break;
      }
      if ((fds[2].revents & POLLIN) != 0) control.ServeOne(command);
    }
    // Pulled out: off the bus first, so that no I/O is under way when the endpoints close.
    (void)gadget.Unbind(&error);
    key.Close();
    gadget.Remove();
  }
  close(lock_fd);
  std::printf("skf-vkey: usb key %s pulled out\n", options.name.c_str());
  return result;
}

}  // namespace vkey::usb
