// A host that defines SKF_Transmit itself, as some SKF layers of applications do. The library is
// loaded into it like into any application, and its own calls must still go to its own code: the
// host's function is never called, whatever the library does on the way (the reset command of a
// connect, device information, random numbers).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "skf.h"
#include "support/e2e_fixture.h"
#include "support/library.h"

namespace {

std::atomic<int> g_host_transmit_calls{0};

}  // namespace

// The host's own SKF_Transmit: exported from the executable, so the dynamic linker would bind the
// library's calls to it if the library let it.
extern "C" ULONG SKF_CALL SKF_Transmit(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG* pulDataLen) {
  ++g_host_transmit_calls;
  if (pulDataLen != nullptr) *pulDataLen = 0;
  return SAR_FAIL;
}

namespace e2e {
namespace {

class SymbolHostTest : public VkeyTest {};

TEST_F(SymbolHostTest, TheLibraryNeverCallsTheHostsTransmit) {
  const KeyProcess& key = AddKey("host");
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);
  DEVINFO info{};
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
  BYTE random[8] = {};
  EXPECT_EQ(CALL(SKF_GenRandom)(device, random, sizeof random), SAR_OK);
  // The library's own export, looked up in the library, still answers the reset frame.
  BYTE reset[] = {0x12, 0x00, 0x07, 0x00, 0xE2, 0x00, 0x00, 0x00, 0x00, 0x00};
  BYTE answer[64] = {};
  ULONG length = sizeof answer;
  EXPECT_EQ(CALL(SKF_Transmit)(device, reset, sizeof reset, answer, &length), SAR_OK);
  EXPECT_EQ(answer[0], 0x12);
  Disconnect(device);
  EXPECT_EQ(g_host_transmit_calls.load(), 0);
}

}  // namespace
}  // namespace e2e
