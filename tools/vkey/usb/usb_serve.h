// usb_serve.h - `skf-vkey serve --usb`: the key as a USB mass-storage device through FunctionFS
// (root only), from set-up to teardown.
#ifndef VKEY_USB_USB_SERVE_H
#define VKEY_USB_USB_SERVE_H

#include <string>

#include "card/card_state.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"
#include "store/store.h"

namespace vkey::usb {

struct UsbServeOptions {
  std::string directory;  // the checked key directory
  std::string name;
  std::string udc;  // empty: the first UDC
};

// Claims the name, makes and binds the gadget, prints "skf-vkey: usb key NAME bound to UDC" on
// stdout, and serves until stop_fd becomes readable; then unbinds and removes the gadget. Returns
// the exit status (1 with a message on stderr when the key could not be set up).
int ServeUsb(store::Store& store, card::CardState& state, const card::Dispatch& dispatch,
             card::FingerprintModule& finger, const UsbServeOptions& options, int stop_fd);

}  // namespace vkey::usb

#endif  // VKEY_USB_USB_SERVE_H
