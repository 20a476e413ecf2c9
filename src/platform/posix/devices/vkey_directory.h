// The virtual-key directory of the POSIX device half, and the check of a key's peer.
//
// The directory (QVSKF_VKEY_DIR, else $XDG_RUNTIME_DIR/qvskf, else /tmp/qvskf-<uid>) is opened
// once with O_NOFOLLOW | O_DIRECTORY and checked by its descriptor: a directory of this user,
// closed to group and others. Everything after that goes through the descriptor: the listing, the
// files of each key, and the connection to a key's socket, so that a directory renamed or
// replaced by a link after the check is never followed. A connected key is used only when the
// process at the other end runs as this user (SO_PEERCRED).
#ifndef QVSKF_PLATFORM_POSIX_DEVICES_VKEY_DIRECTORY_H
#define QVSKF_PLATFORM_POSIX_DEVICES_VKEY_DIRECTORY_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvskf::platform::posix {

class KeyDirectory {
 public:
  // The directory the settings name, when it is safe to use.
  static std::optional<KeyDirectory> Open();
  // The directory at `path` (absolute), when it is safe to use.
  static std::optional<KeyDirectory> OpenPath(const std::string& path);

  KeyDirectory(KeyDirectory&& other) noexcept;
  KeyDirectory& operator=(KeyDirectory&& other) noexcept;
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;
  ~KeyDirectory();

  // The path the directory was opened by: key paths are this, '/', the socket's file name.
  [[nodiscard]] const std::string& path() const { return path_; }
  // A path that reaches the opened directory itself, whatever has become of `path()` since.
  [[nodiscard]] std::string DescriptorPath() const;

  // The file names (NAME.sock) of the running keys, sorted.
  [[nodiscard]] std::vector<std::string> RunningKeys() const;
  // True when file_name is NAME.sock of a running key: a socket of this user whose NAME.lock is
  // write-locked by the key process.
  [[nodiscard]] bool IsRunningKey(const std::string& file_name) const;
  // Connects to the key's socket, takes its greeting and checks its peer. The descriptor, or -1
  // when the key is not there, is busy, does not greet within the bound, or is another user's.
  [[nodiscard]] int Connect(const std::string& file_name) const;

 private:
  KeyDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// True when the process at the other end of the connected Unix socket fd runs as `uid`.
[[nodiscard]] bool PeerRunsAs(int fd, uid_t uid);

}  // namespace qvskf::platform::posix

#endif  // QVSKF_PLATFORM_POSIX_DEVICES_VKEY_DIRECTORY_H
