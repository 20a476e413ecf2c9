// gadget_configfs.h - the key's USB gadget in configfs (root only): created with one FunctionFS
// function, its FunctionFS mounted, bound to a UDC, and all of it taken down again.
//
//   /sys/kernel/config/usb_gadget/skf-vkey-NAME/          the gadget (ids and strings below)
//     functions/ffs.qvskf-XXXXXXXX                        the function (XXXXXXXX: a hash of NAME,
//                                                         FunctionFS instance names are short)
//     configs/c.1/ffs.qvskf-XXXXXXXX -> the function
//   KEYDIR/NAME.ffs                                       where that FunctionFS is mounted
#ifndef VKEY_USB_GADGET_CONFIGFS_H
#define VKEY_USB_GADGET_CONFIGFS_H

#include <cstdint>
#include <string>

namespace vkey::usb {

// The open vendor ID's product ID reserved for test devices: the key is a development device,
// whatever its strings say.
inline constexpr std::uint16_t kGadgetVendorId = 0x1209;
inline constexpr std::uint16_t kGadgetProductId = 0x0001;
inline constexpr char kConfigfsRoot[] = "/sys/kernel/config";
inline constexpr char kUdcClass[] = "/sys/class/udc";

struct GadgetStrings {
  std::string manufacturer;
  std::string product;
  std::string serial;
};

// A string as a USB string descriptor may carry it: printable ASCII only (others become '_'), at
// most 126 characters, never empty (fallback).
std::string UsbString(const std::string& text, const std::string& fallback);

class Gadget {
 public:
  // name: the key's name; mount_point: where its FunctionFS goes (KEYDIR/NAME.ffs).
  Gadget(const std::string& name, std::string mount_point);
  ~Gadget();
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;

  // Takes down what a killed run of the same key left (the caller holds the key's name), then
  // creates the gadget and mounts its FunctionFS. False with *error.
  [[nodiscard]] bool Create(const GadgetStrings& strings, std::string* error);
  // The UDC to bind to: the one named (it must exist), or the first there is.
  [[nodiscard]] bool ChooseUdc(const std::string& wanted, std::string* error);
  // Binding plugs the key into the UDC's bus; unbinding pulls it out.
  [[nodiscard]] bool Bind(std::string* error);
  [[nodiscard]] bool Unbind(std::string* error);
  // Unbinds, unmounts and removes everything Create made.
  void Remove();

  const std::string& mount_point() const { return mount_point_; }
  const std::string& udc() const { return udc_; }
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  std::string gadget_dir_;
  std::string function_;  // ffs.INSTANCE
  std::string instance_;
  std::string mount_point_;
  std::string udc_;
  bool created_ = false;
  bool bound_ = false;
};

}  // namespace vkey::usb

#endif  // VKEY_USB_GADGET_CONFIGFS_H
