# Cross-build for 64-bit Windows with Debian's mingw-w64, run under Wine.
#
#   cmake -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake
#
# The posix-threads variant of the compiler gives the standard library its
# threads and mutexes (GoogleTest wants them); -static folds libstdc++,
# libgcc and winpthreads into each .exe, so that it runs on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ROWLENS_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ROWLENS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ROWLENS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ROWLENS_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ROWLENS_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C99 printf family of mingw-w64 rather than the system runtime's, so
# that "%f", inf, nan and the 64-bit formats come out as on every other
# platform.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (cmake/wine-run.sh), in a prefix of the
# build's own, so that every build starts from a clean one.
find_program(ROWLENS_WINE NAMES wine wine64)
if(ROWLENS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${ROWLENS_WINE} ${CMAKE_BINARY_DIR}/wineprefix)
endif()
