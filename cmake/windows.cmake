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
# The package's DLLs and programs are built on their toolset's compiler
# runtime, and link the compiler's own runtime (libgcc, libstdc++,
# winpthreads) statically: they import only KERNEL32.dll, their compiler
# runtime and the object runtime (velk_package_dll, velk_package_program).
# Everything else this tree builds, its tests and their DLLs, is built as an
# application is (cmake/mingw-i686.cmake): on msvcrt.dll and the compiler's
# runtime DLLs, which lie beside them in the build's bin directory, so that
# an exception passes from one module to another there as in an
# application, a type-init's through the runtime's frames included.
set(VELK_PACKAGE_COMPILE_OPTIONS -specs=${VELK_SPECS} -D__MSVCRT_VERSION__=${VELK_CRT_VERSION})
set(VELK_PACKAGE_LINK_OPTIONS -specs=${VELK_SPECS} -static-libgcc -static-libstdc++
  -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic)
function(velk_package_program target)
  target_compile_options(${target} PRIVATE ${VELK_PACKAGE_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${VELK_PACKAGE_LINK_OPTIONS})
endfunction()

# velk_package_dll(<target>): one of the package's DLLs. Its static copy of
# the compiler's runtime unwinds through libgcc_s_dw2-1.dll when that is in
# the process as it loads, or from when it arrives later, sets up no thread
# library as it loads, and gives back what it set aside as it unloads
# (runtime/src/crt_bridge.cpp, runtime/src/unwinder.cpp).
set(VELK_UNWIND_ENTRY_POINTS _Unwind_RaiseException _Unwind_Resume _Unwind_Resume_or_Rethrow
  _Unwind_ForcedUnwind _Unwind_Backtrace _Unwind_DeleteException _Unwind_GetGR _Unwind_SetGR
  _Unwind_GetIP _Unwind_GetIPInfo _Unwind_SetIP _Unwind_GetCFA _Unwind_GetLanguageSpecificData
  _Unwind_GetRegionStart _Unwind_GetDataRelBase _Unwind_GetTextRelBase
  _Unwind_FindEnclosingFunction)
function(velk_package_dll target)
  velk_package_program(${target})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:velk_crt_bridge>)
  foreach(name IN LISTS VELK_UNWIND_ENTRY_POINTS ITEMS pthread_once __register_frame_info)
    target_link_options(${target} PRIVATE -Wl,--wrap=${name})
  endforeach()
endfunction()

# The generator runs on the build machine: a host build provides it.
set(VELKGEN_EXECUTABLE "" CACHE FILEPATH "velkgen built for the build machine")
if(NOT VELKGEN_EXECUTABLE)
  message(FATAL_ERROR "a cross build needs -DVELKGEN_EXECUTABLE=<host build>/bin/velkgen")
endif()
add_executable(velkgen IMPORTED)
set_target_properties(velkgen PROPERTIES IMPORTED_LOCATION ${VELKGEN_EXECUTABLE})

# The tree's tests run under Wine, quietly.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run)

# Installed for applications: the toolchain file, and the compiler's runtime
# DLLs that what it links imports (libgcc_s_dw2-1.dll and libstdc++-6.dll
# each import libwinpthread-1.dll), in <prefix>/bin beside the package's
# DLLs.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk_schemas)
set(VELK_COMPILER_RUNTIME_DLLS)
foreach(dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler does not find its ${dll}")
  endif()
  file(REAL_PATH ${path} path)
  list(APPEND VELK_COMPILER_RUNTIME_DLLS ${path})
endforeach()
install(FILES ${VELK_COMPILER_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
# And beside this tree's programs, which the build runs (listing a test
# program's tests) as ctest does.
file(COPY ${VELK_COMPILER_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
unset(path)
