// Finding keys on Windows: the key shows itself as a CD-ROM drive, so its device interfaces are
// walked with SetupAPI and a drive is the key when its interface path carries the key's vendor
// and product text.
#include <windows.h>
// windows.h first: setupapi.h and mbstring.h rely on its types.
#include <mbstring.h>
#include <setupapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "platform/platform.h"
#include "platform/windows/devices/setupapi_calls.h"
#include "platform/windows/devices/vkey_tcp_windows.h"

namespace qvskf::platform {
namespace {

// GUID_DEVINTERFACE_CDROM, {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}.
constexpr GUID kCdromInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The key's vendor and product as they stand in its interface path; matched case-sensitively.
constexpr char kKeyIdentity[] = "ven_qvx&prod_mass_storage_msd";

// The pause before every interface query: the driver stack needs a moment after a key arrives
// before its interface answers, and the pause paces the device-event wait.
constexpr DWORD kQueryPauseMs = 100;

// Only the start of a path is searched for the key's text, as much as a MAX_PATH buffer holds.
constexpr int kMatchedPathRoom = MAX_PATH;

// Whether this thread's last enumeration paused at least once; one that failed before its first
// query did not, and the device-event wait then has to pause itself.
thread_local bool t_enumeration_paused = false;

class InterfaceSet {
 public:
  InterfaceSet(const SetupApiCalls& api, HDEVINFO set) : api_(api), set_(set) {}
  ~InterfaceSet() { api_.destroy_device_info_list(set_); }
  InterfaceSet(const InterfaceSet&) = delete;
  InterfaceSet& operator=(const InterfaceSet&) = delete;
  HDEVINFO get() const { return set_; }

 private:
  const SetupApiCalls& api_;
  HDEVINFO set_;
};

// The interface's full path, or nullopt when SetupAPI cannot give it.
std::optional<std::string> InterfacePath(const SetupApiCalls& api, HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
  DWORD needed = 0;
  api.get_device_interface_detail(set, &data, nullptr, 0, &needed, nullptr);
  if (needed == 0) return std::nullopt;
  // Never smaller than the record's fixed part, which is written before the call.
  const DWORD size = std::max<DWORD>(needed, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
  std::unique_ptr<std::uint8_t[]> storage(new (std::nothrow) std::uint8_t[size]());
  if (!storage) return std::nullopt;
  auto* detail = new (storage.get()) SP_DEVICE_INTERFACE_DETAIL_DATA_A{};
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  if (!api.get_device_interface_detail(set, &data, detail, size, nullptr, &device)) return std::nullopt;
  // The path ends at its NUL, and in any case inside what was allocated.
  const char* path = detail->DevicePath;
  const std::size_t room = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  return std::string(path, strnlen(path, room));
}

bool IsKeyPath(const std::string& path) {
  char clipped[kMatchedPathRoom];
  lstrcpynA(clipped, path.c_str(), kMatchedPathRoom);
  return _mbsstr(reinterpret_cast<const unsigned char*>(clipped),
                 reinterpret_cast<const unsigned char*>(kKeyIdentity)) != nullptr;
}

std::vector<std::string> WalkCdromInterfaces(std::size_t max_paths) {
  t_enumeration_paused = false;
  const SetupApiCalls& api = CurrentSetupApiCalls();
  const HDEVINFO handle = api.get_class_devs(&kCdromInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const InterfaceSet set(api, handle);
  std::vector<std::string> paths;
  for (DWORD index = 0;; ++index) {
    api.sleep(kQueryPauseMs);
    t_enumeration_paused = true;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.enum_device_interfaces(set.get(), nullptr, &kCdromInterface, index, &data)) return paths;
    // An interface going away under the walk, or one whose path cannot be read, spoils the whole
    // walk: the list comes back empty and the next enumeration starts again.
    if ((data.Flags & SPINT_REMOVED) != 0) return {};
    std::optional<std::string> path = InterfacePath(api, set.get(), data);
    if (!path) return {};
    // Further keys beyond max_paths are walked past, not listed.
    if (paths.size() < max_paths && IsKeyPath(*path)) paths.push_back(std::move(*path));
  }
}

}  // namespace

std::vector<std::string> EnumerateKeyPaths(std::size_t max_paths) {
  try {
    std::vector<std::string> paths = WalkCdromInterfaces(max_paths);
    // A virtual key over TCP, only while QVSKF_VKEY_TCP is set, after the keys attached.
    if (std::optional<std::string> tcp = TcpKeyListing(); tcp && paths.size() < max_paths) paths.push_back(*tcp);
    return paths;
  } catch (...) {
    return {};  // out of memory: no list
  }
}

void WaitForKeyChange(std::uint32_t max_ms) {
  // The enumeration paces the wait with its own pauses; only one that failed at once did not.
  if (!t_enumeration_paused) CurrentSetupApiCalls().sleep(std::min<std::uint32_t>(max_ms, kQueryPauseMs));
}

}  // namespace qvskf::platform
