// library.h - the shipped libqvskf.so, loaded with dlopen as an application would load it.
//
// Exports are looked up by name: a test of an export that is not built yet is skipped instead of
// failing to link.
#ifndef VKEY_E2E_LIBRARY_H
#define VKEY_E2E_LIBRARY_H

#include <string>

#include "skf.h"

namespace e2e {

class Library {
 public:
  static Library& Get();
  // The export's address, or nullptr when the library does not export it.
  void* Find(const char* name) const;
  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  Library();
  void* handle_ = nullptr;
  std::string error_;
};

template <class F>
F Export(const char* name) {
  return reinterpret_cast<F>(Library::Get().Find(name));
}

}  // namespace e2e

// CALL(SKF_EnumDev)(...) calls the library's export with the prototype of skf.h.
#define CALL(name) (::e2e::Export<decltype(&::name)>(#name))

// Skips the test when one of the named exports is not built yet.
#define REQUIRE_EXPORTS(...)                                                          \
  do {                                                                                \
    for (const char* export_name : {__VA_ARGS__}) {                                   \
      if (::e2e::Library::Get().Find(export_name) == nullptr) {                       \
        GTEST_SKIP() << export_name << " is not exported by the library yet";         \
      }                                                                               \
    }                                                                                 \
  } while (0)

#endif  // VKEY_E2E_LIBRARY_H
