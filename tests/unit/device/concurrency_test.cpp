// Several threads on one device and on the registry: frames never interleave, lookups never see
// a half-linked record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::ScriptedAnswer;

// Exercises the SKF calls from several threads at once and counts wrong outcomes in atomics, which
// the main thread checks after joining. The first test shares one connected handle between threads
// and uses an echoed byte to tell whose answer came back. The registry tests use the plain
// scripted device instead: they connect for themselves, expect no open handle once their threads
// are done, and reset the device before and after.
class ConcurrencyTest : public testing::ConnectedDeviceTest {};

TEST_F(ConcurrencyTest, EachThreadGetsTheAnswerToItsOwnCommand) {
  // The device answers each command with its P1, so a thread that received another thread's
  // answer would see someone else's byte.
  device().SetResponder([](const Bytes& request) {
    // Byte 5 follows tag, two length bytes, CLA and INS. For thread 2 the answer is 12 00 03 02 90
    // 00: six bytes, with the echoed value at index 3.
    return ScriptedAnswer{testing::ResponseFrame(0x9000, Bytes{request.at(5)})};
  });
  constexpr int kThreads = 4;
  constexpr int kCommands = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        BYTE command[] = {0x12, 0x00, 0x07, 0x80, 0x04, static_cast<BYTE>(t), 0x00, 0x00, 0x00, 0x00};
        BYTE answer[16] = {};
        ULONG length = sizeof answer;
        if (SKF_Transmit(hdev_, command, sizeof command, answer, &length) != SAR_OK || length != 6 ||
            answer[3] != t) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(RegistryConcurrencyTest, ConnectsAndDisconnectsOnSeveralDevicesAtOnce) {
  testing::ScriptedDevice& device = testing::ScriptedDevice::Get();
  device.Reset();
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(std::string(testing::kScriptedKeyPath) + std::to_string(i));
  device.SetKeyPaths(paths);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each thread keeps to its own path, so between its connect and disconnect no other thread
        // can change the state it reads, which must be 1.
        std::string name = paths[static_cast<std::size_t>(t)];
        DEVHANDLE h = nullptr;
        if (SKF_ConnectDev(name.data(), &h) != SAR_OK) {
          ++failures;
          continue;
        }
        ULONG state = 0;
        if (SKF_GetDevState(name.data(), &state) != SAR_OK || state != 1) ++failures;
        if (SKF_DisConnectDev(h) != SAR_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(device.OpenCount(), 0);
  device.Reset();
}

TEST(RegistryConcurrencyTest, OfTwoDisconnectsOfOneHandleExactlyOneSucceeds) {
  testing::ScriptedDevice& device = testing::ScriptedDevice::Get();
  device.Reset();
  device.SetKeyPaths({testing::kScriptedKeyPath});
  for (int round = 0; round < 200; ++round) {
    std::string name = testing::kScriptedKeyPath;
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK);
    std::atomic<int> ok{0};
    // The comparison adds 1 for SAR_OK and 0 otherwise, so a sum of 2 would mean both threads had
    // removed the same record.
    std::thread a([&] { ok += SKF_DisConnectDev(h) == SAR_OK; });
    std::thread b([&] { ok += SKF_DisConnectDev(h) == SAR_OK; });
    a.join();
    b.join();
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(device.OpenCount(), 0);
  }
  device.Reset();
}

}  // namespace
}  // namespace qvskf
