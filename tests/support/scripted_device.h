// The scripted device: the device half of the platform for unit tests. It records every SCSI
// request and answers card frames from a script.
#ifndef QVSKF_TESTS_SCRIPTED_DEVICE_H
#define QVSKF_TESTS_SCRIPTED_DEVICE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/hex.h"

namespace qvskf::testing {

struct ScsiRequest {
  platform::DeviceHandle handle;
  Bytes cdb;
  platform::DataDirection direction;
  std::uint32_t length;     // data-out length, or data-in room
  std::uint32_t timeout_s;
  Bytes data;               // data-out bytes
};

// What the device does with one card command (an FE 01 request).
struct ScriptedAnswer {
  Bytes frame;                 // the response frame the next FE 02 returns
  bool fail_send = false;      // the FE 01 request itself fails
  bool fail_receive = false;   // the following FE 02 request fails (device gone)
};

class ScriptedDevice {
 public:
  static ScriptedDevice& Get();

  // Forgets everything: no keys, no script, no record.
  void Reset();

  void SetKeyPaths(std::vector<std::string> paths);
  void SetOpenFails(bool fails);
  // Opens fail as the OS refusing this user the key's node.
  void SetOpenRefused(bool refused);

  // Answers for the next card commands, in order. With the queue empty a responder (if set)
  // answers, else every command gets 12 00 02 90 00.
  void QueueFrame(Bytes frame);
  void QueueFrameHex(std::string_view hex) { QueueFrame(Hex(hex)); }
  // A well-formed response frame: data followed by the status word.
  void QueueResponse(std::uint16_t status_word, const Bytes& data = {});
  void QueueAnswer(ScriptedAnswer answer);
  void QueueSendFailure();
  void QueueReceiveFailure();
  void SetResponder(std::function<ScriptedAnswer(const Bytes& request_frame)> responder);

  // Fingerprint packets (FD 80 receives), in order.
  void QueueFingerPacket(Bytes packet);
  void QueueFingerFailure(bool on_send);

  // The record.
  std::vector<ScsiRequest> Requests() const;
  // The data of every card command sent (FE 01), in order.
  std::vector<Bytes> SentFrames() const;
  // The data of every fingerprint packet sent (FC 80), in order.
  std::vector<Bytes> SentFingerPackets() const;
  void ClearRecord();
  int OpenCount() const;
  // How many times the keys were enumerated since the last Reset.
  int EnumerationCount() const;
  // Called on the enumerating thread by every enumeration once it has taken the list (under the
  // device's lock: the hook must not call back into the device). Reset removes it.
  void SetEnumerationHook(std::function<void()> hook);

  // Implementation of the platform's device half.
  std::vector<std::string> EnumerateKeyPaths(std::size_t max_paths);
  platform::DeviceHandle OpenDevice(const char* path, platform::OpenFailure* failure);
  void CloseDevice(platform::DeviceHandle handle);
  bool ScsiPassThrough(platform::DeviceHandle handle, std::span<const std::uint8_t> cdb,
                       platform::DataDirection direction, std::uint8_t* buffer, std::uint32_t length,
                       std::uint32_t timeout_s, std::uint32_t* transferred);

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<bool> open_;
  bool open_fails_ = false;
  bool open_refused_ = false;
  std::deque<ScriptedAnswer> answers_;
  std::function<ScriptedAnswer(const Bytes&)> responder_;
  std::optional<ScriptedAnswer> pending_;
  std::deque<std::optional<Bytes>> finger_packets_;  // nullopt: the receive fails
  bool finger_send_fails_ = false;
  std::vector<ScsiRequest> record_;
  int enumerations_ = 0;
  std::function<void()> enumeration_hook_;
};

// A response frame: 12, length, data, status word.
Bytes ResponseFrame(std::uint16_t status_word, const Bytes& data = {});

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_SCRIPTED_DEVICE_H
