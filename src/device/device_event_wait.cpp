// The device-event wait: blocks until the set of attached keys changes or a cancel arrives.
#include "device/device_event_wait.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/registry.h"
#include "device/trace.h"
#include "platform/platform.h"
#include "skf.h"

namespace qvskf {

namespace {

// The wait generation. Every wait takes its value when it starts, before its first list, and goes
// on only while the value is unchanged; nothing but a move to a new value ends it early, and no
// wait sets it back. A cancel moves it on: every wait in progress when the cancel was called ends,
// and a wait that starts after it takes the new value and is not touched by it. A wait that finds
// a change moves it on from the value it took: the first to do so delivers the change, and every
// other wait in progress (it took the same value) ends as cancelled, so one change reaches one
// caller. A wait that finds the value moved on when it would claim a change ends as cancelled too.
std::atomic<std::uint64_t> g_wait_generation{0};

// The size of a name list with no key: two NUL bytes.
constexpr ULONG kCancelledNameLength = 2;

char ByteAt(std::span<const char> list, std::size_t index) { return index < list.size() ? list[index] : '\0'; }

// A change found by a wait: the key's path, the event and the length reported with it.
struct DeviceEvent {
  std::string name;
  ULONG event = 0;
  ULONG length = 0;
};

// The change a wait found but could not deliver (the caller's name buffer was too small). It is
// kept until a wait delivers it: the caller retries with the length it was told and gets it.
std::mutex g_kept_lock;
std::optional<DeviceEvent> g_kept_event;

std::optional<DeviceEvent> TakeKeptEvent() {
  std::lock_guard<std::mutex> lock(g_kept_lock);
  std::optional<DeviceEvent> kept = std::move(g_kept_event);
  g_kept_event.reset();
  return kept;
}

void KeepEvent(DeviceEvent event) {
  std::lock_guard<std::mutex> lock(g_kept_lock);
  g_kept_event = std::move(event);
}

// Writes the event to the caller. The in-value of pulDevNameLen is the capacity of szDevName: a
// name that does not fit is not written at all, the event is kept for the next wait, and the
// length says what that wait needs.
ULONG DeliverEvent(const ExportTrace& trace, DeviceEvent event, LPSTR szDevName, ULONG* pulDevNameLen,
                   ULONG* pulEvent) {
  const std::size_t needed = event.name.size() + 1;
  if (needed > *pulDevNameLen) {
    *pulDevNameLen = static_cast<ULONG>(needed);
    *pulEvent = event.event;
    KeepEvent(std::move(event));
    return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  }
  std::memcpy(szDevName, event.name.data(), event.name.size());
  szDevName[event.name.size()] = '\0';
  *pulDevNameLen = event.length;
  *pulEvent = event.event;
  return trace.Ok();
}

// The list-size line of an enumeration. A wait prints it for its first enumeration and for the
// one that found a change, not for every pass that found none.
void PrintListSize(const std::vector<char>& list) {
  Progress(__LINE__, "DeviceManager_DeviceList", "Dev name list size=%d\n", static_cast<int>(list.size()));
}

}  // namespace

std::string_view ChangedEntry(std::span<const char> list, std::span<const char> other) {
  const std::size_t end = std::max(list.size(), other.size());
  std::size_t at = 0;
  while (at < end && ByteAt(list, at) == ByteAt(other, at)) ++at;
  if (at >= list.size()) return {};
  std::size_t start = at + 1;
  while (start > 0 && list[start - 1] != '\0') --start;
  std::size_t stop = start;
  while (stop < list.size() && list[stop] != '\0') ++stop;
  return std::string_view(list.data() + start, stop - start);
}

}  // namespace qvskf

using namespace qvskf;

extern "C" ULONG SKF_CALL SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  ExportTrace trace("SKF_WaitForDevEvent");
  if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  // An event an earlier wait could not deliver comes first, without waiting.
  if (std::optional<DeviceEvent> kept = TakeKeptEvent()) {
    return DeliverEvent(trace, *kept, szDevName, pulDevNameLen, pulEvent);
  }
  const std::uint64_t generation = g_wait_generation.load();
  const std::vector<char> old_list = BuildNameList();
  PrintListSize(old_list);
  while (g_wait_generation.load() == generation) {
    // Where enumeration does not pause on its own, this waits for a change of the attached keys,
    // a cancel (which wakes it) or the end of a pass, so an idle wait does not spin.
    platform::WaitForKeyChange(kWaitPassMilliseconds);
    const std::vector<char> new_list = BuildNameList();
    // The lists are compared by size only: one key replaced by another of the same path length
    // is not an event.
    if (new_list.size() == old_list.size()) continue;
    PrintListSize(new_list);
    // Claiming the change moves the generation on from the value this wait took; finding it
    // already moved means a cancel (or another wait that claimed a change) came first: this wait
    // then ends as cancelled.
    std::uint64_t expected = generation;
    if (!g_wait_generation.compare_exchange_strong(expected, generation + 1)) break;
    platform::WakeKeyChangeWaits();  // the other waits in progress end now, as cancelled
    const bool arrival = new_list.size() > old_list.size();
    const std::string_view name =
        arrival ? ChangedEntry(new_list, old_list) : ChangedEntry(old_list, new_list);
    DeviceEvent event;
    event.name.assign(name);
    event.event = arrival ? DEV_EVENT_ARRIVAL : DEV_EVENT_REMOVAL;
    event.length =
        static_cast<ULONG>(arrival ? new_list.size() - old_list.size() : old_list.size() - new_list.size());
    return DeliverEvent(trace, event, szDevName, pulDevNameLen, pulEvent);
  }
  *pulDevNameLen = kCancelledNameLength;
  *pulEvent = DEV_EVENT_CANCELLED;
  return trace.Quiet(SAR_OK);
}

extern "C" ULONG SKF_CALL SKF_CancelWaitForDevEvent() {
  ExportTrace trace("SKF_CancelWaitForDevEvent");
  g_wait_generation.fetch_add(1);
  platform::WakeKeyChangeWaits();  // after the move: a woken wait finds its generation gone
  return trace.Ok();
}
