# SPDX-License-Identifier: Apache-2.0
# Installs the library, the property layer, their headers, the CMake package configuration
# (find_package(avsync) gives avsync::avsync and avsync::property) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(AVSYNC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/avsync)

install(TARGETS avsync property EXPORT avsyncTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public header VTAVSync.h and cutils/properties.h in a
# folder of their own, included as <VTAVSync.h>, as the device build exports them.
install(DIRECTORY avsync/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/avsync)
install(DIRECTORY property/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/avsync)

install(EXPORT avsyncTargets NAMESPACE avsync:: DESTINATION ${AVSYNC_CMAKE_DIR})
configure_package_config_file(cmake/avsyncConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/avsyncConfig.cmake
                              INSTALL_DESTINATION ${AVSYNC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/avsyncConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/avsyncConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/avsyncConfigVersion.cmake
              cmake/AvsyncAndroidPlatform.cmake
        DESTINATION ${AVSYNC_CMAKE_DIR})

file(RELATIVE_PATH AVSYNC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" AVSYNC_PC_TO_PREFIX "${AVSYNC_PC_TO_PREFIX}")
configure_file(cmake/avsync.pc.in ${CMAKE_CURRENT_BINARY_DIR}/avsync.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/avsync.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES LICENSE CHANGELOG.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, beside it as in the tree, and the simulator's schema that a page
# links to: every relative link of the installed pages resolves (scripts/check-install.sh).
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES tools/avsync_sim.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools)
