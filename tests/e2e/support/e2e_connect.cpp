// e2e_connect.cpp - connecting to a virtual key at the path its socket has.
#include "support/e2e_fixture.h"

namespace e2e {

DEVHANDLE VkeyTest::Connect(const KeyProcess& key) {
  DEVHANDLE device = nullptr;
  std::string path = key.path();
  EXPECT_EQ(CALL(SKF_ConnectDev)(path.data(), &device), SAR_OK);
  if (device != nullptr) connected_.push_back(device);
  return device;
}

}  // namespace e2e
