# The CMake package that `cmake --install` writes beside the libraries:
# find_package(velk_schemas) gives the imported targets velk::runtime and
# velk::<lib> (velk::ap201 ...), one per schema library. A library's target
# carries its include directories and the runtime. One toolset per prefix.
# The version file accepts a request for this version or an earlier one of
# the same major version, from a build for the same pointer size.
set(VELK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk_schemas)
install(EXPORT velk_schemas NAMESPACE velk:: DESTINATION ${VELK_PACKAGE_DIR}
  FILE velk_schemasTargets.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/velk_schemasConfig.cmake.in
  ${CMAKE_BINARY_DIR}/velk_schemasConfig.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velk_schemasConfig.cmake DESTINATION ${VELK_PACKAGE_DIR})
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/velk_schemasConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/velk_schemasConfigVersion.cmake DESTINATION ${VELK_PACKAGE_DIR})
