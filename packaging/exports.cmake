# What a program built against an installed runview finds: the CMake package
# (find_package(runview CONFIG) -> runview::runview, runview::platform) and the pkg-config files
# (runview.pc, runview-platform.pc), all in the development package.
include(CMakePackageConfigHelpers)

set(rv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/runview)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/runviewConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/runviewConfig.cmake INSTALL_DESTINATION ${rv_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/runviewConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(EXPORT runviewTargets NAMESPACE runview:: DESTINATION ${rv_cmake_dir} COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/runviewConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/runviewConfigVersion.cmake
        DESTINATION ${rv_cmake_dir} COMPONENT dev)

# The .pc files name their prefix, so they are written when installing, for the prefix installed
# into (`cmake --install --prefix DIR` included).
install(CODE "
  set(RV_PC_TEMPLATES \"${CMAKE_CURRENT_SOURCE_DIR}/pkgconfig\")
  set(RV_PC_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig\")
  set(RV_PC_DEST \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  set(RV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(RV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(RV_PC_VERSION \"${PROJECT_VERSION}\")
" COMPONENT dev)
install(SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/pkgconfig/install_pc.cmake COMPONENT dev)
