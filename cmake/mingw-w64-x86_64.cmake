# Cross-compiling for 64-bit Windows with Debian's MinGW-w64, POSIX-threads variant
# (g++-mingw-w64-x86-64-posix): std::mutex and std::thread need it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVSKF_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QVSKF_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QVSKF_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QVSKF_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${QVSKF_MINGW_TRIPLE}-gcc-ar-posix ${QVSKF_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${QVSKF_MINGW_TRIPLE}-gcc-ranlib-posix ${QVSKF_MINGW_TRIPLE}-ranlib)

# Headers and libraries come from the MinGW sysroot only, never from the build machine; programs
# run during the build are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${QVSKF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built test programs run under Wine where it is installed.
find_program(QVSKF_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(QVSKF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVSKF_WINE})
endif()
