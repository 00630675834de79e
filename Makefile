# Set-up, build and test entry points. Every target installs what is missing
# first (scripts/bootstrap), so a fresh Debian 12 machine needs nothing else.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAREN_WERROR=ON

.PHONY: all bootstrap build test test-unit test-asan bench run package format clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" $(CMAKE_FLAGS)

build: bootstrap $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test, the ones that drive a real rclone included.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# The fast tests only (no rclone, no keyring).
test-unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE 'rclone|keyring'

test-asan: bootstrap
	cmake -S . -B $(ASAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DTOLVAREN_SANITIZE=ON -DTOLVAREN_BUILD_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@scripts/bootstrap scripts/bench-packages.txt
	@bench/run_all $(BUILD_DIR)

# The Debian package tolvaren_<version>_amd64.deb in $(BUILD_DIR): the program
# only, stripped, with its desktop entry, icons and metadata.
package: bootstrap $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvaren
	cd $(BUILD_DIR) && cpack -G DEB

# Only what running needs: the program (the page is built into it), not the
# tests and benchmarks.
run: bootstrap $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvaren
	$(BUILD_DIR)/src/main/tolvaren

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
