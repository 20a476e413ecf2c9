// Waiting for a key to arrive or leave, and cancelling the wait from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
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
