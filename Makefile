# Everyday commands. The build itself is CMake; this file only strings the steps together.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all build setup wav play test bench windows web serve-web clean

all: build

setup:
	@bash scripts/setup.sh build

build: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

wav: build
	./$(BUILD_DIR)/pelloquin -wav

play: build
	./$(BUILD_DIR)/pelloquin

test:
	@bash scripts/setup.sh test
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The Windows executable, cross-compiled with MinGW-w64 into build-windows/pelloquin.exe.
windows:
	@bash scripts/setup.sh windows
	@cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	       -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-windows -j $(JOBS)

# The browser build: build-web/ holds the whole page (index.html, scripts, .wasm).
web:
	@bash scripts/setup.sh web
	@cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake \
	       -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-web -j $(JOBS)

# Serves build-web/ on 127.0.0.1 (PORT, default 8015) and prints the address.
PORT ?= 8015
serve-web: web
	@python3 scripts/serve_web.py build-web $(PORT)

bench: build
	@./$(BUILD_DIR)/bench/render_bench

clean:
	rm -rf $(BUILD_DIR) build-windows build-sanitize build-web
