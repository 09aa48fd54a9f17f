# The two commands of the README:
#   make run    installs what is missing, builds and starts tolvane
#   make test   installs what is missing, builds and runs every test
# and the sanitizer builds of the tests:
#   make test-asan    every test under AddressSanitizer and UndefinedBehaviorSanitizer
#   make test-tsan    the tests of threads racing (CTest label tsan) under ThreadSanitizer
# The sanitizer build links its libraries as shared ones: copied into each
# of its test programs, with the sanitizers' data they came to over 16 GB.

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

# ccache lives outside the checkout; these make a fresh clone hit the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# The plain, sanitizer and fuzz builds together pass ccache's default 5 GB,
# which then evicts the fuzz objects a warm run would reuse.
export CCACHE_MAXSIZE ?= 20G

.PHONY: run test test-asan test-tsan build build-asan build-tsan setup bench clean

setup:
	@tools/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja: | setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCHMARKS=OFF -DBUILD_SHARED_LIBS=ON

$(TSAN_BUILD)/build.ninja: | setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=thread -DTOLVANE_BENCHMARKS=OFF

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Only the test binaries that hold cases labelled tsan, and what they need.
build-tsan: setup $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tolvane_tsan_tests

run: build
	./$(BUILD)/src/tolvane $(ARGS)

test: build
	tools/run-tests $(BUILD) $(JOBS)

# A test that fails here is run again, up to three times in all: under load
# the leak checker's own tracer now and then dies at exit in programs that
# compiled guest code (the test passed; the checker crashed). A test that
# fails three times fails the run.
test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TOLVANE_CTEST_ARGS="--repeat until-pass:3" tools/run-tests $(ASAN_BUILD) $(JOBS)

# Any race reported fails its test (the sanitizer's exit code, 66); every
# report of a run is printed, not only the first.
test-tsan: build-tsan
	TSAN_OPTIONS=second_deadlock_stack=1 TOLVANE_CTEST_ARGS="-L tsan" tools/run-tests $(TSAN_BUILD) $(JOBS)

bench: build
	tools/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
