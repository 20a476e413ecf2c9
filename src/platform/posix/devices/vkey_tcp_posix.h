// The TCP path to a virtual key on POSIX, on only while QVSKF_VKEY_TCP names a key's .tcp file
// (platform/vkey_wire.h). The opened handle is a connected stream socket on which the key proved
// it knows the secret, the host proved it back and the key greeted the host: requests then travel
// as over a key's Unix socket.
#ifndef QVSKF_PLATFORM_POSIX_DEVICES_VKEY_TCP_POSIX_H
#define QVSKF_PLATFORM_POSIX_DEVICES_VKEY_TCP_POSIX_H

#include <optional>
#include <string>

#include "platform/platform.h"

namespace qvskf::platform {

// The key path of the key QVSKF_VKEY_TCP names, when the setting is on and its file is usable: a
// regular file of this user, not a link, that no one else may read or write, well formed.
std::optional<std::string> TcpKeyListing();

// Connects to the key at path, which must be the one QVSKF_VKEY_TCP lists now. kNoDevice when it
// is not, when what listens there does not prove it knows the key's secret, or when the key does
// not let the connection in, within the greeting time.
DeviceHandle OpenTcpKey(const char* path);

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_POSIX_DEVICES_VKEY_TCP_POSIX_H
