# SPDX-License-Identifier: Apache-2.0
# What "cmake --install" puts in the GNU directories: the library (runtime component), its
# headers, pkg-config file and CMake package (development), the zq5 tool with its bash completion
# and the virtual token (tools), and the documentation with the zq5(1) man page where help2man
# made one (documentation). Tests and benchmarks are not installed.
include(CMakePackageConfigHelpers)

set(ZQ5_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelvar_q5)

install(TARGETS zelvar_q5 EXPORT zelvar_q5_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(DIRECTORY include/zelvar_q5 DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")
install(TARGETS zq5 zq5-vtoken RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# Where bash-completion looks for a command's completion when it is first completed.
install(FILES tools/zq5/zq5.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zq5 COMPONENT tools)

install(EXPORT zelvar_q5_targets NAMESPACE zelvar_q5:: FILE zelvar_q5Targets.cmake
        DESTINATION ${ZQ5_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(cmake/zelvar_q5Config.cmake.in
                              ${PROJECT_BINARY_DIR}/package/zelvar_q5Config.cmake
                              INSTALL_DESTINATION ${ZQ5_PACKAGE_DIR})
# One SONAME per major version: any release of the same major version serves.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zelvar_q5ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zelvar_q5Config.cmake
              ${PROJECT_BINARY_DIR}/package/zelvar_q5ConfigVersion.cmake
        DESTINATION ${ZQ5_PACKAGE_DIR} COMPONENT development)

# The pkg-config file names the prefix, which "cmake --install --prefix" may choose apart from the
# configured one: it is written when installing. A copy left by an earlier installation (perhaps
# another user's, through sudo) is removed first rather than written over.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(zq5_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(zq5_pc_libdir "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(zq5_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(zq5_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(zq5_pc_file ${PROJECT_BINARY_DIR}/package/zelvar_q5.pc)
install(CODE "
  set(zq5_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(zq5_pc_libdir [[${zq5_pc_libdir}]])
  set(zq5_pc_includedir [[${zq5_pc_includedir}]])
  set(zq5_pc_version [[${PROJECT_VERSION}]])
  file(REMOVE [[${zq5_pc_file}]])
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/zelvar_q5.pc.in]] [[${zq5_pc_file}]] @ONLY)
" COMPONENT development)
install(FILES ${zq5_pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documentation)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documentation
        FILES_MATCHING PATTERN "*.md")
if(ZQ5_MAN_PAGE)
  install(FILES ${ZQ5_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documentation)
endif()
