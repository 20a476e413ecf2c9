// Finding, connecting and describing keys; a held key refuses a second host; a key that dies
// mid-session fails the next command instead of hanging.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

// Each test starts virtual keys as separate processes and checks what the library reports as they
// appear, get held, stop or die. The list helper asks for the size first, then walks
// NUL-terminated names up to the empty one; its spare zero byte ends the walk even for an empty
// list. A raw socket client plays the second host, bypassing the library. The last two tests block
// in a wait on one thread while another plugs in a key or cancels.
std::vector<std::string> ListedKeys() {
  ULONG size = 0;
  EXPECT_EQ(CALL(SKF_EnumDev)(TRUE, nullptr, &size), SAR_OK);
  std::vector<char> list(size + 1, 0);
  EXPECT_EQ(CALL(SKF_EnumDev)(TRUE, list.data(), &size), SAR_OK);
  std::vector<std::string> names;
  for (const char* p = list.data(); *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

// What a second host gets when it connects to the key's socket: 1 accepted, 0 busy.
int Greeting(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy leaves out the last byte, so the path stays
  // terminated even if it is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::uint8_t byte = 0xFF;
  // Stays -1 when the connection fails or closes without sending a byte, which keeps "no key
  // there" apart from busy (0).
  int result = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && read(fd, &byte, 1) == 1) {
    result = byte;
  }
  // Hanging up matters: the held-key test connects through the library right after a greeting and
  // needs the key free again.
  close(fd);
  return result;
}

using DeviceTest = VkeyTest;

TEST_F(DeviceTest, EnumeratesConnectsAndDescribesTwoKeys) {
  EXPECT_TRUE(ListedKeys().empty());
  KeyProcess& first = AddKey("alpha");
  KeyProcess& second = AddKey("beta");
  // The comparison includes order: alpha has to be listed before beta.
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{first.path(), second.path()}));

  DEVHANDLE a = Connect(first);
  DEVHANDLE b = Connect(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  DEVINFO info_a{};
  DEVINFO info_b{};
  ASSERT_EQ(CALL(SKF_GetDevInfo)(a, &info_a), SAR_OK);
  ASSERT_EQ(CALL(SKF_GetDevInfo)(b, &info_b), SAR_OK);
  // The field need not be terminated, so the length is bounded by the field size.
  EXPECT_EQ(std::string(info_a.Label, strnlen(info_a.Label, sizeof info_a.Label)), "QVSKF VKEY");
  EXPECT_EQ(ULONG{info_a.DevAuthAlgId}, SGD_SM4_ECB);
  // The SM1 and SM4 identifiers share a low mode bit. Masking with 0x100 leaves that bit out, so
  // SM4 support alone cannot fail this check.
  EXPECT_EQ(info_a.AlgSymCap & SGD_SM1_ECB & 0x100, 0u) << "SM1 is not offered";
  EXPECT_NE(info_a.AlgSymCap & SGD_SM4_ECB, 0u);
  EXPECT_EQ(ULONG{info_a.AlgHashCap}, SGD_SM3);
  EXPECT_GT(ULONG{info_a.TotalSpace}, 0u);
  EXPECT_LE(ULONG{info_a.FreeSpace}, ULONG{info_a.TotalSpace});
  EXPECT_EQ(ULONG{info_a.MaxBufferSize}, 0x8000u);
  EXPECT_EQ(ULONG{info_a.MaxECCBufferSize}, ULONG{info_a.MaxBufferSize});
  const std::string serial_a(info_a.SerialNumber, strnlen(info_a.SerialNumber, sizeof info_a.SerialNumber));
  const std::string serial_b(info_b.SerialNumber, strnlen(info_b.SerialNumber, sizeof info_b.SerialNumber));
  EXPECT_EQ(serial_a.size(), 16u);
  EXPECT_NE(serial_a, serial_b) << "every image gets its own random serial number";

  std::string label = "a label of 32 characters, exact!";
  ASSERT_EQ(label.size(), 32u);
  ASSERT_EQ(CALL(SKF_SetLabel)(a, label.data()), SAR_OK);
  ASSERT_EQ(CALL(SKF_GetDevInfo)(a, &info_a), SAR_OK);
  // The label fills the whole field, so the string is built from the full 32 bytes with no search
  // for a terminator.
  EXPECT_EQ(std::string(info_a.Label, sizeof info_a.Label), label);
  // The other key is read again to show that the label was written to one key only.
  ASSERT_EQ(CALL(SKF_GetDevInfo)(b, &info_b), SAR_OK);
  EXPECT_EQ(std::string(info_b.Label, strnlen(info_b.Label, sizeof info_b.Label)), "QVSKF VKEY");
}

TEST_F(DeviceTest, AHeldKeyRefusesASecondHostAndIsFreeAgainAfterDisconnect) {
  KeyProcess& key = AddKey("held");
  EXPECT_EQ(Greeting(key.path()), 1) << "a free key accepts";
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(Greeting(key.path()), 0) << "a held key answers busy";
  Disconnect(device);
  EXPECT_EQ(Greeting(key.path()), 1);
}

