# Cross-builds the Windows x64 launcher on Linux with Debian's mingw-w64 (posix threads, for std::thread),
# against the libraries scripts/windows-deps built into its cache. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)

if(DEFINED ENV{VALDREN_DEPS_CACHE})
  set(deps_cache "$ENV{VALDREN_DEPS_CACHE}/mingw-w64")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(deps_cache "$ENV{XDG_CACHE_HOME}/valdren/mingw-w64")
else()
  set(deps_cache "$ENV{HOME}/.cache/valdren/mingw-w64")
endif()
if(NOT EXISTS "${deps_cache}/prefixes.cmake")
  message(FATAL_ERROR "The Windows libraries are not built yet: run scripts/windows-deps "
                      "(scripts/setup does) to fill ${deps_cache}.")
endif()
include("${deps_cache}/prefixes.cmake")

# Only the mingw sysroot and our cache are searched: the host's /usr/include must never leak in.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw} ${VALDREN_OPENSSL_PREFIX} ${VALDREN_CURL_PREFIX}
    ${VALDREN_LIBZIP_PREFIX} ${VALDREN_HTTPLIB_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .exe files carry their runtime: no mingw DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(WINE_EXECUTABLE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/wine-run)
endif()
