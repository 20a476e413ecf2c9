// The registry: the module-wide list of device records, and the validation of every handle the
// library gave out. A handle is a value given out once (device/handle_value.h); it is accepted
// only while a registered record holds it as the current handle of itself or of one of its slots.
// A handle of a disconnected device, of a slot opened again since, or one never given out is
// refused without anything being read through it.
//
// A record found by its handle comes back pinned: it stays alive until the call that found it lets
// go, even when another thread disconnects the device meanwhile. A disconnect takes the record out
// of the registry at once (later lookups fail), and the record is freed when its last user leaves.
#ifndef QVSKF_DEVICE_REGISTRY_H
#define QVSKF_DEVICE_REGISTRY_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/device_node.h"
#include "device/handle_value.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kMaxKeyPaths = 10;

// A record, or one of its slots, held for one call. Move-only; empty when the handle named
// nothing. While it is held the record is not freed.
template <typename T>
class Pinned {
 public:
  Pinned() = default;
  Pinned(std::shared_ptr<DeviceNode> record, T* item) : record_(std::move(record)), item_(item) {}
  Pinned(Pinned&&) noexcept = default;
  Pinned& operator=(Pinned&&) noexcept = default;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() = default;

  explicit operator bool() const { return item_ != nullptr; }
  friend bool operator==(const Pinned& pinned, std::nullptr_t) { return pinned.item_ == nullptr; }
  T* operator->() const { return item_; }
  T& operator*() const { return *item_; }
  [[nodiscard]] T* get() const { return item_; }
  // The record the item belongs to, and a pin of its own on it.
  [[nodiscard]] DeviceNode& record() const { return *record_; }
  [[nodiscard]] Pinned<DeviceNode> RecordPin() const { return Pinned<DeviceNode>(record_, record_.get()); }

 private:
  std::shared_ptr<DeviceNode> record_;
  T* item_ = nullptr;
};

using DeviceRef = Pinned<DeviceNode>;

// Builds the name list (each path and a NUL, then a final NUL) into buffer when one is given and
// `stated_size` holds it; returns the list's size (2 with no key).
ULONG DeviceManager_DeviceList(char* buffer, ULONG stated_size);
// The name list as bytes (for the device-event wait).
std::vector<char> BuildNameList();

// A new record for path, not yet registered: it is registered only once its device is open.
// Empty when memory runs out.
std::shared_ptr<DeviceNode> DeviceManager_Alloc(const char* path);
// Appends an opened record to the registry and gives it its device handle; false when memory
// runs out (the record is then not registered).
bool DeviceManager_Register(const std::shared_ptr<DeviceNode>& node);
// The registered record for path (exact, case-sensitive), pinned; empty when there is none.
DeviceRef DeviceManger_Seek(const char* path);
// Takes the record a device handle names out of the registry. Of several callers with the same
// handle only one gets the record; the others get an empty one.
DeviceRef DeviceManager_Unlink(const void* handle);
// Opens the record's device: 0; -1 for no record; -2 when the device cannot be opened (held, gone);
// -3 when it is there but the OS does not let this user open it.
int DeviceManager_Open(DeviceNode* node);
// Closes the record's OS handle once no exchange is in flight on it; later exchanges on the record
// fail to send. 0; -1 for no record.
int DeviceManager_Close(DeviceNode* node);
// Lets go of a record taken out of the registry: it is freed as soon as no call uses it.
void DeviceManager_Release(DeviceRef node);

// Gives the record (kDevice) or its slot of that kind a fresh handle value, and returns it as the
// caller's handle. Every earlier handle of that slot is refused from then on.
void* IssueHandle(DeviceNode& node, HandleKind kind);
// The handle now given out for the record or its slot of that kind; nullptr when there is none.
void* CurrentHandle(const DeviceNode& node, HandleKind kind);

// Handle validation. Each returns the record or slot the handle names, pinned, or an empty pin.
DeviceRef FindDevice(const void* handle);
Pinned<ApplicationSlot> FindApplication(const void* handle);
Pinned<ContainerSlot> FindContainer(const void* handle);
Pinned<KeySlot> FindKeySlot(const void* handle);
Pinned<MacSlot> FindMacSlot(const void* handle);
Pinned<AgreementSlot> FindAgreementSlot(const void* handle);
Pinned<HashSlot> FindHashSlot(const void* handle);

}  // namespace qvskf

#endif  // QVSKF_DEVICE_REGISTRY_H
