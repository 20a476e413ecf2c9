// A connected scripted key for the access tests: helpers for the frames sent, the cached device
// authentication key reset before each test, and the wrap-key setting restored after it.
#ifndef QVSKF_TESTS_UNIT_ACCESS_ACCESS_FIXTURE_H
#define QVSKF_TESTS_UNIT_ACCESS_ACCESS_FIXTURE_H

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "access/dev_auth_key.h"
#include "support/device_fixture.h"

namespace qvskf::testing {

class AccessTest : public ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    ClearCachedDevAuthKey();
    unsetenv("QVSKF_DEVAUTH_WRAP_KEY");
  }
  void TearDown() override {
    unsetenv("QVSKF_DEVAUTH_WRAP_KEY");
    ClearCachedDevAuthKey();
    ConnectedDeviceTest::TearDown();
  }

  std::vector<std::string> SentHex() const {
    std::vector<std::string> out;
    for (const Bytes& frame : ScriptedDevice::Get().SentFrames()) out.push_back(ToHex(frame));
    return out;
  }
  std::size_t SentCount() const { return ScriptedDevice::Get().SentFrames().size(); }
  void QueueOk(const Bytes& data = {}) { device().QueueResponse(0x9000, data); }
  Bytes Cached() const { return Bytes(CachedDevAuthKey().begin(), CachedDevAuthKey().end()); }
};

inline std::string Frame(std::string_view hex) { return ToHex(Hex(hex)); }

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_UNIT_ACCESS_ACCESS_FIXTURE_H
