// ffs_descriptors.cpp - the FunctionFS descriptor and string blobs, little-endian as the kernel
// reads them.
#include "usb/ffs_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace vkey::usb {
namespace {

constexpr std::uint8_t kEndpointIn = 1 | USB_DIR_IN;
constexpr std::uint8_t kEndpointOut = 2 | USB_DIR_OUT;
constexpr std::uint16_t kFullSpeedPacket = 64;
constexpr std::uint16_t kHighSpeedPacket = 512;
constexpr std::uint16_t kSuperSpeedPacket = 1024;
constexpr std::uint16_t kEnglish = 0x0409;

class Blob {
 public:
  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v));
    U8(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void SetU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

  void Interface() {
    U8(USB_DT_INTERFACE_SIZE);
    U8(USB_DT_INTERFACE);
    U8(0);  // interface number (FunctionFS numbers it)
    U8(0);  // alternate setting
    U8(2);  // endpoints
    U8(kClassMassStorage);
    U8(kSubclassScsiTransparent);
    U8(kProtocolBulkOnly);
    U8(1);  // iInterface: the first string
  }
  void Endpoint(std::uint8_t address, std::uint16_t packet) {
    U8(USB_DT_ENDPOINT_SIZE);
    U8(USB_DT_ENDPOINT);
    U8(address);
    U8(USB_ENDPOINT_XFER_BULK);
    U16(packet);
    U8(0);  // bInterval: no NAK rate limit
  }
  void Companion() {
    U8(USB_DT_SS_EP_COMP_SIZE);
    U8(USB_DT_SS_ENDPOINT_COMP);
    U8(0);  // bMaxBurst
    U8(0);  // bmAttributes: no streams
    U16(0);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> FunctionDescriptors() {
  Blob blob;
  blob.U32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  blob.U32(0);  // length, filled in below
  blob.U32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
  blob.U32(3);  // full speed: interface, two endpoints
  blob.U32(3);  // high speed
  blob.U32(5);  // super speed: interface, two endpoints with their companions
  blob.Interface();
  blob.Endpoint(kEndpointIn, kFullSpeedPacket);
  blob.Endpoint(kEndpointOut, kFullSpeedPacket);
  blob.Interface();
  blob.Endpoint(kEndpointIn, kHighSpeedPacket);
  blob.Endpoint(kEndpointOut, kHighSpeedPacket);
  blob.Interface();
  blob.Endpoint(kEndpointIn, kSuperSpeedPacket);
  blob.Companion();
  blob.Endpoint(kEndpointOut, kSuperSpeedPacket);
  blob.Companion();
  blob.SetU32(4, static_cast<std::uint32_t>(blob.bytes().size()));
  return std::move(blob.bytes());
}

std::vector<std::uint8_t> FunctionStrings(const std::string& interface_name) {
  Blob blob;
  blob.U32(FUNCTIONFS_STRINGS_MAGIC);
  blob.U32(0);
  blob.U32(1);  // strings per language
  blob.U32(1);  // languages
  blob.U16(kEnglish);
  for (char c : interface_name) blob.U8(static_cast<std::uint8_t>(c));
  blob.U8(0);
  blob.SetU32(4, static_cast<std::uint32_t>(blob.bytes().size()));
  return std::move(blob.bytes());
}

}  // namespace vkey::usb
