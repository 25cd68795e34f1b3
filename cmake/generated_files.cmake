# velk_generated_files(<lib> <batches> <var>): sets <var> to the files that
# velkgen writes for schema/<lib>, relative to its output directory, and
# makes CMake configure again when the schema data they follow from changes.
#
# The build declares every one of them as an output of the generator, so
# that a build re-reads each rewritten source and header before deciding
# what to compile. velkgen checks the list (--outputs) and stops when it
# would write other files, so this rule and the generator cannot part
# silently.
#
# The rule: one header per type, include/<class>.h; one source per type,
# src/types/<class>.cpp, except that an aggregate goes into the source of
# its innermost element, and has one of its own when that element is one
# of the runtime's aggregates; the batches, the schema source, the common
# headers and the library's own header (include/<lib>.h), the list of
# sources, the list of written files and the accessor checks.
set(VELK_RUNTIME_AGGREGATES ListOfDouble ListOfInteger ListOfString ListOfBoolean SetOfInteger ArrayOfDouble)

# The aggregates defined in schema/<dir>: VELK_ELEMENT_<dir>_<class> holds
# the element of each (set in the caller's scope).
macro(_velk_read_aggregates dir)
  file(GLOB _files ${VELK_SCHEMA_ROOT}/${dir}/*.types)
  foreach(_file IN LISTS _files)
    file(STRINGS ${_file} _lines REGEX "^aggregate[ \t]")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^aggregate[ \t]+([A-Za-z0-9_]+)[ \t]+[A-Z]+[ \t]+([A-Za-z0-9_]+)")
        set(VELK_ELEMENT_${dir}_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      endif()
    endforeach()
  endforeach()
endmacro()

function(velk_generated_files lib batches var)
  set(library ${VELK_SCHEMA_ROOT}/${lib}/library)
  file(GLOB types_files ${VELK_SCHEMA_ROOT}/*/*.types)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${library} ${types_files})

  # The "types" section of the library file: "<class> <directory>" lines.
  file(STRINGS ${library} lines)
  set(in_types FALSE)
  set(classes)
  set(origins)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    if(line MATCHES "^[ \t]*$")
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]")
      set(in_types FALSE)
      if(line MATCHES "^types[ \t]*$")
        set(in_types TRUE)
      endif()
    elseif(in_types AND line MATCHES "^[ \t]+([A-Za-z0-9_]+)[ \t]+([A-Za-z0-9_]+)")
      list(APPEND classes ${CMAKE_MATCH_1})
      set(origin_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      list(APPEND origins ${CMAKE_MATCH_2})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES origins)
  foreach(dir IN LISTS origins)
    _velk_read_aggregates(${dir})
  endforeach()

  set(files include/velk_schema.h include/${lib}.h src/schema_internal.h src/schema.cpp files.txt
    written.txt checks/accessor_checks.cpp)
  math(EXPR last "${batches} - 1")
  foreach(i RANGE ${last})
    string(LENGTH "${i}" n)
    if(n EQUAL 1)
      set(i 00${i})
    elseif(n EQUAL 2)
      set(i 0${i})
    endif()
    list(APPEND files src/batch_${i}.cpp)
  endforeach()
  foreach(cls IN LISTS classes)
    list(APPEND files include/${cls}.h)
    # Down to the innermost element, through the aggregates the library lists.
    set(at ${cls})
    while(DEFINED origin_${at} AND DEFINED VELK_ELEMENT_${origin_${at}}_${at})
      set(at ${VELK_ELEMENT_${origin_${at}}_${at}})
    endwhile()
    if(at IN_LIST VELK_RUNTIME_AGGREGATES)
      set(at ${cls})
    endif()
    list(APPEND files src/types/${at}.cpp)
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(${var} ${files} PARENT_SCOPE)
endfunction()
