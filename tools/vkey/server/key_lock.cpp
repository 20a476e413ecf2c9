// key_lock.cpp - claiming a key's name.
#include "server/key_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/key_directory.h"

namespace vkey::server {

int ClaimKeyName(const std::string& directory, const std::string& name, std::string* error) {
  const std::string path = directory + "/" + name + kLockSuffix;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    close(fd);
    *error = "a key named " + name + " is already running in " + directory;
    return -1;
  }
  return fd;
}

}  // namespace vkey::server
