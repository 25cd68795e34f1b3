# Cross build of the 32-bit Windows libraries with mingw-w64; tests run under
# Wine. The package installs this file as
# <prefix>/lib/cmake/velk_schemas/mingw-i686.cmake, for applications built
# against it: it names no path of this tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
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
find_program(VELK_WINE wine)
if(VELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_WINE})
endif()
