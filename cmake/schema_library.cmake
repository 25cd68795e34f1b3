# add_schema_library(<lib>): generates the sources of schema/<lib> with
# velkgen and builds them into the shared library <lib>_w32_<toolset>.
set(VELK_SCHEMA_ROOT ${CMAKE_SOURCE_DIR}/schema)
set(VELK_BATCHES 16 CACHE STRING "Source batches per schema library (compiled in parallel)")
include(${CMAKE_CURRENT_LIST_DIR}/generated_files.cmake)

function(add_schema_library lib)
  set(target ${lib}_w32_${VELK_TOOLSET})
  set(out ${CMAKE_BINARY_DIR}/generated/${lib})
  # Every schema directory can hold definitions that this library compiles.
  file(GLOB schema_data CONFIGURE_DEPENDS
    ${VELK_SCHEMA_ROOT}/*/library ${VELK_SCHEMA_ROOT}/*/*.types)
  # Every file the generator writes is an output: a build compiles what it
  # rewrote in the same run (the generator keeps the time of a file it
  # leaves unchanged).
  velk_generated_files(${lib} ${VELK_BATCHES} generated)
  set(outputs ${CMAKE_BINARY_DIR}/CMakeFiles/${lib}.outputs)
  string(REPLACE ";" "\n" text "${generated}")
  file(CONFIGURE OUTPUT ${outputs} CONTENT "${text}\n" @ONLY)
  list(TRANSFORM generated PREPEND ${out}/)
  set(sources ${out}/src/schema.cpp)
  foreach(file IN LISTS generated)
    if(file MATCHES "/src/batch_[0-9]+\\.cpp$")
      list(APPEND sources ${file})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out}/generated.stamp
    BYPRODUCTS ${generated}
    COMMAND velkgen ${VELK_SCHEMA_ROOT} ${lib} ${out} --batches ${VELK_BATCHES} --checks
            --outputs ${outputs}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/generated.stamp
    DEPENDS velkgen ${schema_data} ${outputs}
    COMMENT "Generating the sources of ${lib}"
    VERBATIM)
  add_custom_target(${lib}_sources DEPENDS ${out}/generated.stamp)

  # Batches first, in order, so that static initialisation runs in the
  # byte order of the type names. The Windows start-up code runs the
  # initialisers of a DLL's object files from the last linked to the first,
  # so there they are linked the other way round.
  list(REMOVE_ITEM sources ${out}/src/schema.cpp)
  if(WIN32)
    list(REVERSE sources)
  endif()
  add_library(${target} SHARED ${sources} ${out}/src/schema.cpp)
  add_dependencies(${target} ${lib}_sources)
  # Installed, the headers of each library go to a directory of their own:
  # libraries have headers of the same names.
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${out}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${lib}>
    PRIVATE ${out}/src)
  target_compile_definitions(${target} PRIVATE VELKGEN_BUILDING_LIBRARY)
  target_compile_options(${target} PRIVATE -Wno-invalid-offsetof)
  set_target_properties(${target} PROPERTIES PREFIX "" EXPORT_NAME ${lib})
  target_link_libraries(${target} PUBLIC velk_w32_${VELK_TOOLSET})
  if(WIN32)
    velk_package_dll(${target})
  else()
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    # Each library binds its own symbols: several schema libraries in one
    # process never call each other's code. (The headers declare the
    # descriptors weak, so that code using them reaches the library's own
    # through the global offset table, whatever its compile flags.)
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
    # Everything it exports has a version of its own, named after it, so
    # that code linked with it binds to it alone, whatever other schema
    # library (with classes of the same names) the process holds before it.
    velk_symbol_version(${target})
    # Installed, it finds the runtime beside it.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} EXPORT velk_schemas
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${out}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib})
  set_property(GLOBAL APPEND PROPERTY VELK_SCHEMA_TARGETS ${target})
endfunction()
