// The few POSIX calls the unit tests use, for their Windows build (force-included there). The
// environment calls go through the C runtime's _putenv_s, which sets the process environment
// that the library's settings are read from as well. symlink only lets the tests that link files
// compile: they carry the posix_only label and are not run on Windows.
#ifndef QVSKF_TESTS_WINDOWS_POSIX_SHIM_H
#define QVSKF_TESTS_WINDOWS_POSIX_SHIM_H

#include <cerrno>
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline int symlink(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}

#endif  // QVSKF_TESTS_WINDOWS_POSIX_SHIM_H
