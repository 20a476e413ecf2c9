// The TCP path to a virtual key on Windows (Winsock), on only while QVSKF_VKEY_TCP names a key's
// .tcp file (platform/vkey_wire.h). A connected socket is kept in 32 bits like a file handle and
// remembered here, so that closing and pass-through know it from a device handle.
#ifndef QVSKF_PLATFORM_WINDOWS_DEVICES_VKEY_TCP_WINDOWS_H
#define QVSKF_PLATFORM_WINDOWS_DEVICES_VKEY_TCP_WINDOWS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"

namespace qvskf::platform {

// The key path of the key QVSKF_VKEY_TCP names, when the setting is on and its file is usable: a
// regular file (not a directory, link or other reparse point), well formed.
std::optional<std::string> TcpKeyListing();

// Connects to the key at path, which must be the one QVSKF_VKEY_TCP lists now; kNoDevice unless
// what listens there proves it knows the key's secret and lets the connection in, within the
// greeting time.
DeviceHandle OpenTcpKey(const char* path);

// True when handle is a socket from OpenTcpKey; CloseTcpKey then closes it.
bool IsTcpKeyHandle(DeviceHandle handle);
bool CloseTcpKey(DeviceHandle handle);

// One request over the socket, with ScsiPassThrough's contract; every wait is bounded.
bool TcpKeyPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                       std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s, std::uint32_t* transferred);

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_WINDOWS_DEVICES_VKEY_TCP_WINDOWS_H
