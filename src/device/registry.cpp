#include "device/registry.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "device/trace.h"
#include "platform/platform.h"

namespace qvskf {

namespace {

// The registry: the records in the order they were connected, under one lock. Each entry owns
// one reference to its record; every pinned lookup holds another.
std::mutex g_registry_lock;
std::vector<std::shared_ptr<DeviceNode>> g_records;

// Frees a record once nothing refers to it: by then no call uses it, so its device mutex has no
// waiter. (Its OS handle was closed by the disconnect, or by the connect that failed.)
void FreeRecord(DeviceNode* node) {
  platform::DestroyDeviceMutex(node->mutex);
  delete node;
}

std::atomic<HandleValue>& HandleOf(DeviceNode& node, HandleKind kind) {
  return node.handles[static_cast<std::size_t>(kind)];
}

// The registered record whose current handle of that kind is `handle`, or g_records.end().
// Called under the registry lock.
std::vector<std::shared_ptr<DeviceNode>>::iterator FindRecord(const void* handle, HandleKind kind) {
  const HandleValue value = ValueOf(handle);
  if (!IsOfKind(value, kind)) return g_records.end();
  for (auto it = g_records.begin(); it != g_records.end(); ++it) {
    if (HandleOf(**it, kind).load() == value) return it;
  }
  return g_records.end();
}

template <typename Slot>
Pinned<Slot> FindSlot(const void* handle, HandleKind kind, Slot* (*slot_of)(DeviceNode&)) {
  if (handle == nullptr) return {};
  std::lock_guard<std::mutex> lock(g_registry_lock);
  const auto it = FindRecord(handle, kind);
  if (it == g_records.end()) return {};
  return Pinned<Slot>(*it, slot_of(**it));
}

}  // namespace

std::vector<char> BuildNameList() {
  const std::vector<std::string> paths = platform::EnumerateKeyPaths(kMaxKeyPaths);
  std::vector<char> list;
  for (const std::string& path : paths) {
    list.insert(list.end(), path.begin(), path.end());
    list.push_back('\0');
  }
  list.push_back('\0');
  if (paths.empty()) list.push_back('\0');  // no key: two NUL bytes
  return list;
}

ULONG DeviceManager_DeviceList(char* buffer, ULONG stated_size) {
  if (buffer != nullptr) std::memset(buffer, 0, stated_size);
  const std::vector<char> list = BuildNameList();
  const ULONG size = static_cast<ULONG>(list.size());
  if (buffer != nullptr && stated_size >= size) std::memcpy(buffer, list.data(), list.size());
  Progress(__LINE__, "DeviceManager_DeviceList", "Dev name list size=%d\n", static_cast<int>(size));
  return size;
}

std::shared_ptr<DeviceNode> DeviceManager_Alloc(const char* path) {
  DeviceNode* node = new (std::nothrow) DeviceNode();
  if (node == nullptr) return nullptr;
  std::strncpy(node->path, path, kDevicePathSize - 1);
  std::shared_ptr<DeviceNode> record;
  try {
    record = std::shared_ptr<DeviceNode>(node, FreeRecord);
  } catch (const std::bad_alloc&) {
    // The record's own deleter ran: nothing is left behind.
    return nullptr;
  }
  // The record exists from here on; the registry lists it once its device is open.
  Progress(__LINE__, "DeviceManager_Alloc", "DeviceList add node success\n");
  return record;
}

bool DeviceManager_Register(const std::shared_ptr<DeviceNode>& node) {
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    try {
      g_records.push_back(node);
    } catch (const std::bad_alloc&) {
      return false;
    }
    (void)IssueHandle(*node, HandleKind::kDevice);
  }
  return true;
}

DeviceRef DeviceManger_Seek(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  DeviceRef found;
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    for (const std::shared_ptr<DeviceNode>& node : g_records) {
      if (std::strncmp(node->path, path, kDevicePathSize) == 0) {
        found = DeviceRef(node, node.get());
        break;
      }
    }
  }
  if (found) Progress(__LINE__, "DeviceManger_Seek", "find dev node exist\n");
  return found;
}

