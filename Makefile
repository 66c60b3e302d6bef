# Everyday commands. The build itself is CMake; this file only strings the steps together.
#   SETUP=no         skip the package step (scripts/setup.sh): the packages are installed by hand
#   REQUIRE_ALL=1    `make test`: a tier of tests whose tools are missing fails, not skipped
#   PREFIX=/usr/local, DESTDIR=   where `make install` puts the program and its manual page
#                                 (`make uninstall` takes the same DESTDIR)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SETUP ?= yes
PREFIX ?= /usr/local
REQUIRE_ALL ?=

# The package step of a target: scripts/setup.sh STEP, unless SETUP=no.
setup_step = $(if $(filter no,$(SETUP)),@true,@bash scripts/setup.sh $(1))
require_all = $(if $(filter-out 0 no,$(REQUIRE_ALL)),ON,OFF)
configure = @cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
                  $(1) >/dev/null

.PHONY: all build setup wav play test coverage bench windows clang aarch64 web serve-web install \
        uninstall clean

all: build

setup:
	$(call setup_step,build)

build: setup
	$(call configure,)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

wav: build
	./$(BUILD_DIR)/pelloquin -wav

play: build
	./$(BUILD_DIR)/pelloquin

test:
	$(call setup_step,test)
	$(call configure,-DPELLOQUIN_TESTS=ON -DPELLOQUIN_REQUIRE_ALL_TESTS=$(require_all))
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# A map of what no test runs (docs/testing.md): the program and its tests built with coverage
# in build-coverage/ (optimised as the program is, so that the whole renders, the real-time
# tests and the resource limits run as in `make test`), its unit tests and runs of the program
# run there (the other tiers run builds of their own, which this one does not map), then
# gcovr's report of the lines and branches of app/, engine/, units/ and song/ that ran: the
# summary here, each file in build-coverage/coverage/index.html. Failed tests are named, and
# the map is made all the same. The counts start empty and writable by all, for the runs as
# another user.
COVERAGE_DIR = build-coverage
coverage:
	$(call setup_step,coverage)
	@cmake -S . -B $(COVERAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
	       -DPELLOQUIN_TESTS=ON \
	       -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic -DPELLOQUIN_COVERAGE" >/dev/null
	@cmake --build $(COVERAGE_DIR) -j $(JOBS)
	@find $(COVERAGE_DIR) -name '*.gcno' | while read -r notes; do \
	  counts="$${notes%.gcno}.gcda"; : > "$$counts" && chmod 666 "$$counts"; done
	@rm -rf $(COVERAGE_DIR)/coverage && mkdir -p $(COVERAGE_DIR)/coverage
	@cd $(COVERAGE_DIR) && ctest --output-on-failure -j $(JOBS) -E '^(windows|clang|aarch64|web)\.' || \
	  echo "make coverage: the tests above failed; the map is of what ran"
	@find $(COVERAGE_DIR) -name '*.gcda' -size 0 -delete
	@gcovr --root . --object-directory $(COVERAGE_DIR) --filter 'app/' --filter 'engine/' \
	       --filter 'units/' --filter 'song/' --exclude-unreachable-branches --exclude-throw-branches \
	       --exclude-directories '$(COVERAGE_DIR)/CMakeFiles/[0-9]' --gcov-ignore-parse-errors --print-summary \
	       --txt $(COVERAGE_DIR)/coverage/lines.txt --html-details $(COVERAGE_DIR)/coverage/index.html
	@echo "make coverage: lines not run, by file: $(COVERAGE_DIR)/coverage/lines.txt;" \
	      "the whole map: $(COVERAGE_DIR)/coverage/index.html"

# The Windows executable, cross-compiled with MinGW-w64 into build-windows/pelloquin.exe.
windows:
	$(call setup_step,windows)
	@cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	       -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-windows -j $(JOBS)

# The same program built with clang++ into build-clang/pelloquin, Release flags as above.
clang:
	$(call setup_step,clang)
	@cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	       -DPELLOQUIN_TESTS=OFF >/dev/null
	@cmake --build build-clang -j $(JOBS)

# 64-bit ARM Linux, cross-compiled into build-aarch64/pelloquin (runs under qemu-aarch64).
aarch64:
	$(call setup_step,aarch64)
	@cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	       -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-aarch64 -j $(JOBS)

# The browser build: build-web/ holds the whole page (index.html, scripts, .wasm).
web:
	$(call setup_step,web)
	@cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake \
	       -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-web -j $(JOBS)

# Serves build-web/ on 127.0.0.1 (PORT, default 8015) and prints the address.
PORT ?= 8015
serve-web: web
	@python3 scripts/serve_web.py build-web $(PORT)

# PROFILE=1 adds where the time goes: per step, per unit kind, per worker.
# THREADS=2,3,8 measures those thread counts instead of 1, 2 and all cores.
# VECTOR=portable (or avx2) renders with that build of the vector loops, where the CPU runs it.
bench: build
	@./$(BUILD_DIR)/bench/render_bench $(if $(PROFILE),--profile) $(if $(THREADS),--threads $(THREADS)) \
	    $(if $(VECTOR),--path $(VECTOR))

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

# Removes the files the last `make install` put there, as CMake listed them in the build's
# install_manifest.txt, below the same DESTDIR; the folders stay, which may have been there
# before. Files already gone are passed over.
uninstall:
	@manifest="$(BUILD_DIR)/install_manifest.txt"; \
	if [ ! -f "$$manifest" ]; then \
	  echo "make uninstall: no $$manifest: nothing was installed from $(BUILD_DIR)" >&2; exit 1; \
	fi; \
	while IFS= read -r path || [ -n "$$path" ]; do \
	  file="$(DESTDIR)$$path"; \
	  if [ -e "$$file" ] || [ -L "$$file" ]; then rm -f -- "$$file" && echo "-- Removed: $$file"; fi; \
	done < "$$manifest"

clean:
	rm -rf $(BUILD_DIR) build-windows build-clang build-aarch64 build-web build-sanitize \
	       $(COVERAGE_DIR)
