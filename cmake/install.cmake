# What `cmake --install` puts under the prefix: the shared object (with its
# version and soname), the C header, a pkg-config file and a CMake package.
# Nothing else of the build (test programs, peers, benchmarks, fuzzers) is
# installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(quarnkit PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(quarnkit INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(QuarnKit::quarnkit ALIAS quarnkit)

install(TARGETS quarnkit EXPORT QuarnKitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quarnkit/quarnkit.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarnkit)

set(QRN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuarnKit)
install(EXPORT QuarnKitTargets NAMESPACE QuarnKit:: DESTINATION ${QRN_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuarnKitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuarnKitConfig.cmake INSTALL_DESTINATION ${QRN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarnKitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarnKitConfig.cmake ${PROJECT_BINARY_DIR}/QuarnKitConfigVersion.cmake
  DESTINATION ${QRN_CMAKE_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place, so the package
# works wherever `cmake --install --prefix` puts it (unless the library or
# header folder was given as an absolute path).
set(QRN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QRN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QRN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QRN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH QRN_PC_UP /prefix/${QRN_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" QRN_PC_UP "${QRN_PC_UP}")
  set(QRN_PC_PREFIX "\${pcfiledir}/${QRN_PC_UP}")
  set(QRN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QRN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarnkit.pc.in ${PROJECT_BINARY_DIR}/quarnkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarnkit.pc DESTINATION ${QRN_PC_DIR})
