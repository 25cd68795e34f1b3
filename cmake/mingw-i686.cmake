# Cross build of the 32-bit Windows libraries with mingw-w64; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
# What is linked with this file is linked with -static (an application or a
# DLL of its own, built against an installed Windows build): it holds the
# compiler's own runtime (libgcc, libstdc++, winpthreads) and needs none of
# its DLLs (libgcc_s_dw2-1.dll, libstdc++-6.dll, libwinpthread-1.dll);
# Windows' own DLLs and the package's are still imported. A DLL without
# dllexport exports everything: not what it holds of that runtime, which an
# executable linked with it would then have twice. An application that sets
# its own CMAKE_<kind>_LINKER_FLAGS replaces these. (This tree's own build
# links that runtime in its own way: cmake/windows.cmake.)
set(VELK_MINGW_EXE_LINKER_FLAGS -static)
set(VELK_MINGW_DLL_LINKER_FLAGS
  "-static -Wl,--exclude-libs=libgcc.a:libgcc_eh.a:libstdc++.a:libsupc++.a:libwinpthread.a:libpthread.a")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${VELK_MINGW_EXE_LINKER_FLAGS})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${VELK_MINGW_DLL_LINKER_FLAGS})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${VELK_MINGW_DLL_LINKER_FLAGS})
