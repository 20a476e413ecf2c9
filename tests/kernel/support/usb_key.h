// usb_key.h - the virtual key as a USB device, seen from a test that runs as an ordinary user in
// the test guest: the key is plugged in, pulled out, frozen and thawed by the guest's root
// (tests/kernel/guest), asked through two FIFOs; the library finds it as /dev/sgN.
#ifndef QVSKF_TESTS_KERNEL_USB_KEY_H
#define QVSKF_TESTS_KERNEL_USB_KEY_H

#include <string>
#include <vector>

namespace kernel_tests {

// Sends one request line to the guest's root and returns its answer line: "0" or "0 DETAIL" when
// it was done, anything else when not (a missing controller is "no controller: ...").
//   serve IMAGE NAME   the key on IMAGE, plugged in as NAME; answers "0 /dev/sgN" once its node
//                      is there with the udev rule's group
//   stop | kill        SIGTERM (pulled out cleanly) or SIGKILL of the key's process
//   unplug | plug      the gadget unbound from / bound to its UDC (the key's process stays)
//   freeze | thaw      the key stops / starts answering, still attached
//   finger N|none      finger N, or none, on the key's sensor
std::string UsbControl(const std::string& request);

// UsbControl, failing the test unless the answer starts with "0"; returns the answer's detail.
std::string UsbControlOk(const std::string& request);

// The /dev/sgN paths the library lists now (SKF_EnumDev).
std::vector<std::string> ListedKeys();

// Waits, at most bound_s seconds, until the library lists exactly one key (or none, for
// want_key false); returns its path ("" for none or on time-out).
std::string AwaitListed(bool want_key, int bound_s = 60);

}  // namespace kernel_tests

#endif  // QVSKF_TESTS_KERNEL_USB_KEY_H
