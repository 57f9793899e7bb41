# Cross-compiling for 32-bit x86 Windows with Debian's g++-mingw-w64-i686:
#   cmake -S . -B build/mingw32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# The test executables are linked statically (no MinGW runtime DLLs to ship
# next to them), and ctest runs them through wine (tests/cross/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QPBO_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Prefix of the MinGW-w64 tools")
# The posix thread model: GoogleTest 1.12 needs std::mutex, which Debian's
# default (win32) model of gcc 12 lacks. The library itself uses no threads.
find_program(CMAKE_CXX_COMPILER NAMES ${QPBO_MINGW_PREFIX}-g++-posix ${QPBO_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${QPBO_MINGW_PREFIX}-gcc-posix ${QPBO_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${QPBO_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QPBO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# ctest runs the Windows executables through wine when it is installed.
find_program(QPBO_WINE NAMES wine)
if(QPBO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/cross/wine-run.sh)
endif()
