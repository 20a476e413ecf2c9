// Reading a small file that holds a secret (a virtual key's .tcp file, a PIN file) on POSIX: it
// is believed only when it is a regular file of this user that no one else may read or write, so
// that another user cannot plant its content, and it is opened so that neither a link nor a FIFO
// can redirect or hold the reader. Compiled into the library and into the OpenSSL provider.
#ifndef QVSKF_PLATFORM_POSIX_SYSTEM_PRIVATE_FILE_POSIX_H
#define QVSKF_PLATFORM_POSIX_SYSTEM_PRIVATE_FILE_POSIX_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qvskf::platform {

enum class PrivateFileCheck {
  kOk,
  kCannotOpen,    // no such file, no permission, ...: `error` says
  kSymbolicLink,  // the path's last part is a link, which is not followed
  kNotRegular,    // a FIFO, a directory, a device, a socket
  kNotOwner,      // owned by another user than the effective one
  kOpenToOthers,  // group or others have some access
  kCannotRead,    // `error` says
};

struct PrivateFileResult {
  PrivateFileCheck check = PrivateFileCheck::kOk;
  int error = 0;    // errno, for kCannotOpen and kCannotRead
  uid_t owner = 0;  // for kNotOwner
  mode_t mode = 0;  // the permission bits, for kOpenToOthers
};

// Reads up to `capacity` bytes of the file at `path` into `buffer` (`length` is how many; the
// file may hold more) when it passes every check, in this order: opened without following a link
// and without blocking (O_NOFOLLOW, O_NONBLOCK), a regular file, owned by the effective user, no
// access for group or others. Nothing is read from a file that fails one. The buffer is the
// caller's to wipe.
[[nodiscard]] PrivateFileResult ReadPrivateFile(const char* path, char* buffer, std::size_t capacity,
                                                std::size_t& length);

// Which check failed, in words ("is a symbolic link, which is not followed"); empty for kOk.
std::string DescribePrivateFileCheck(const PrivateFileResult& result);

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_POSIX_SYSTEM_PRIVATE_FILE_POSIX_H
