// Connecting and disconnecting while other threads use the device: a record lives as long as a
// call is inside it, a disconnected handle is refused, a lock waiter is woken and fails, and the
// enumeration and the device-event wait stay sound while keys come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::ScriptedAnswer;
using testing::ScriptedDevice;

constexpr std::size_t kInsOffset = 4;           // 12 LL LL CLA INS
constexpr std::size_t kRandomLengthOffset = 7;  // three length bytes after P2
constexpr std::size_t kDeviceInfoLength = 288;

// A card that answers random-number and device-information commands with data of the right
// length, and everything else with 9000.
ScriptedAnswer CardAnswer(const Bytes& request) {
  if (request.size() > kRandomLengthOffset + 2 && request[kInsOffset] == 0x50) {
    const std::size_t n = (std::size_t{request[kRandomLengthOffset]} << 16) |
                          (std::size_t{request[kRandomLengthOffset + 1]} << 8) | request[kRandomLengthOffset + 2];
    return ScriptedAnswer{testing::ResponseFrame(0x9000, Bytes(n, 0x5A))};
  }
  if (request.size() > kInsOffset && request[kInsOffset] == 0x04) {
    return ScriptedAnswer{testing::ResponseFrame(0x9000, Bytes(kDeviceInfoLength, 0x11))};
  }
  return ScriptedAnswer{testing::ResponseFrame(0x9000)};
}

// What a call on a device that another thread may disconnect at any moment can answer: success,
// a handle already refused, a command that found the device closed, a lock that failed or timed
// out. Anything else (a crash above all) is a fault.
bool IsExpectedDuringDisconnect(ULONG rv) {
  return rv == SAR_OK || rv == SAR_INVALIDHANDLEERR || rv == TRANSPORT_ERR_SEND || rv == SAR_FAIL ||
         rv == SAR_TIMEOUTERR;
}

class ScriptedKey {
 public:
  ScriptedKey() {
    device().Reset();
    device().SetKeyPaths({testing::kScriptedKeyPath});
    device().SetResponder(CardAnswer);
  }
  ~ScriptedKey() { device().Reset(); }
  ScriptedKey(const ScriptedKey&) = delete;
  ScriptedKey& operator=(const ScriptedKey&) = delete;

  static ScriptedDevice& device() { return ScriptedDevice::Get(); }
  static std::string path() { return testing::kScriptedKeyPath; }
};

// Every device call the using thread makes on one handle, with every code it got back.
void UseDevice(DEVHANDLE h, std::vector<ULONG>& codes) {
  BYTE random[8];
  codes.push_back(SKF_GenRandom(h, random, sizeof random));
  DEVINFO info;
  codes.push_back(SKF_GetDevInfo(h, &info));
  const ULONG locked = SKF_LockDev(h, 1);
  codes.push_back(locked);
  if (locked == SAR_OK) codes.push_back(SKF_UnlockDev(h));
}

TEST(RegistryConcurrencyTest, CallsOnADeviceThatIsDisconnectedAndReconnectedMeanwhile) {
  ScriptedKey key;
  std::string name = ScriptedKey::path();
  DEVHANDLE first = nullptr;
  ASSERT_EQ(SKF_ConnectDev(name.data(), &first), SAR_OK);
  std::atomic<DEVHANDLE> current{first};
  std::atomic<bool> stop{false};
  std::vector<ULONG> codes;
  std::thread user([&] {
    while (!stop.load()) UseDevice(current.load(), codes);
  });
  std::thread plug([&] {
    DEVHANDLE h = first;
    for (int round = 0; round < 150; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
      std::string again = ScriptedKey::path();
      h = nullptr;
      EXPECT_EQ(SKF_ConnectDev(again.data(), &h), SAR_OK);
      current.store(h);
    }
    stop.store(true);
  });
  plug.join();
  user.join();
  EXPECT_EQ(SKF_DisConnectDev(current.load()), SAR_OK);
  EXPECT_EQ(ScriptedKey::device().OpenCount(), 0);
  EXPECT_FALSE(codes.empty());
  for (ULONG rv : codes) EXPECT_TRUE(IsExpectedDuringDisconnect(rv)) << std::hex << rv;
}

