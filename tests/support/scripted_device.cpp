/*
 * Serves the platform's device calls from one process-wide, in-memory device, so the library under
 * test runs against a script instead of hardware. A test sets key paths and queues answers; the
 * free functions at the end forward the library's calls to the same object. A card exchange takes
 * two requests: the FE 01 send chooses the answer and parks it in pending_, and the FE 02 receive
 * hands it over. Fingerprint packets have their own queue, read by FD 80. One mutex guards the
 * device's state, while the key-change wait works on a separate atomic counter.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qvskf::testing {

namespace {
// A handle is this base plus the key's index in paths_, so the second path opens as 4.
constexpr platform::DeviceHandle kFirstHandle = 3;
}  // namespace

ScriptedDevice& ScriptedDevice::Get() {
  static ScriptedDevice device;
  return device;
}

// Emptying open_ also invalidates handles still held from before: requests on them fail and
// closing them does nothing. The wake counter further down is not part of this state and carries
// on across resets.
void ScriptedDevice::Reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  paths_.clear();
  open_.clear();
  open_fails_ = false;
  open_refused_ = false;
  answers_.clear();
  responder_ = nullptr;
  pending_.reset();
  finger_packets_.clear();
  finger_send_fails_ = false;
  record_.clear();
  enumerations_ = 0;
  enumeration_hook_ = nullptr;
}

void ScriptedDevice::SetEnumerationHook(std::function<void()> hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  enumeration_hook_ = std::move(hook);
}

// open_ runs parallel to paths_, so both are replaced together. Every key starts closed, even one
// whose path was in the old list and open.
void ScriptedDevice::SetKeyPaths(std::vector<std::string> paths) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  paths_ = std::move(paths);
  open_.assign(paths_.size(), false);
}

void ScriptedDevice::SetOpenFails(bool fails) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  open_fails_ = fails;
}

void ScriptedDevice::SetOpenRefused(bool refused) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  open_refused_ = refused;
}

void ScriptedDevice::QueueFrame(Bytes frame) { QueueAnswer(ScriptedAnswer{std::move(frame)}); }

void ScriptedDevice::QueueResponse(std::uint16_t status_word, const Bytes& data) {
  QueueFrame(ResponseFrame(status_word, data));
}

// The other card queueing methods end here, and this is where the lock is taken for them.
void ScriptedDevice::QueueAnswer(ScriptedAnswer answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedDevice::QueueSendFailure() { QueueAnswer(ScriptedAnswer{{}, true, false}); }

void ScriptedDevice::QueueReceiveFailure() { QueueAnswer(ScriptedAnswer{{}, false, true}); }

void ScriptedDevice::SetResponder(std::function<ScriptedAnswer(const Bytes&)> responder) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedDevice::QueueFingerPacket(Bytes packet) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  finger_packets_.push_back(std::move(packet));
}

// A send failure is a flag for the next send, so setting it twice before a send still fails only
// one. A receive failure takes its place in the packet queue, after the packets queued earlier.
void ScriptedDevice::QueueFingerFailure(bool on_send) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (on_send) {
    finger_send_fails_ = true;
  } else {
    finger_packets_.push_back(std::nullopt);
  }
}

std::vector<ScsiRequest> ScriptedDevice::Requests() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return record_;
}

// Picks by command bytes alone, so frames whose send failed are included too.
std::vector<Bytes> ScriptedDevice::SentFrames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<Bytes> frames;
  for (const ScsiRequest& r : record_) {
    if (r.cdb.size() >= 2 && r.cdb[0] == 0xFE && r.cdb[1] == 0x01) frames.push_back(r.data);
  }
  return frames;
}

std::vector<Bytes> ScriptedDevice::SentFingerPackets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<Bytes> packets;
  for (const ScsiRequest& r : record_) {
    if (r.cdb.size() >= 2 && r.cdb[0] == 0xFC && r.cdb[1] == 0x80) packets.push_back(r.data);
  }
  return packets;
}

void ScriptedDevice::ClearRecord() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  record_.clear();
}

int ScriptedDevice::OpenCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(std::count(open_.begin(), open_.end(), true));
}

int ScriptedDevice::EnumerationCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return enumerations_;
}

std::vector<std::string> ScriptedDevice::EnumerateKeyPaths(std::size_t max_paths) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++enumerations_;
  std::vector<std::string> out = paths_;
  if (out.size() > max_paths) out.resize(max_paths);
  // Runs after the copy is taken, so whatever the hook does cannot alter the list this call
  // returns.
  if (enumeration_hook_) enumeration_hook_();
  return out;
}

platform::DeviceHandle ScriptedDevice::OpenDevice(const char* path, platform::OpenFailure* failure) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Written before the outcome is known, so it is also set when the open succeeds and means
  // something only together with kNoDevice.
  if (failure != nullptr) *failure = open_refused_ ? platform::OpenFailure::kNoAccess : platform::OpenFailure::kUnavailable;
  if (open_fails_ || open_refused_ || path == nullptr) return platform::kNoDevice;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] == path) {
      if (open_[i]) return platform::kNoDevice;  // held: opens are exclusive
      open_[i] = true;
      return kFirstHandle + static_cast<platform::DeviceHandle>(i);
    }
  }
  return platform::kNoDevice;
}

void ScriptedDevice::CloseDevice(platform::DeviceHandle handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto index = static_cast<std::size_t>(handle - kFirstHandle);
  // The lower bound is tested as well because the subtraction above has no meaningful index for a
  // handle under the base.
  if (handle >= kFirstHandle && index < open_.size()) open_[index] = false;
}

bool ScriptedDevice::ScsiPassThrough(platform::DeviceHandle handle, std::span<const std::uint8_t> cdb,
                                     platform::DataDirection direction, std::uint8_t* buffer, std::uint32_t length,
                                     std::uint32_t timeout_s, std::uint32_t* transferred) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ScsiRequest request{handle, Bytes(cdb.begin(), cdb.end()), direction, length, timeout_s, {}};
  if (direction == platform::DataDirection::kOut) request.data.assign(buffer, buffer + length);
  // Recorded before the handle is checked, so a request on a closed or unknown handle still shows
  // in the record.
  record_.push_back(request);
  const auto index = static_cast<std::size_t>(handle - kFirstHandle);
  if (handle < kFirstHandle || index >= open_.size() || !open_[index]) return false;

  const bool card_send = cdb.size() >= 2 && cdb[0] == 0xFE && cdb[1] == 0x01;
  const bool card_receive = cdb.size() >= 2 && cdb[0] == 0xFE && cdb[1] == 0x02;
  const bool finger_send = cdb.size() >= 2 && cdb[0] == 0xFC && cdb[1] == 0x80;
  const bool finger_receive = cdb.size() >= 2 && cdb[0] == 0xFD && cdb[1] == 0x80;
  if (card_send) {
    ScriptedAnswer answer;
    // A queued answer goes before the responder, which is asked only while the queue is empty. The
    // responder runs under the device's lock.
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    } else if (responder_) {
      answer = responder_(request.data);
    } else {
      answer.frame = ResponseFrame(0x9000);
    }
    // Dropping the parked answer keeps a later receive from returning the reply to an earlier
    // command.
    if (answer.fail_send) {
      pending_.reset();
      return false;
    }
    // Replaces an answer that was never received, so at most one is waiting.
    pending_ = std::move(answer);
    *transferred = length;
    return true;
  }
  if (card_receive) {
    // A receive with no answer parked gets a bare success frame, not an error.
    if (!pending_) pending_ = ScriptedAnswer{ResponseFrame(0x9000)};
    ScriptedAnswer answer = std::move(*pending_);
    // Each answer is delivered once, and a scripted receive failure uses it up as well.
    pending_.reset();
    if (answer.fail_receive) return false;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(answer.frame.size(), length));
    // An empty frame may have a null data pointer, which memcpy must not be given.
    if (n > 0) std::memcpy(buffer, answer.frame.data(), n);
    // The driver reports the whole answer; the channel keeps the smaller of that and its room.
    *transferred = static_cast<std::uint32_t>(answer.frame.size());
    return true;
  }
  if (finger_send) {
    if (finger_send_fails_) {
      finger_send_fails_ = false;
      return false;
    }
    *transferred = length;
    return true;
  }
  if (finger_receive) {
    // Unlike the card side there is no default packet: a receive with nothing queued fails.
    if (finger_packets_.empty()) return false;
    if (!finger_packets_.front().has_value()) {
      finger_packets_.pop_front();
      return false;
    }
    const Bytes packet = *finger_packets_.front();
    finger_packets_.pop_front();
    // Here the reported count is the cut one: a 64-byte packet read into 32 bytes reports 32, and
    // the rest is lost.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(packet.size(), length));
    if (n > 0) std::memcpy(buffer, packet.data(), n);
    *transferred = n;
    return true;
  }
  // Any other command is recorded and fails, leaving transferred untouched.
  return false;
}

// The length field counts the data and the two status bytes, but not the three header bytes. With
// 16 data bytes it is 18 (00 12), the frame is 21 bytes long and the status word sits at offsets
// 19 and 20. The field has 16 bits, so data must not exceed 65533 bytes.
Bytes ResponseFrame(std::uint16_t status_word, const Bytes& data) {
  const std::size_t length = data.size() + 2;
  Bytes frame(length + 3);
  frame[0] = 0x12;
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length);
  std::copy(data.begin(), data.end(), frame.begin() + 3);
  frame[length + 1] = static_cast<std::uint8_t>(status_word >> 8);
  frame[length + 2] = static_cast<std::uint8_t>(status_word);
  return frame;
}

}  // namespace qvskf::testing

// The platform's device half, served by the scripted device.
namespace qvskf::platform {

std::vector<std::string> EnumerateKeyPaths(std::size_t max_paths) {
  return testing::ScriptedDevice::Get().EnumerateKeyPaths(max_paths);
}

// A wait of at most 5 ms, ended early by a wake that came since this thread's previous wait began.
namespace {
std::atomic<std::uint64_t> g_wakes{0};
// Starts at zero in each thread, so a wake from before a thread's first wait ends that wait at
// once.
thread_local std::uint64_t t_wakes_seen = 0;
}  // namespace

void WaitForKeyChange(std::uint32_t max_ms) {
  const std::uint64_t seen = t_wakes_seen;
  // Stores the count as this wait begins but compares with the one before. If the last wait began
  // at 4 and a wake since made it 5, this wait returns without sleeping. A wake arriving during a
  // wait ends that wait and the thread's next one too.
  t_wakes_seen = g_wakes.load();
  for (std::uint32_t slept = 0; slept < std::min<std::uint32_t>(max_ms, 5); ++slept) {
    if (g_wakes.load() != seen) return;
    SleepMilliseconds(1);
  }
}

// Nothing is signalled: a waiting thread sees the new count at its next check, about a millisecond
// later.
void WakeKeyChangeWaits() { g_wakes.fetch_add(1); }

DeviceHandle OpenDevice(const char* path, OpenFailure* failure) {
  return testing::ScriptedDevice::Get().OpenDevice(path, failure);
}

void CloseDevice(DeviceHandle handle) { testing::ScriptedDevice::Get().CloseDevice(handle); }

bool ScsiPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                     std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s, std::uint32_t* transferred) {
  return testing::ScriptedDevice::Get().ScsiPassThrough(handle, cdb, direction, buffer, length, timeout_s,
                                                        transferred);
}

// Recorded and answered as the two requests they are.
PairResult ScsiPassThroughPair(DeviceHandle handle, const DataOutRequest& out, const DataInRequest& in,
                               std::uint32_t* transferred) {
  return ScsiPassThroughInTurn(handle, out, in, transferred);
}

}  // namespace qvskf::platform
