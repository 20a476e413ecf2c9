// A host that loads the library given as its argument and makes one call that traces (an
// enumeration's size query), for the test that runs it setuid.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "skf.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto enumerate = reinterpret_cast<decltype(&SKF_EnumDev)>(dlsym(library, "SKF_EnumDev"));
  if (enumerate == nullptr) return 4;
  ULONG size = 0;
  (void)enumerate(TRUE, nullptr, &size);
  // Ends without the exit handlers: a sanitizer's leak check cannot inspect a setuid process and
  // would fail it.
  _exit(0);
}
