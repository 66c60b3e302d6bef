# Everyday commands. The build itself is CMake; this file only strings the steps together.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all build setup wav play test bench windows clean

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

# PROFILE=1 adds where the time goes: per step, per unit kind, per worker.
bench: build
	@./$(BUILD_DIR)/bench/render_bench $(if $(PROFILE),--profile)

clean:
	rm -rf $(BUILD_DIR) build-windows build-sanitize
