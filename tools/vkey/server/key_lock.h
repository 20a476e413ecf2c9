// key_lock.h - a running key's claim on its name: NAME.lock in the key directory, write-locked
// for as long as the key runs (whether it is served on a socket or over USB).
#ifndef VKEY_SERVER_KEY_LOCK_H
#define VKEY_SERVER_KEY_LOCK_H

#include <string>

namespace vkey::server {

// The locked NAME.lock's descriptor, or -1 with *error when the name is taken by a running key
// or the file cannot be opened.
[[nodiscard]] int ClaimKeyName(const std::string& directory, const std::string& name, std::string* error);

}  // namespace vkey::server

#endif  // VKEY_SERVER_KEY_LOCK_H
