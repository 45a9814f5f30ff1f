# Front door for new users: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PORT ?= 57110

I386_BUILD_DIR ?= build-i386

# ccache caches no compile that uses the test programs' precompiled header
# without pch_defines.
export CCACHE_SLOPPINESS ?= time_macros,pch_defines

.PHONY: all deps configure build test run bench clean deps-i386 native-for-i386 build-i386 i386-tree test-i386

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCORV_FUZZ_JOBS=$(JOBS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# No retry: a test that passes only on a second try is a fault. The report
# names the failed cases and fails on a skip this lane does not expect.
test: build
	@rc=0; ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS) || rc=$$?; \
	  .ci/test-report test $(BUILD_DIR) || rc=1; \
	  exit $$rc

# The whole suite as a 32-bit x86 program under qemu-i386 (benchmarks stay
# native). The segment test pairs a server and a reader of different word
# sizes, so two programs of the native build are made first.
deps-i386:
	@bash scripts/install-deps-i386.sh

# Of the native build, the lane needs the server and the segment reader only.
native-for-i386: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target corvantine corv_segment_probe

build-i386: native-for-i386 deps-i386 i386-tree

# The 32-bit tree alone, for a caller that has built the native programs and
# must not run a second build in the native tree meanwhile (.ci/run builds it
# while the native tests run).
i386-tree:
	@cmake -S . -B $(I386_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake \
	  -DCORV_OTHER_WORDSIZE_BINARY_DIR=$(abspath $(BUILD_DIR)) >/dev/null
	@cmake --build $(I386_BUILD_DIR) -j $(JOBS)

# Lists what the lane skipped, with each reason, after the run.
test-i386: build-i386
	@rc=0; ctest --test-dir $(I386_BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS) || rc=$$?; \
	  .ci/test-report i386 $(I386_BUILD_DIR) || rc=1; \
	  exit $$rc

# Only the server program: tests and benchmarks are built by `make test`
# and `make bench`.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target corvantine
	@exec $(BUILD_DIR)/corvantine -u $(PORT) --headless

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	@rm -rf $(BUILD_DIR)
