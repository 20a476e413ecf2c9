// key_directory.h - where running virtual keys appear, and the names of a key's files there.
//
// The directory is QVSKF_VKEY_DIR when set (an absolute path), else $XDG_RUNTIME_DIR/qvskf, else
// /tmp/qvskf-<uid>. It is created 0700 when missing, and refused when it is not a directory (a
// link is refused too), not owned by the user, or open to group or others: a key's socket there
// carries PINs in protected form and a stranger must not be able to plant a key.
//
// A running key named NAME keeps three files: NAME.sock (the socket the library connects to),
// NAME.lock (write-locked for as long as the key runs, so a key that was killed is not listed),
// and NAME.finger (the finger presented to its sensor, written by `skf-vkey finger`).
#ifndef VKEY_SERVER_KEY_DIRECTORY_H
#define VKEY_SERVER_KEY_DIRECTORY_H

#include <optional>
#include <string>

namespace vkey::server {

inline constexpr char kSocketSuffix[] = ".sock";
inline constexpr char kLockSuffix[] = ".lock";
inline constexpr char kFingerSuffix[] = ".finger";
inline constexpr char kTemporarySuffix[] = ".tmp";

// The checked directory (created when missing if create is true), or nullopt with *error set.
std::optional<std::string> ResolveKeyDirectory(bool create, std::string* error);

// A key name: 1 to 64 characters of letters, digits, '.', '_' and '-', not starting with '.'.
bool IsValidKeyName(const std::string& name);

}  // namespace vkey::server

#endif  // VKEY_SERVER_KEY_DIRECTORY_H
