# Cross build of the 32-bit Windows libraries with mingw-w64; tests run under
# Wine. The package installs this file as
# <prefix>/lib/cmake/velk_schemas/mingw-i686.cmake, for applications built
# against it: it names no path of this tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# mingw-w64's -posix compilers, unless the compilers are given with
# -DCMAKE_C_COMPILER=... and -DCMAKE_CXX_COMPILER=... (an application may be
# built with the -win32 ones: what it links runs with the DLLs of
# <prefix>/bin all the same).
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
endif()
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Executables and DLLs linked with this file use the compiler's runtime as
# the compiler links it by default: its DLLs, libgcc_s_dw2-1.dll,
# libstdc++-6.dll and libwinpthread-1.dll, which the package installs in
# <prefix>/bin beside its own. One copy of that runtime serves every module
# of the process: an exception passes from one module to another, and a DLL
# loaded and unloaded keeps nothing of it. (The package's own DLLs hold a
# copy of their own that defers to those DLLs: cmake/windows.cmake.)
# Programs run through the emulator (add_test, then ctest) under Wine; from
# the installed file, with the DLLs of <prefix>/bin on Wine's path (WINEPATH,
# which this sets for the program alone).
find_program(VELK_WINE wine)
if(VELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_WINE})
  get_filename_component(velk_dlls ${CMAKE_CURRENT_LIST_DIR}/../../../bin ABSOLUTE)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/velk_schemasConfig.cmake AND IS_DIRECTORY ${velk_dlls})
    find_program(VELK_ENV env)
    if(VELK_ENV)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_ENV} WINEPATH=${velk_dlls} ${VELK_WINE})
    endif()
  endif()
  unset(velk_dlls)
endif()
