# velk_symbol_version(<target>): on ELF, everything the shared library
# <target> exports has a version of its own, named after it, as its default
# version. Code linked with it records that version in each reference, and
# the dynamic loader binds such a reference only to this library, whatever
# other library with symbols of the same names the process holds before it
# (another schema library's classes, another toolset's runtime). A
# reference without a version (code linked before the library had one)
# binds to the first definition in scope, as before. Windows imports name
# their DLL and need none of this.
function(velk_symbol_version target)
  set(version_script ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.version)
  file(CONFIGURE OUTPUT ${version_script} CONTENT "${target} {\n  global: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${version_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
endfunction()
