// Waiting for a key to arrive or leave, and cancelling the wait from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device_event_wait.h"
#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::LogCapture;
using testing::ScriptedDevice;

const std::string kKey0 = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#0000";
const std::string kKey1 = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#0001";
const std::string kKey2 = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#0002";
constexpr char kUntouched = '\x5A';

struct WaitOutcome {
  ULONG rv = 0xFFFFFFFFu;
  ULONG length = 0;
  ULONG event = 0;
  std::vector<char> name;
};

class DeviceEventWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { device().Reset(); }
  void TearDown() override { device().Reset(); }

  static ScriptedDevice& device() { return ScriptedDevice::Get(); }

  // Blocks until the scripted keys have been enumerated more than `count` times.
  static void AwaitEnumerationsBeyond(int count) {
    while (device().EnumerationCount() <= count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Starts a wait on a second thread with the keys `before` attached; once the wait has taken its
  // first list, runs `act` on this thread, then joins the wait.
  static WaitOutcome RunWait(const std::vector<std::string>& before, const std::function<void()>& act,
                             ULONG capacity = 256) {
    device().SetKeyPaths(before);
    const int enumerations = device().EnumerationCount();
    WaitOutcome out;
    out.name.assign(256, kUntouched);
    out.length = capacity;
    std::thread waiter([&out] { out.rv = SKF_WaitForDevEvent(out.name.data(), &out.length, &out.event); });
    AwaitEnumerationsBeyond(enumerations);
    act();
    waiter.join();
    return out;
  }

  static std::string NameOf(const WaitOutcome& out) { return std::string(out.name.data()); }
};

TEST_F(DeviceEventWaitTest, ReportsTheKeyThatArrivedOrLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    ULONG event;
    std::string key;
    ULONG length;
  };
  const Case cases[] = {
      {"first key plugged in", {}, {kKey1}, DEV_EVENT_ARRIVAL, kKey1, ULONG(kKey1.size())},
      {"only key pulled out", {kKey1}, {}, DEV_EVENT_REMOVAL, kKey1, ULONG(kKey1.size())},
      {"second key plugged in after the first", {kKey1}, {kKey1, kKey2}, DEV_EVENT_ARRIVAL, kKey2,
       ULONG(kKey2.size() + 1)},
      {"key whose path sorts first plugged in", {kKey1}, {kKey0, kKey1}, DEV_EVENT_ARRIVAL, kKey0,
       ULONG(kKey0.size() + 1)},
      {"first of two pulled out", {kKey0, kKey1}, {kKey1}, DEV_EVENT_REMOVAL, kKey0, ULONG(kKey0.size() + 1)},
      {"second of two pulled out", {kKey0, kKey1}, {kKey0}, DEV_EVENT_REMOVAL, kKey1, ULONG(kKey1.size() + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitOutcome out = RunWait(c.before, [&] { device().SetKeyPaths(c.after); });
    EXPECT_EQ(out.rv, SAR_OK);
    EXPECT_EQ(out.event, c.event);
    EXPECT_EQ(NameOf(out), c.key);
    EXPECT_EQ(out.length, c.length);
    EXPECT_EQ(out.name[c.key.size() + 1], kUntouched);  // the name and its NUL, nothing more
  }
}

TEST_F(DeviceEventWaitTest, CancelFromAnotherThreadEndsTheWaitWithNameUntouched) {
  LogCapture log;
  const WaitOutcome out = RunWait({kKey1}, [] { EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK); });
  EXPECT_EQ(out.rv, SAR_OK);
  EXPECT_EQ(out.event, DEV_EVENT_CANCELLED);
  EXPECT_EQ(out.length, 2u);
  EXPECT_EQ(out.name, std::vector<char>(256, kUntouched));
  // A cancelled wait ends without its end banner.
  const std::string text = log.Contents();
  EXPECT_NE(text.find("*********** SKF_WaitForDevEvent Start!************"), std::string::npos);
  EXPECT_EQ(text.find("SKF_WaitForDevEvent End!"), std::string::npos);
  EXPECT_NE(text.find("*********** SKF_CancelWaitForDevEvent End!************"), std::string::npos);
}

// Waits until `done` holds, for at most 30 s (a hang check): whether it came to hold.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A wait on its own thread, with a future that is ready once the wait has returned.
struct BackgroundWait {
  WaitOutcome out;
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread thread;

  BackgroundWait() {
    out.name.assign(256, kUntouched);
    out.length = 256;
    thread = std::thread([this] {
      out.rv = SKF_WaitForDevEvent(out.name.data(), &out.length, &out.event);
      returned.set_value();
    });
  }
  bool Returned() const { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Cancels until the wait has returned, then joins it.
  void End() {
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) (void)SKF_CancelWaitForDevEvent();
    thread.join();
  }
};

// A cancel ends the wait that was in progress even when another thread starts a wait straight
// after it; and it leaves that later wait alone (a cancel before a wait starts has no effect).
// Many rounds: the new wait starts while the cancelled one is still on its way out of its pass.
TEST_F(DeviceEventWaitTest, ACancelEndsTheWaitInProgressWhateverWaitStartsAfterIt) {
  device().SetKeyPaths({kKey1});
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const int enumerations = device().EnumerationCount();
    auto a = std::make_unique<BackgroundWait>();
    AwaitEnumerationsBeyond(enumerations);  // A has taken its first list: it is in progress
    ASSERT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    auto b = std::make_unique<BackgroundWait>();  // at once, before A has looked again
    const bool a_ended = a->done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool b_waiting = !b->Returned();
    a->End();
    b->End();
    EXPECT_TRUE(a_ended) << "the cancelled wait went on after a new wait started";
    EXPECT_EQ(a->out.rv, SAR_OK);
    EXPECT_EQ(a->out.event, DEV_EVENT_CANCELLED);
    EXPECT_EQ(a->out.name, std::vector<char>(256, kUntouched));
    EXPECT_TRUE(b_waiting) << "a cancel that came before the wait started ended it";
    EXPECT_EQ(b->out.event, DEV_EVENT_CANCELLED);
    if (!a_ended || !b_waiting) break;
  }
}

