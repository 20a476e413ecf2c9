# The install rules that belong to no one target: pkg-config file, CMake package, OpenSSL
# configuration snippet, udev rule, man pages, licence. The files that name absolute paths (the
# .pc file, the snippet) are written when installing, for the prefix installed to.
include(CMakePackageConfigHelpers)

set(QVSKF_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/qvskf)
set(QVSKF_INSTALL_SHAREDIR ${CMAKE_INSTALL_DATADIR}/qvskf)

# Writes TEMPLATE as DIR/NAME under the prefix being installed to, with that prefix's @prefix@,
# @libdir@, @includedir@, @QVSKF_MODULE_PATH@ and @QVSKF_CNF_PATH@ (absolute paths),
# @pc_libdir@ and @pc_includedir@ (the same under ${prefix}, as pkg-config writes them) and
# @PROJECT_VERSION@.
function(qvskf_install_for_prefix template dir name)
  set(generated ${PROJECT_BINARY_DIR}/install-time/${name})
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(pair libdir=${CMAKE_INSTALL_LIBDIR} includedir=${CMAKE_INSTALL_INCLUDEDIR}
                 QVSKF_MODULE_PATH=${QVSKF_PROVIDER_INSTALL_DIR}/qvskf.so
                 QVSKF_CNF_PATH=${QVSKF_INSTALL_SHAREDIR}/openssl-qvskf.cnf)
      string(REGEX REPLACE \"=.*\" \"\" variable \"\${pair}\")
      string(REGEX REPLACE \"^[^=]*=\" \"\" value \"\${pair}\")
      set(pc_\${variable} \"\${value}\")
      if(NOT IS_ABSOLUTE \"\${value}\")
        set(pc_\${variable} \"\\\${prefix}/\${value}\")
        set(value \"\${prefix}/\${value}\")
      endif()
      set(\${variable} \"\${value}\")
    endforeach()
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${template}\" \"${generated}\" @ONLY)
    file(INSTALL \"${generated}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dir}\")
  ")
endfunction()

# pkg-config: `pkg-config --cflags --libs qvskf`, for #include <skf.h> and #include <qvskf/skf.h>.
qvskf_install_for_prefix(${PROJECT_SOURCE_DIR}/qvskf.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig qvskf.pc)

# CMake: find_package(qvskf 1.0) gives qvskf::qvskf; every path in it is relative to the files'
# own place, so the installed tree can be moved.
install(EXPORT qvskfTargets NAMESPACE qvskf:: DESTINATION ${QVSKF_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qvskfConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvskfConfig.cmake INSTALL_DESTINATION ${QVSKF_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvskfConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvskfConfig.cmake ${PROJECT_BINARY_DIR}/qvskfConfigVersion.cmake
  DESTINATION ${QVSKF_INSTALL_CMAKEDIR})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QVSKF_INSTALL_DOCDIR})

if(NOT WIN32)
  if(TARGET qvskf-provider)
    qvskf_install_for_prefix(${PROJECT_SOURCE_DIR}/data/openssl/openssl-qvskf.cnf.in
      ${QVSKF_INSTALL_SHAREDIR} openssl-qvskf.cnf)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qvskf-provider.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
  endif()
  if(TARGET skftool)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/skftool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  if(TARGET skf-vkey)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/skf-vkey.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/data/udev/70-qvskf.rules DESTINATION ${QVSKF_INSTALL_UDEVRULESDIR})
endif()
