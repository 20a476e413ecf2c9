#include "device/registry.h"

#include <cstring>
#include <mutex>
#include <new>

#include "device/trace.h"
#include "platform/platform.h"

namespace qvskf {

namespace {

// The registry: a singly linked list appended at the tail, under one lock.
std::mutex g_registry_lock;
DeviceNode* g_head = nullptr;

template <typename Slot>
Slot* FindSlot(const void* handle, Slot* (*slot_of)(DeviceNode&)) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_registry_lock);
  for (DeviceNode* node = g_head; node != nullptr; node = node->next) {
    Slot* slot = slot_of(*node);
    if (static_cast<const void*>(slot) == handle) return slot;
  }
  return nullptr;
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

DeviceNode* DeviceManager_Alloc(const char* path) {
  DeviceNode* node = new (std::nothrow) DeviceNode();
  if (node == nullptr) return nullptr;
  std::strncpy(node->path, path, kDevicePathSize - 1);
  node->next = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    DeviceNode** tail = &g_head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
  }
  Progress(__LINE__, "DeviceManager_Alloc", "DeviceList add node success\n");
  return node;
}

DeviceNode* DeviceManger_Seek(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  DeviceNode* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    for (DeviceNode* node = g_head; node != nullptr; node = node->next) {
      if (std::strncmp(node->path, path, kDevicePathSize) == 0) {
        found = node;
        break;
      }
    }
  }
  if (found != nullptr) Progress(__LINE__, "DeviceManger_Seek", "find dev node exist\n");
  return found;
}

bool DeviceManager_Unlink(DeviceNode* node) {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  DeviceNode** link = &g_head;
  while (*link != nullptr && *link != node) link = &(*link)->next;
  if (*link == nullptr) return false;
  *link = node->next;
  return true;
}

void DeviceManager_Free(DeviceNode* node) {
  platform::DestroyDeviceMutex(node->mutex);
  delete node;
  Progress(__LINE__, "DeviceManager_Release", "DeviceList free node\n");
}

void DeviceManager_Release(DeviceNode* node) {
  if (DeviceManager_Unlink(node)) DeviceManager_Free(node);
}

int DeviceManager_Open(DeviceNode* node) {
  if (node == nullptr) return -1;
  const platform::DeviceHandle handle = platform::OpenDevice(node->path);
  if (handle == platform::kNoDevice) return -2;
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
  if (node->os_handle != platform::kNoDevice) platform::CloseDevice(node->os_handle);
  Progress(__LINE__, "DeviceManager_Close", "DeviceList close dev=%x,success\n",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(node)));
  return 0;
}

bool IsRegistered(const DeviceNode* node) {
  if (node == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_registry_lock);
  for (const DeviceNode* n = g_head; n != nullptr; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

DeviceNode* FindDevice(const void* handle) {
  return FindSlot<DeviceNode>(handle, [](DeviceNode& n) { return &n; });
}
ApplicationSlot* FindApplication(const void* handle) {
  return FindSlot<ApplicationSlot>(handle, [](DeviceNode& n) { return &n.slots.application; });
}
ContainerSlot* FindContainer(const void* handle) {
  return FindSlot<ContainerSlot>(handle, [](DeviceNode& n) { return &n.slots.container; });
}
KeySlot* FindKeySlot(const void* handle) {
  return FindSlot<KeySlot>(handle, [](DeviceNode& n) { return &n.slots.key; });
}
MacSlot* FindMacSlot(const void* handle) {
  return FindSlot<MacSlot>(handle, [](DeviceNode& n) { return &n.slots.mac; });
}
AgreementSlot* FindAgreementSlot(const void* handle) {
  return FindSlot<AgreementSlot>(handle, [](DeviceNode& n) { return &n.slots.agreement; });
}
HashSlot* FindHashSlot(const void* handle) {
  return FindSlot<HashSlot>(handle, [](DeviceNode& n) { return &n.hash; });
}

}  // namespace qvskf
