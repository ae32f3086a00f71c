# Build to WebAssembly with Debian's emscripten.
#
#   cmake -B build-web --toolchain cmake/emscripten.cmake
#
# Debian's emcc runs its JavaScript optimizer with the node on the PATH and
# looks for its modules (acorn) where Debian puts them, /usr/share/nodejs. A
# node from elsewhere does not search there, so every link is started with
# NODE_PATH pointing at it.
set(ROWLENS_EMSCRIPTEN_ROOT /usr/share/emscripten CACHE PATH "Where emscripten is installed")
include(${ROWLENS_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs")

# The viewer's report handler throws through the library's walk: the whole
# build unwinds with WebAssembly's own exceptions, which cost nothing until
# one is thrown. emscripten_compat.h gives its old C++ library std::bit_cast and
# std::to_chars for float.
set(CMAKE_CXX_FLAGS_INIT "-fwasm-exceptions -include ${CMAKE_CURRENT_LIST_DIR}/emscripten_compat.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fwasm-exceptions")
