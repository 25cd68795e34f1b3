# The CMake package that `cmake --install` writes beside the libraries:
# find_package(velk_schemas) gives the imported targets velk::runtime and
# velk::<lib> (velk::ap201 ...), one per schema library. A library's target
# carries its include directories and the runtime. One toolset per prefix.
# The version file accepts a request for this version or an earlier one of
# the same major version, from a build for the same pointer size.
set(VELK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk_schemas)
install(EXPORT velk_schemas NAMESPACE velk:: DESTINATION ${VELK_PACKAGE_DIR}
  FILE velk_schemasTargets.cmake)
# One schema library per link, also through a static library: the package
# adds to each library's target an object of its own, <library>.o beside the
# package's files, that defines one symbol,
# velk_one_schema_library_per_link_load_others_with_dlopen, the same in every
# library's object, in a section that the linker keeps once per name, named
# after the library: on ELF a group of that name; on Windows (PE/COFF) a
# link-once section .rdata$velk_one_schema_library_<library>, of which GNU ld
# keeps the first of each name and every one of different names. A link that
# gets two libraries' targets (a static library's PRIVATE link among them,
# which the check of the targets' properties does not see) fails on that
# symbol, naming the two objects; a link that gets one library's object twice
# keeps one. On ELF the symbol is hidden; on Windows it is kept out of the
# exports of a DLL that exports everything (-exclude-symbols), so it is in no
# import library.
set(symbol velk_one_schema_library_per_link_load_others_with_dlopen)
foreach(lib IN LISTS VELK_LIBRARIES)
  set(target ${lib}_w32_${VELK_TOOLSET})
  set(source ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.one_library.cpp)
  if(WIN32)
    file(CONFIGURE OUTPUT ${source} @ONLY CONTENT [=[
// Linked into everything linked with @target@: see velk_schemasConfig.cmake.
#define VELK_STRING_OF(x) #x
#define VELK_STRING(x) VELK_STRING_OF(x)
// (The assembler has no .pushsection for COFF: .text is where the compiler
// stands before and after this.)
__asm__(".section .rdata$velk_one_schema_library_@target@,\"dr\"\n"
        ".linkonce discard\n"
        ".globl " VELK_STRING(__USER_LABEL_PREFIX__) "@symbol@\n"
        VELK_STRING(__USER_LABEL_PREFIX__) "@symbol@:\n"
        ".byte 0\n"
        ".section .drectve,\"yn\"\n"
        ".ascii \" -exclude-symbols:@symbol@\"\n"
        ".text\n");
]=])
  else()
    file(CONFIGURE OUTPUT ${source} @ONLY CONTENT [=[
// Linked into everything linked with @target@: see velk_schemasConfig.cmake.
__asm__(".section .rodata.velk_one_schema_library,\"aG\",@progbits,@target@,comdat\n"
        ".globl @symbol@\n"
        ".hidden @symbol@\n"
        "@symbol@:\n"
        ".byte 0\n"
        ".previous\n");
]=])
  endif()
  add_library(${target}_one_library OBJECT ${source})
  install(FILES $<TARGET_OBJECTS:${target}_one_library> DESTINATION ${VELK_PACKAGE_DIR}
    RENAME ${target}.o)
endforeach()
unset(symbol)

configure_file(${CMAKE_CURRENT_LIST_DIR}/velk_schemasConfig.cmake.in
  ${CMAKE_BINARY_DIR}/velk_schemasConfig.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velk_schemasConfig.cmake DESTINATION ${VELK_PACKAGE_DIR})
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/velk_schemasConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/velk_schemasConfigVersion.cmake DESTINATION ${VELK_PACKAGE_DIR})
