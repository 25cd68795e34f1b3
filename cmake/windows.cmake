# Settings of the 32-bit Windows build: each toolset links its own compiler
# runtime DLL (msvcr80, msvcr90 or msvcr100), and nothing of the compiler's
# own runtime is left to load at run time.
if(VELK_TOOLSET MATCHES "^vc8")
  set(VELK_CRT msvcr80)
  set(VELK_CRT_VERSION 0x0800)
elseif(VELK_TOOLSET MATCHES "^vc9")
  set(VELK_CRT msvcr90)
  set(VELK_CRT_VERSION 0x0900)
else()
  set(VELK_CRT msvcr100)
  set(VELK_CRT_VERSION 0x0A00)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs OUTPUT_VARIABLE specs RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the compiler's specs")
endif()
string(REPLACE "-lmsvcrt" "-l${VELK_CRT}" specs "${specs}")
set(VELK_SPECS ${CMAKE_BINARY_DIR}/${VELK_CRT}.specs)
file(WRITE ${VELK_SPECS} "${specs}")
add_compile_options(-specs=${VELK_SPECS} -D__MSVCRT_VERSION__=${VELK_CRT_VERSION})
# The compiler's own runtime (libgcc, libstdc++, winpthreads) is linked in
# statically, as below. What the toolchain file gives applications (-static)
# is left out of this build: with -static, the driver takes libstdc++ as
# given and the -Bdynamic after winpthreads links its DLL.
foreach(kind EXE SHARED MODULE)
  set(flags ${VELK_MINGW_EXE_LINKER_FLAGS})
  if(NOT kind STREQUAL EXE)
    set(flags ${VELK_MINGW_DLL_LINKER_FLAGS})
  endif()
  if(flags)
    string(REPLACE "${flags}" "" CMAKE_${kind}_LINKER_FLAGS "${CMAKE_${kind}_LINKER_FLAGS}")
  endif()
endforeach()
unset(flags)
add_link_options(-specs=${VELK_SPECS} -static-libgcc -static-libstdc++
  -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic)

# The generator runs on the build machine: a host build provides it.
set(VELKGEN_EXECUTABLE "" CACHE FILEPATH "velkgen built for the build machine")
if(NOT VELKGEN_EXECUTABLE)
  message(FATAL_ERROR "a cross build needs -DVELKGEN_EXECUTABLE=<host build>/bin/velkgen")
endif()
add_executable(velkgen IMPORTED)
set_target_properties(velkgen PROPERTIES IMPORTED_LOCATION ${VELKGEN_EXECUTABLE})