TEST_F(DeviceTest, PullingOutAndKillingRemoveTheKeyFromTheList) {
  KeyProcess& stopped = AddKey("stopped");
  KeyProcess& killed = AddKey("killed");
  ASSERT_EQ(ListedKeys().size(), 2u);
  // A stopped key and a killed one must both vanish from the list, although only the killed one
  // leaves its socket behind.
  stopped.Stop();
  EXPECT_EQ(ListedKeys(), std::vector<std::string>{killed.path()});
  killed.Kill();  // its socket file stays behind, but no key answers there
  EXPECT_TRUE(ListedKeys().empty());
  DEVHANDLE device = nullptr;
  std::string path = killed.path();
  EXPECT_EQ(CALL(SKF_ConnectDev)(path.data(), &device), SAR_MEMORYERR);
}

TEST_F(DeviceTest, AKeyThatDiesMidSessionFailsTheNextCommand) {
  KeyProcess& key = AddKey("dying");
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);
  DEVINFO info{};
  ASSERT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
  key.Kill();
  // The handle was good a moment ago, so the loss shows up when the next command is sent.
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device, &info), TRANSPORT_ERR_SEND);
  // The handle stays broken rather than reading a stale answer, even after the key comes back.
  ASSERT_TRUE(key.Start());
  EXPECT_NE(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
}

TEST_F(DeviceTest, PathsOutsideTheKeyDirectoryAreNotOpened) {
  // A running key makes sure the refusals below come from the paths and not from an empty
  // directory.
  AddKey("real");
  for (std::string path : {std::string("/etc/passwd"), work_dir() + "/real.img", key_dir() + "/../keys/real.sock",
                           key_dir() + "/real.lock"}) {
    SCOPED_TRACE(path);
    DEVHANDLE device = nullptr;
    EXPECT_EQ(CALL(SKF_ConnectDev)(path.data(), &device), SAR_MEMORYERR);
  }
}

TEST_F(DeviceTest, WaitForDevEventSeesAKeyPluggedIn) {
  REQUIRE_EXPORTS("SKF_WaitForDevEvent");
  AddKey("present");
  // Declared outside the thread so that the new key process outlives the lambda and is still
  // running when the results are checked.
  std::unique_ptr<KeyProcess> late;
  std::thread plug([&] {
    // The delay lets the wait begin first, so the key arrives during it. The key already present
    // must not be the one reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RunVkey("init --image " + work_dir() + "/late.img");
    late = std::make_unique<KeyProcess>(key_dir(), "late", work_dir() + "/late.img");
    late->Start();
  });
  char name[512] = {};
  ULONG length = sizeof name;
  ULONG event = 0;
  EXPECT_EQ(CALL(SKF_WaitForDevEvent)(name, &length, &event), SAR_OK);
  // The thread writes to late and has to be joined before it goes out of scope; destroying a
  // joinable thread ends the program.
  plug.join();
  EXPECT_EQ(event, 1u);
  EXPECT_EQ(std::string(name), key_dir() + "/late.sock");
}

// A cancel wakes the wait at once, not at the end of its pass (a second here): five waits cancelled
// one after another all end well within a second in total.
TEST_F(DeviceTest, CancelEndsAWaitPromptly) {
  REQUIRE_EXPORTS("SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent");
  AddKey("idle");
  using Clock = std::chrono::steady_clock;
  // Sums only the time from each cancel to the return of its wait; the 200 ms start-up sleeps are
  // not counted.
  Clock::duration total{};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    char name[512] = "untouched";
    ULONG length = sizeof name;
    ULONG event = 0;
    // Polled by the main thread while the waiter runs, hence atomic. The other shared variables
    // are read only after the join.
    std::atomic<bool> done{false};
    Clock::time_point returned{};
    std::thread waiter([&] {
      EXPECT_EQ(CALL(SKF_WaitForDevEvent)(name, &length, &event), SAR_OK);
      returned = Clock::now();
      done = true;
    });
    // Time for the wait to start (a cancel before it starts has no effect).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point cancelled = Clock::now();
    EXPECT_EQ(CALL(SKF_CancelWaitForDevEvent)(), SAR_OK);
    // A wait that missed the cancel would never end: cancel again after a while rather than hang.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached with done still false after about 5 seconds (500 sleeps of 10 ms). The failure is
    // recorded first, then cancels repeat until the thread can be joined.
    if (!done) {
      ADD_FAILURE() << "the wait did not end after the cancel";
      while (!done) {
        (void)CALL(SKF_CancelWaitForDevEvent)();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    waiter.join();
    EXPECT_EQ(event, 3u);
    EXPECT_EQ(length, 2u);
    // A cancelled wait reports its event and a length but leaves the caller's name buffer as it
    // was.
    EXPECT_STREQ(name, "untouched");
    total += returned - cancelled;
  }
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(total).count(), 1000);
}

}  // namespace
}  // namespace e2e
