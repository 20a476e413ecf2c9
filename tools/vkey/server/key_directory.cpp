// key_directory.cpp - resolving, creating and checking the virtual-key directory.
#include "server/key_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vkey::server {

namespace {
constexpr std::size_t kMaxKeyName = 64;
}  // namespace

// The checks after the path is chosen run whether the directory was just made or already there, so
// creating it never skips them.
std::optional<std::string> ResolveKeyDirectory(bool create, std::string* error) {
  std::string dir;
  // A variable that is set but empty is an error, not a fall back to the next choice; a relative
  // XDG_RUNTIME_DIR is passed over silently.
  if (const char* setting = std::getenv("QVSKF_VKEY_DIR"); setting != nullptr) {
    dir = setting;
    if (dir.empty() || dir[0] != '/') {
      *error = "QVSKF_VKEY_DIR must be an absolute path";
      return std::nullopt;
    }
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/qvskf";
  } else {
    dir = "/tmp/qvskf-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // EEXIST is let through because the checks below judge an existing directory. Only the last path
  // component is made, so a missing parent fails here.
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create the virtual-key directory " + dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow a final link, but a trailing slash would make it, hence the stripping
  // above.
  if (lstat(dir.c_str(), &st) != 0) {
    *error = "no virtual-key directory " + dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the virtual-key directory " + dir + " is not a directory";
    return std::nullopt;
  }
  if (st.st_uid != geteuid()) {
    *error = "the virtual-key directory " + dir + " is not owned by this user; refusing it";
    return std::nullopt;
  }
  // For example, 0750 & 077 leaves 050, so it is refused and shown as 750.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    *error = "the virtual-key directory " + dir + " is open to group or others (mode " + mode +
             "); refusing it: make it 0700";
    return std::nullopt;
  }
  return dir;
}

bool IsValidKeyName(const std::string& name) {
  // Barring a leading dot rules out "." and "..".
  if (name.empty() || name.size() > kMaxKeyName || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vkey::server
