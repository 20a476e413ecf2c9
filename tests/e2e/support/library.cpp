// library.cpp - loading libqvskf.so once per test process.
#include "support/library.h"

#include <dlfcn.h>

namespace e2e {

// Loads the library once, on the first Get(), and keeps the handle or the error text; Find()
// resolves names in that handle, or returns null without one.
Library::Library() {
  handle_ = dlopen(QVSKF_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
  }
}

Library& Library::Get() {
  static Library library;
  return library;
}

void* Library::Find(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace e2e