DeviceRef DeviceManager_Unlink(const void* handle) {
  if (handle == nullptr) return {};
  std::lock_guard<std::mutex> lock(g_registry_lock);
  const auto it = FindRecord(handle, HandleKind::kDevice);
  if (it == g_records.end()) return {};
  std::shared_ptr<DeviceNode> node = std::move(*it);
  g_records.erase(it);
  // From here on no lookup finds the record; calls already inside it see it closing.
  node->closing.store(true);
  DeviceNode* raw = node.get();
  return DeviceRef(std::move(node), raw);
}

void* IssueHandle(DeviceNode& node, HandleKind kind) {
  const HandleValue value = NewHandleValue(kind);
  HandleOf(node, kind).store(value);
  return AsHandle(value);
}

void* CurrentHandle(const DeviceNode& node, HandleKind kind) {
  return AsHandle(node.handles[static_cast<std::size_t>(kind)].load());
}

void DeviceManager_Release(DeviceRef node) {
  if (!node) return;
  node = DeviceRef();
  Progress(__LINE__, "DeviceManager_Release", "DeviceList free node\n");
}

int DeviceManager_Open(DeviceNode* node) {
  if (node == nullptr) return -1;
  platform::OpenFailure failure = platform::OpenFailure::kUnavailable;
  const platform::DeviceHandle handle = platform::OpenDevice(node->path, &failure);
  if (handle == platform::kNoDevice) return failure == platform::OpenFailure::kNoAccess ? -3 : -2;
  platform::DeviceMutex* mutex = platform::CreateDeviceMutex();
  if (mutex == nullptr) {
    platform::CloseDevice(handle);
    return -2;
  }
  node->os_handle = handle;
  node->connection_marker = kConnectionMarker;
  node->mutex = mutex;
  Progress(__LINE__, "DeviceManager_Open", "DeviceList open dev success,fd=%x\n", static_cast<unsigned>(handle));
  return 0;
}

int DeviceManager_Close(DeviceNode* node) {
  if (node == nullptr) return -1;
  {
    // An exchange in flight on another thread ends first; the next one finds no OS handle and
    // fails to send, so nothing ever goes out on a handle the OS may have given to a new device.
    std::lock_guard<std::mutex> lock(node->exchange_lock);
    if (node->os_handle != platform::kNoDevice) platform::CloseDevice(node->os_handle);
    node->os_handle = platform::kNoDevice;
  }
  Progress(__LINE__, "DeviceManager_Close", "DeviceList close dev=%x,success\n",
           static_cast<unsigned>(ValueOf(CurrentHandle(*node, HandleKind::kDevice))));
  return 0;
}

DeviceRef FindDevice(const void* handle) {
  return FindSlot<DeviceNode>(handle, HandleKind::kDevice, [](DeviceNode& n) { return &n; });
}
Pinned<ApplicationSlot> FindApplication(const void* handle) {
  return FindSlot<ApplicationSlot>(handle, HandleKind::kApplication,
                                   [](DeviceNode& n) { return &n.slots.application; });
}
Pinned<ContainerSlot> FindContainer(const void* handle) {
  return FindSlot<ContainerSlot>(handle, HandleKind::kContainer, [](DeviceNode& n) { return &n.slots.container; });
}
Pinned<KeySlot> FindKeySlot(const void* handle) {
  return FindSlot<KeySlot>(handle, HandleKind::kKey, [](DeviceNode& n) { return &n.slots.key; });
}
Pinned<MacSlot> FindMacSlot(const void* handle) {
  return FindSlot<MacSlot>(handle, HandleKind::kMac, [](DeviceNode& n) { return &n.slots.mac; });
}
Pinned<AgreementSlot> FindAgreementSlot(const void* handle) {
  return FindSlot<AgreementSlot>(handle, HandleKind::kAgreement, [](DeviceNode& n) { return &n.slots.agreement; });
}
Pinned<HashSlot> FindHashSlot(const void* handle) {
  return FindSlot<HashSlot>(handle, HandleKind::kHash, [](DeviceNode& n) { return &n.hash; });
}

}  // namespace qvskf
