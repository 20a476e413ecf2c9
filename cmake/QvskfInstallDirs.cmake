# Where `cmake --install` puts each artefact, relative to the install prefix (GNUInstallDirs: the
# multiarch library directory on Debian for the /usr prefix), and the RUNPATH an installed program
# or module gets to find libqvskf.so. Every directory here is relative, so `cmake --install
# --prefix DIR` and DESTDIR place the whole tree anywhere.
include(GNUInstallDirs)

# The library directory is one the dynamic linker searches anyway (the /usr prefix): installed
# programs and modules carry no RUNPATH at all.
set(QVSKF_INSTALL_IN_SYSTEM_LIBDIR OFF)
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES OR
   CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(QVSKF_INSTALL_IN_SYSTEM_LIBDIR ON)
endif()

# The OpenSSL provider: in OpenSSL's own module directory when that lies under the prefix (the
# system's OpenSSL for the /usr prefix), so that `-provider qvskf` needs no -provider-path; else
# in ${libdir}/ossl-modules of the prefix. QVSKF_INSTALL_MODULESDIR chooses another place.
set(QVSKF_INSTALL_MODULESDIR "" CACHE STRING
  "Where the OpenSSL provider qvskf.so is installed, relative to the prefix (empty: as above)")
set(QVSKF_PROVIDER_INSTALL_DIR "${QVSKF_INSTALL_MODULESDIR}")
if(QVSKF_PROVIDER_INSTALL_DIR STREQUAL "")
  set(QVSKF_PROVIDER_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/ossl-modules)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_get_variable(openssl_modules_dir libcrypto modulesdir)
      if(IS_ABSOLUTE "${openssl_modules_dir}")
        cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${openssl_modules_dir}" NORMALIZE under_prefix)
        if(under_prefix)
          cmake_path(RELATIVE_PATH openssl_modules_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
            OUTPUT_VARIABLE QVSKF_PROVIDER_INSTALL_DIR)
        endif()
      endif()
    endif()
  endif()
endif()
set(QVSKF_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING
  "Where the udev rule for real keys is installed, relative to the prefix")
set(QVSKF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvskf)

# The binaries name no path of the source tree: __FILE__ (the provider's error locations) is
# relative to it.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# The installed TARGET, which lives in DIR (relative to the prefix), finds libqvskf.so through a
# RUNPATH relative to itself, or through the system's search path for the system library
# directory. Its RUNPATH in the build tree is relative to $ORIGIN too, so that no path of the
# build tree is left in the installed file's string table when install rewrites the RUNPATH.
function(qvskf_install_runpath target dir)
  set_target_properties(${target} PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
  if(QVSKF_INSTALL_IN_SYSTEM_LIBDIR)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "")
  else()
    file(RELATIVE_PATH to_libdir /prefix/${dir} /prefix/${CMAKE_INSTALL_LIBDIR})
    string(REGEX REPLACE "/$" "" to_libdir "${to_libdir}")
    if(to_libdir STREQUAL "")
      set(to_libdir .)
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${to_libdir}")
  endif()
endfunction()
