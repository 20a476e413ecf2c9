// The registry: the module-wide list of device records, and the validation of every handle the
// library gave out. A handle is accepted only when it is the address of a registered record or
// of one of its slots; a stale or foreign handle is refused without reading through it.
#ifndef QVSKF_DEVICE_REGISTRY_H
#define QVSKF_DEVICE_REGISTRY_H

#include <cstddef>
#include <string>
#include <vector>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kMaxKeyPaths = 10;

// Builds the name list (each path and a NUL, then a final NUL) into buffer when one is given and
// `stated_size` holds it; returns the list's size (2 with no key).
ULONG DeviceManager_DeviceList(char* buffer, ULONG stated_size);
// The name list as bytes (for the device-event wait).
std::vector<char> BuildNameList();

// A new record for path, appended to the registry; nullptr when memory runs out.
DeviceNode* DeviceManager_Alloc(const char* path);
// The registered record for path (exact, case-sensitive), or nullptr.
DeviceNode* DeviceManger_Seek(const char* path);
// Unlinks and frees a registered record; a record not in the registry is left alone.
void DeviceManager_Release(DeviceNode* node);
// The two halves of the release: taking the record out of the registry (true for the one caller
// that took it out), and freeing a record that has been taken out.
bool DeviceManager_Unlink(DeviceNode* node);
void DeviceManager_Free(DeviceNode* node);
// Opens the record's device: 0; -1 for no record; -2 when the device cannot be opened.
int DeviceManager_Open(DeviceNode* node);
// Closes the record's OS handle: 0; -1 for no record.
int DeviceManager_Close(DeviceNode* node);

// Handle validation. Each returns the record or slot the handle is the address of, or nullptr.
DeviceNode* FindDevice(const void* handle);
ApplicationSlot* FindApplication(const void* handle);
ContainerSlot* FindContainer(const void* handle);
KeySlot* FindKeySlot(const void* handle);
MacSlot* FindMacSlot(const void* handle);
AgreementSlot* FindAgreementSlot(const void* handle);
HashSlot* FindHashSlot(const void* handle);

// True when the record is registered now.
bool IsRegistered(const DeviceNode* node);

}  // namespace qvskf

#endif  // QVSKF_DEVICE_REGISTRY_H
