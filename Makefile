# Everyday commands. The build itself is CMake; this file only strings the steps together.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all build setup wav play test bench windows clang aarch64 clean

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

# The same program built with clang++ into build-clang/pelloquin, Release flags as above.
clang:
	@bash scripts/setup.sh clang
	@cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	       -DPELLOQUIN_TESTS=OFF >/dev/null
	@cmake --build build-clang -j $(JOBS)

# 64-bit ARM Linux, cross-compiled into build-aarch64/pelloquin (runs under qemu-aarch64).
aarch64:
	@bash scripts/setup.sh aarch64
	@cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	       -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-aarch64 -j $(JOBS)

bench: build
	@./$(BUILD_DIR)/bench/render_bench

clean:
	rm -rf $(BUILD_DIR) build-windows build-clang build-aarch64 build-sanitize
