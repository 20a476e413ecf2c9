// A connected scripted key for the application, file and container tests, with the helpers that
// read back what was sent.
#ifndef QVSKF_TESTS_UNIT_OBJECTS_OBJECTS_FIXTURE_H
#define QVSKF_TESTS_UNIT_OBJECTS_OBJECTS_FIXTURE_H

#include <string>
#include <string_view>
#include <vector>

#include "support/device_fixture.h"

namespace qvskf::testing {

// The fixture's application ID (01 02) and container (ID 03 04, name "con").
inline constexpr std::uint16_t kAppId = 0x0102;
inline constexpr std::uint16_t kContainerId = 0x0304;

class ObjectsTest : public ConnectedDeviceTest {
 protected:
  // Each card frame sent since the last ClearRecord, as spaced upper-case hex.
  std::vector<std::string> SentHex() const {
    std::vector<std::string> out;
    for (const Bytes& frame : ScriptedDevice::Get().SentFrames()) out.push_back(ToHex(frame));
    return out;
  }
  std::size_t SentCount() const { return ScriptedDevice::Get().SentFrames().size(); }
  void QueueOk(const Bytes& data = {}) { device().QueueResponse(0x9000, data); }

  // Puts a live session key, MAC, agreement and digest into the device's slots.
  void FillKeyContexts() {
    node().slots.key.tag = kKeySlotTag;
    node().slots.key.device = &node();
    node().slots.key.key_id[0] = 0x77;
    node().slots.mac.tag = kMacSlotTag;
    node().slots.mac.device = &node();
    node().slots.agreement.device = &node();
    node().slots.agreement.agreement_id[3] = 0x01;
    node().hash.tag = kHashSlotTag;
    node().hash.device = &node();
  }
};

// Expected frame text from loosely written hex.
inline std::string Frame(std::string_view hex) { return ToHex(Hex(hex)); }

// A string of n copies of c.
inline std::string Chars(std::size_t n, char c = 'A') { return std::string(n, c); }

// A writable copy of a string for the LPSTR parameters.
inline std::vector<char> Writable(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

// The bytes of a text, without a terminator, as hex.
inline std::string TextHex(std::string_view text) {
  return ToHex(Bytes(text.begin(), text.end()));
}

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_UNIT_OBJECTS_OBJECTS_FIXTURE_H