// Set on a waiter's thread by the first enumeration of its current wait.
thread_local bool t_listed = false;

// 64 threads wait in a loop while the key is plugged in and pulled out 24 times, each change only
// once every waiter holds a list from before it. Each change reaches exactly one waiter, with the
// key's name; the 63 other waits in progress end as cancelled, and every waiter then waits anew.
TEST_F(DeviceEventWaitTest, EachKeyChangeReachesOneOfManyWaiters) {
  constexpr int kWaiters = 64;
  constexpr int kChanges = 24;
  device().SetKeyPaths({kKey1});
  std::atomic<int> listed{0};  // waiters whose current wait has taken its first list
  device().SetEnumerationHook([&listed] {
    if (!t_listed) {
      t_listed = true;
      listed.fetch_add(1);
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<int> returned{0}, arrivals{0}, removals{0}, cancels{0}, unexpected{0}, finished{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      while (!stop.load()) {
        t_listed = false;
        std::vector<char> name(256, kUntouched);
        ULONG length = static_cast<ULONG>(name.size());
        ULONG event = 0;
        const ULONG rv = SKF_WaitForDevEvent(name.data(), &length, &event);
        if (t_listed) listed.fetch_sub(1);
        if (rv != SAR_OK) {
          ++unexpected;
        } else if (event == DEV_EVENT_CANCELLED) {
          ++cancels;
        } else if (std::string(name.data()) != kKey2) {
          ++unexpected;
        } else {
          ++(event == DEV_EVENT_ARRIVAL ? arrivals : removals);
        }
        returned.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  for (int change = 1; change <= kChanges; ++change) {
    SCOPED_TRACE(change);
    // Every wait of the last change has returned, and every waiter is in a new wait with its list.
    ASSERT_TRUE(Eventually([&] { return returned.load() >= kWaiters * (change - 1) && listed.load() == kWaiters; }));
    device().SetKeyPaths(change % 2 == 1 ? std::vector<std::string>{kKey1, kKey2} : std::vector<std::string>{kKey1});
    ASSERT_TRUE(Eventually([&] { return returned.load() >= kWaiters * change; }));
    EXPECT_EQ(arrivals.load() + removals.load(), change) << "a change reached more than one waiter";
    EXPECT_EQ(cancels.load(), (kWaiters - 1) * change);
    if (arrivals.load() + removals.load() != change) break;
  }
  stop.store(true);
  EXPECT_TRUE(Eventually([&] {
    (void)SKF_CancelWaitForDevEvent();
    return finished.load() == kWaiters;
  }));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(arrivals.load(), kChanges / 2);
  EXPECT_EQ(removals.load(), kChanges / 2);
  EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(DeviceEventWaitTest, ReplacingAKeyByOneOfTheSameLengthIsNoEvent) {
  const WaitOutcome out = RunWait({kKey1}, [] {
    device().SetKeyPaths({kKey2});
    // Two more passes: at least one enumerated the replacement.
    AwaitEnumerationsBeyond(device().EnumerationCount() + 1);
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  });
  EXPECT_EQ(out.rv, SAR_OK);
  EXPECT_EQ(out.event, DEV_EVENT_CANCELLED);
}

TEST_F(DeviceEventWaitTest, CapacityOfTheNameBuffer) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    ULONG capacity;
    ULONG rv;
    ULONG event;
  };
  const Case cases[] = {
      {"exactly the name and its NUL", {}, {kKey1}, ULONG(kKey1.size() + 1), SAR_OK, DEV_EVENT_ARRIVAL},
      {"one byte short", {}, {kKey1}, ULONG(kKey1.size()), SAR_BUFFER_TOO_SMALL, DEV_EVENT_ARRIVAL},
      {"no room at all", {}, {kKey1}, 0, SAR_BUFFER_TOO_SMALL, DEV_EVENT_ARRIVAL},
      {"removal, one byte short", {kKey1}, {}, ULONG(kKey1.size()), SAR_BUFFER_TOO_SMALL, DEV_EVENT_REMOVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitOutcome out = RunWait(c.before, [&] { device().SetKeyPaths(c.after); }, c.capacity);
    EXPECT_EQ(out.rv, c.rv);
    EXPECT_EQ(out.event, c.event);
    if (c.rv == SAR_OK) {
      EXPECT_EQ(NameOf(out), kKey1);
      EXPECT_EQ(out.length, kKey1.size());
      continue;
    }
    // Nothing written to the name; the length says what it would take.
    EXPECT_EQ(out.name, std::vector<char>(256, kUntouched));
    ASSERT_EQ(out.length, kKey1.size() + 1);
    // The event is kept until it is delivered: a retry with the length it was told gets it at
    // once, although the keys do not change again. (Should it wait instead, the cancel ends it.)
    WaitOutcome retry;
    retry.name.assign(256, kUntouched);
    retry.length = out.length;
    std::promise<void> returned;
    std::thread waiter([&] {
      retry.rv = SKF_WaitForDevEvent(retry.name.data(), &retry.length, &retry.event);
      returned.set_value();
    });
    std::future<void> done = returned.get_future();
    while (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) (void)SKF_CancelWaitForDevEvent();
    waiter.join();
    EXPECT_EQ(retry.rv, SAR_OK);
    EXPECT_EQ(retry.event, c.event);
    EXPECT_EQ(NameOf(retry), kKey1);
    EXPECT_EQ(retry.length, kKey1.size());
  }
}

TEST_F(DeviceEventWaitTest, NullPointersAreRefusedBeforeAnyEnumeration) {
  char name[8] = {};
  ULONG length = sizeof name;
  ULONG event = 0;
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &length, &event), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(name, nullptr, &event), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(name, &length, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(device().EnumerationCount(), 0);
}

// Name lists as the enumeration builds them: each path and a NUL, then a final NUL.
std::vector<char> NameList(std::initializer_list<std::string_view> paths) {
  std::vector<char> list;
  for (std::string_view p : paths) {
    list.insert(list.end(), p.begin(), p.end());
    list.push_back('\0');
  }
  list.push_back('\0');
  if (paths.size() == 0) list.push_back('\0');
  return list;
}

TEST(ChangedEntryTest, EntryHoldingTheFirstDifference) {
  struct Case {
    const char* name;
    std::vector<char> list;
    std::vector<char> other;
    std::string expected;
  };
  const Case cases[] = {
      {"added to an empty list", NameList({"abc"}), NameList({}), "abc"},
      {"added after", NameList({"abc", "abd"}), NameList({"abc"}), "abd"},
      {"added before, differing inside the path", NameList({"abb", "abc"}), NameList({"abc"}), "abb"},
      {"removed from the middle", NameList({"a1", "b22", "c3"}), NameList({"a1", "c3"}), "b22"},
      // The difference falls on the NUL after "ab": the entry after that NUL holds it.
      {"a new path that is a prefix of an old one", NameList({"ab", "abc"}), NameList({"abc"}), "abc"},
      {"equal lists", NameList({"abc"}), NameList({"abc"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangedEntry(c.list, c.other), c.expected);
  }
}

TEST(ChangedEntryTest, NeverReadsPastEitherList) {
  // Exact-size copies, so that the address sanitizer sees any read past them.
  const std::vector<char> longer = NameList({std::string(3000, 'k'), std::string(2000, 'm')});
  const std::vector<char> shorter = NameList({std::string(3000, 'k')});
  EXPECT_EQ(ChangedEntry(longer, shorter), std::string(2000, 'm'));
  const std::vector<char> no_nul(5, 'x');
  EXPECT_EQ(ChangedEntry(no_nul, {}), "xxxxx");
  EXPECT_EQ(ChangedEntry({}, no_nul), "");
}

}  // namespace
}  // namespace qvskf
