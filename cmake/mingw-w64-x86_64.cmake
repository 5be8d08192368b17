# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, so std::thread
# and std::mutex work). Libraries come from the prefix scripts/build-windows-deps fills; pass it as
# -DKELLOMA_WINDOWS_DEPS=<prefix> (or the environment variable of the same name). Everything is
# linked statically so the result is one .exe that needs no MinGW DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)
set(CMAKE_AR ${mingw_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triple}-ranlib CACHE FILEPATH "")

if(NOT KELLOMA_WINDOWS_DEPS AND DEFINED ENV{KELLOMA_WINDOWS_DEPS})
  set(KELLOMA_WINDOWS_DEPS "$ENV{KELLOMA_WINDOWS_DEPS}")
endif()
# try_compile projects re-read this file; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELLOMA_WINDOWS_DEPS)

# Only the prefix and the MinGW sysroot are searched for libraries and headers, never the build
# machine's own; programs (code generators, ninja) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${KELLOMA_WINDOWS_DEPS} /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test binaries run under Wine when CTest (or gtest_discover_tests) needs to execute them.
find_program(KELLOMA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(KELLOMA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELLOMA_WINE64})
endif()

# FindZLIB would otherwise prefer the sysroot's import library libz.dll.a.
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config reads only the prefix's .pc files, never the build machine's.
if(KELLOMA_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${KELLOMA_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
