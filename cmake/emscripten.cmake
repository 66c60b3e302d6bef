# Build for the browser with Debian's emscripten: WebAssembly and its JavaScript glue.
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake (`make web` does).
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

# emscripten's JavaScript tools load the acorn parser, which Debian installs for its own node
# under /usr/share/nodejs; a node from elsewhere (NodeSource's, say) does not look there,
# and the link then fails in acorn-optimizer.js.
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
