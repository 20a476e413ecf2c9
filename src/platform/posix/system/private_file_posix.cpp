// Reading a small file that holds a secret, checked on the descriptor that is read.
#include "platform/posix/system/private_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvskf::platform {

// Setting length to zero first means a refused file reports no bytes. After a read error it can
// still count the bytes that arrived before it, so a caller looks at check before trusting the
// buffer.
PrivateFileResult ReadPrivateFile(const char* path, char* buffer, std::size_t capacity, std::size_t& length) {
  length = 0;
  PrivateFileResult result;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; O_NOCTTY: a
  // terminal named here never becomes the process's controlling one.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link.
    result.check = result.error == ELOOP ? PrivateFileCheck::kSymbolicLink : PrivateFileCheck::kCannotOpen;
    return result;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    result = {PrivateFileCheck::kCannotRead, errno};
  } else if (!S_ISREG(st.st_mode)) {
    result.check = PrivateFileCheck::kNotRegular;
  } else if (st.st_uid != geteuid()) {
    result.check = PrivateFileCheck::kNotOwner;
    result.owner = st.st_uid;
  } else if ((st.st_mode & 077) != 0) {
    // The mask keeps the six permission bits of group and others: 0600 leaves 0 and passes, 0640
    // leaves 040 and is refused.
    result.check = PrivateFileCheck::kOpenToOthers;
    result.mode = st.st_mode & 07777;
  }
  // A failed check skips the loop. Since read may return fewer bytes than asked, it repeats until
  // end of file or a full buffer. A full buffer still gives kOk, so a caller with a size limit
  // passes one byte more than the limit, as ReadTcpKey does.
  while (result.check == PrivateFileCheck::kOk && length < capacity) {
    const ssize_t n = read(fd, buffer + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = {PrivateFileCheck::kCannotRead, errno};
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  return result;
}

std::string DescribePrivateFileCheck(const PrivateFileResult& result) {
  char text[160];
  switch (result.check) {
    case PrivateFileCheck::kOk:
      return {};
    case PrivateFileCheck::kCannotOpen:
      return std::string("cannot be opened: ") + std::strerror(result.error);
    case PrivateFileCheck::kSymbolicLink:
      return "is a symbolic link, which is not followed";
    case PrivateFileCheck::kNotRegular:
      return "is not a regular file";
    case PrivateFileCheck::kNotOwner:
      // Returning text builds the std::string from it, so the local buffer does not outlive the
      // call.
      std::snprintf(text, sizeof text, "is owned by uid %u, not by this user (uid %u)",
                    static_cast<unsigned>(result.owner), static_cast<unsigned>(geteuid()));
      return text;
    case PrivateFileCheck::kOpenToOthers:
      std::snprintf(text, sizeof text, "may be read or written by group or others (mode %04o): chmod 600 it",
                    static_cast<unsigned>(result.mode));
      return text;
    case PrivateFileCheck::kCannotRead:
      return std::string("cannot be read: ") + std::strerror(result.error);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "fails a check";
}

}  // namespace qvskf::platform