// Set on the thread that goes on using a handle after its device was disconnected.
thread_local bool t_stale_user = false;

TEST(RegistryConcurrencyTest, NoCommandOfADisconnectedHandleReachesTheNextConnection) {
  ScriptedKey key;
  std::atomic<bool> gone{false};
  std::atomic<int> crossed{0};
  // The scripted device answers on the sending thread: a command of the stale user that arrives
  // after the disconnect returned went out on another connection.
  ScriptedKey::device().SetResponder([&](const Bytes& request) {
    if (t_stale_user && gone.load()) ++crossed;
    return CardAnswer(request);
  });
  std::string name = ScriptedKey::path();
  DEVHANDLE first = nullptr;
  ASSERT_EQ(SKF_ConnectDev(name.data(), &first), SAR_OK);
  std::atomic<bool> stop{false};
  std::vector<ULONG> after_disconnect;
  std::vector<ULONG> before;
  std::thread stale([&] {
    t_stale_user = true;
    while (!stop.load()) {
      const bool was_gone = gone.load();
      UseDevice(first, was_gone ? after_disconnect : before);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(SKF_DisConnectDev(first), SAR_OK);
  gone.store(true);
  // The same key connected again and again, in use on this thread meanwhile.
  for (int round = 0; round < 100; ++round) {
    std::string again = ScriptedKey::path();
    DEVHANDLE h = nullptr;
    if (SKF_ConnectDev(again.data(), &h) != SAR_OK) {
      ADD_FAILURE() << "reconnect " << round << " failed";
      break;
    }
    EXPECT_NE(h, first);
    BYTE random[8];
    EXPECT_EQ(SKF_GenRandom(h, random, sizeof random), SAR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  }
  stop.store(true);
  stale.join();
  EXPECT_EQ(crossed.load(), 0);
  for (ULONG rv : before) EXPECT_TRUE(IsExpectedDuringDisconnect(rv)) << std::hex << rv;
  EXPECT_FALSE(after_disconnect.empty());
  for (ULONG rv : after_disconnect) EXPECT_EQ(rv, SAR_INVALIDHANDLEERR);
  EXPECT_EQ(ScriptedKey::device().OpenCount(), 0);
}

TEST(RegistryConcurrencyTest, TwoThreadsConnectUseAndDisconnectOnePath) {
  ScriptedKey key;
  std::atomic<int> unexpected{0};
  auto run = [&] {
    for (int round = 0; round < 200; ++round) {
      std::string name = ScriptedKey::path();
      DEVHANDLE h = nullptr;
      const ULONG connected = SKF_ConnectDev(name.data(), &h);
      // The other thread may hold the device between taking it out of the registry and closing it.
      if (connected == SAR_MEMORYERR) continue;
      if (connected != SAR_OK) {
        ++unexpected;
        continue;
      }
      std::vector<ULONG> codes;
      UseDevice(h, codes);
      const ULONG disconnected = SKF_DisConnectDev(h);
      codes.push_back(disconnected == SAR_INVALIDHANDLEERR ? SAR_OK : disconnected);
      for (ULONG rv : codes) unexpected += IsExpectedDuringDisconnect(rv) ? 0 : 1;
    }
  };
  std::thread a(run);
  std::thread b(run);
  a.join();
  b.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(ScriptedKey::device().OpenCount(), 0);
  // With the key pulled out, only a record left in the registry would make it present.
  ScriptedKey::device().SetKeyPaths({});
  std::string name = ScriptedKey::path();
  ULONG state = 1;
  EXPECT_EQ(SKF_GetDevState(name.data(), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
}

TEST(RegistryConcurrencyTest, ALockWaiterIsWokenByTheDisconnectAndFails) {
  ScriptedKey key;
  std::string name = ScriptedKey::path();
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK);
  // The holder takes the device mutex and keeps it until the end.
  std::promise<void> release;
  std::promise<ULONG> held;
  std::thread holder([&] {
    held.set_value(SKF_LockDev(h, 0));
    release.get_future().wait();
    EXPECT_EQ(SKF_UnlockDev(h), SAR_INVALIDHANDLEERR);  // the device is gone by then
  });
  ASSERT_EQ(held.get_future().get(), SAR_OK);
  // The waiter waits without limit. Its state lives on the heap: should it never come back, the
  // test fails and the thread is left behind instead of hanging the run.
  auto waited = std::make_shared<std::promise<ULONG>>();
  std::future<ULONG> outcome = waited->get_future();
  std::thread waiter([h, waited] { waited->set_value(SKF_LockDev(h, 0xFFFFFFFFu)); });
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  if (outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    EXPECT_EQ(outcome.get(), SAR_FAIL);
    waiter.join();
  } else {
    ADD_FAILURE() << "the lock waiter was not woken by the disconnect";
    waiter.detach();
  }
  release.set_value();
  holder.join();
}

TEST(RegistryConcurrencyTest, EnumerationAndWaitsWhileKeysComeAndGo) {
  ScriptedKey key;
  const std::string k0 = std::string(testing::kScriptedKeyPath) + "0";
  const std::string k1 = std::string(testing::kScriptedKeyPath) + "1";
  const std::vector<std::vector<std::string>> states = {{}, {k0}, {k0, k1}, {k1}};
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<int> events{0};
  auto known = [&](const std::string& name) { return name == k0 || name == k1; };
  ScriptedKey::device().SetKeyPaths(states[0]);

  std::thread plugger([&] {
    for (int round = 0; round < 200; ++round) {
      ScriptedKey::device().SetKeyPaths(states[static_cast<std::size_t>(round) % states.size()]);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
  });
  std::thread enumerator([&] {
    while (!stop.load()) {
      ULONG size = 0;
      if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) ADD_FAILURE() << "size query", ++faults;
      // The list may have grown since the size query: a refusal of a short buffer is sound.
      std::vector<char> list(size, '\x7F');
      ULONG room = static_cast<ULONG>(list.size());
      const ULONG rv = SKF_EnumDev(TRUE, list.data(), &room);
      if (rv == SAR_BUFFER_TOO_SMALL && room == size) continue;
      if (rv != SAR_OK || room < 2 || room > list.size()) {
        ADD_FAILURE() << "enumeration " << std::hex << rv << " size " << std::dec << room << " of " << size;
        ++faults;
        continue;
      }
      // Each entry is a whole key path; the list ends in two NUL bytes.
      if (list[room - 1] != '\0' || list[room - 2] != '\0') ADD_FAILURE() << "list end", ++faults;
      for (std::size_t at = 0; at + 1 < room && list[at] != '\0';) {
        const std::string entry(list.data() + at);
        if (!known(entry)) ADD_FAILURE() << "entry " << entry, ++faults;
        at += entry.size() + 1;
      }
    }
  });
  auto wait_loop = [&] {
    while (!stop.load()) {
      char name[256];
      ULONG length = sizeof name;
      ULONG event = 0;
      if (const ULONG rv = SKF_WaitForDevEvent(name, &length, &event); rv != SAR_OK) {
        ADD_FAILURE() << "wait " << std::hex << rv;
        ++faults;
        continue;
      }
      if (event == DEV_EVENT_CANCELLED) continue;
      ++events;
      if ((event != DEV_EVENT_ARRIVAL && event != DEV_EVENT_REMOVAL) || !known(name)) {
        ADD_FAILURE() << "event " << event << " name " << name;
        ++faults;
      }
    }
  };
  std::thread waiter_a(wait_loop);
  std::thread waiter_b(wait_loop);
  plugger.join();
  enumerator.join();
  // A wait started after the last cancel would go on: keep cancelling until both have seen stop.
  std::atomic<bool> joined{false};
  std::thread canceller([&] {
    while (!joined.load()) {
      (void)SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  waiter_a.join();
  waiter_b.join();
  joined.store(true);
  canceller.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(events.load(), 0);
}

}  // namespace
}  // namespace qvskf
