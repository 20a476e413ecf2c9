// The device record: one per connected device path, holding the OS handle, the connection
// marker, the device mutex and one slot for each kind of context handed out to callers. Every
// handle names the record or one of its slots by the value given out with it (device/handle_value.h).
#ifndef QVSKF_DEVICE_DEVICE_NODE_H
#define QVSKF_DEVICE_DEVICE_NODE_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "device/channel.h"
#include "device/frame.h"
#include "device/handle_value.h"
#include "platform/platform.h"
#include "skf.h"

namespace qvskf {

struct DeviceNode;

inline constexpr std::uint8_t kConnectionMarker = '<';        // 0x3C
inline constexpr std::uint8_t kApplicationOpenMarker = 0xA5;
inline constexpr std::uint8_t kContainerOpenMarker = 0x96;
inline constexpr std::uint32_t kKeySlotTag = 0x5A5AA5A5u;
inline constexpr std::uint32_t kMacSlotTag = 0x69699696u;
inline constexpr std::uint32_t kHashSlotTag = 0x3C3CC3C3u;

inline constexpr std::size_t kApplicationRecordSize = 10;
inline constexpr std::size_t kContainerNameSize = 64;
inline constexpr std::size_t kDevicePathSize = 256;
inline constexpr std::size_t kBlockSize = 16;

struct ApplicationSlot {
  DeviceNode* device;
  std::uint8_t open_marker;
  // The 10 bytes the card returns on open or create; the last two are the application ID.
  std::uint8_t record[kApplicationRecordSize];

  [[nodiscard]] bool IsOpen() const { return open_marker == kApplicationOpenMarker; }
  [[nodiscard]] const std::uint8_t* ApplicationId() const { return record + 8; }
};

// The container type record: type byte, two 32-bit values, two single bytes.
struct ContainerTypeRecord {
  std::uint8_t type;
  std::uint32_t first;
  std::uint32_t second;
  std::uint8_t third;
  std::uint8_t fourth;
};

struct ContainerSlot {
  ApplicationSlot* application;
  std::uint8_t open_marker;
  char name[kContainerNameSize];  // zero-filled; no terminator for a 64-character name
  std::uint8_t container_id[2];
  ContainerTypeRecord type_record;

  [[nodiscard]] bool IsOpen() const { return open_marker == kContainerOpenMarker; }
};

struct KeySlot {
  std::uint32_t tag;
  DeviceNode* device;
  std::uint8_t key_id[2];
  std::uint32_t alg_id;
  std::uint32_t padding_type;
  std::uint8_t pending_block[kBlockSize];
  std::uint8_t pending_count;

  [[nodiscard]] bool IsLive() const { return tag == kKeySlotTag; }
};

struct MacSlot {
  std::uint32_t tag;
  DeviceNode* device;
  std::uint32_t padding_type;
  std::uint8_t pending_block[kBlockSize];
  std::uint8_t pending_count;

  [[nodiscard]] bool IsLive() const { return tag == kMacSlotTag; }
};

struct AgreementSlot {
  DeviceNode* device;
  std::uint8_t agreement_id[4];  // most significant byte first
  std::uint32_t alg_id;
};

struct HashSlot {
  std::uint32_t tag;
  DeviceNode* device;
  std::uint32_t alg_id;

  [[nodiscard]] bool IsLive() const { return tag == kHashSlotTag; }
};

// The handle-slot area: the application slot through the agreement slot, in this order. Some
// operations clear or copy runs of it; those runs are the named operations of DeviceNode.
struct HandleSlotArea {
  ApplicationSlot application;
  ContainerSlot container;
  KeySlot key;
  MacSlot mac;
  AgreementSlot agreement;
};

struct DeviceNode {
  platform::DeviceHandle os_handle = 0;  // 0 until opened; kNoDevice (-1) means none
  std::uint8_t connection_marker = 0;
  HandleSlotArea slots{};
  HashSlot hash{};
  char path[kDevicePathSize] = {};
  platform::DeviceMutex* mutex = nullptr;
  // Serialises each send-and-receive on this device, so frames of two threads never interleave.
  // The OS handle is read and closed only under it.
  std::mutex exchange_lock;
  // Set when the device is disconnected: the record is out of the registry, and calls still inside
  // it (a lock wait above all) give up.
  std::atomic<bool> closing{false};
  // The handle value now given out for the record itself and for each of its slots, by kind (0:
  // none). Written on each hand-out, read by lookups on any thread.
  std::array<std::atomic<HandleValue>, kHandleKinds> handles{};

  [[nodiscard]] bool IsConnected() const { return connection_marker == kConnectionMarker; }

  // Slots 3 to 7: application, container, key, MAC, agreement.
  void ClearHandleSlotArea() { slots = HandleSlotArea{}; }
  // Slots 4 to 7: container, key, MAC, agreement.
  void ClearContainerOnward() {
    slots.container = ContainerSlot{};
    ClearKeyAndMac();
    slots.agreement = AgreementSlot{};
  }
  // Slots 5 and 6: key and MAC.
  void ClearKeyAndMac() {
    slots.key = KeySlot{};
    slots.mac = MacSlot{};
  }

  // One command: sends the frame the writer built in its buffer, receives the answer into the
  // same buffer, and checks it (CheckResponse). Returns 0, a transport code, or the status word;
  // `answer` is filled for every well-formed response.
  [[nodiscard]] ULONG Exchange(FrameWriter& frame, Response& answer);
};

}  // namespace qvskf

#endif  // QVSKF_DEVICE_DEVICE_NODE_H
