# Cross build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix): the Qt-free core alone (-DHALVORN_CORE_ONLY=ON),
# the whole program against the libraries scripts/windows-deps builds, and
# those libraries themselves.
#
# The -posix compilers are used because the core relies on std::thread and
# std::mutex, which the -win32 variant of GCC 12 does not provide.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVORN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVORN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORN_MINGW_PREFIX}-windres)

# Appended, so a caller's -DCMAKE_FIND_ROOT_PATH (the cache of Windows
# libraries) is searched as well.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${HALVORN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, and GoogleTest's discovery of their cases, run under wine.
# WINEPREFIX and WINEDEBUG come from the environment (scripts/test_windows.sh
# keeps the prefix inside the build tree).
find_program(HALVORN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HALVORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVORN_WINE})
endif()
