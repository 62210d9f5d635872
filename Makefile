# One command for the tests: `make test` installs what the build needs, configures
# the `ci` preset (Debug, ASan + UBSan, -Werror), builds and runs every test, then
# runs the concurrency tests again under ThreadSanitizer.
JOBS ?= $(shell nproc)
# Tests mostly wait on pseudo-terminals, sockets and child processes, so twice as
# many run at once as there are cores (they are written to hold on a busy machine).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 20
# Where `make install` puts the release programs (bin, lib, share/velkor under it).
PREFIX ?= /usr/local

.PHONY: all deps build test test-ci test-tsan programs install bench fuzz fuzz-smoke demo \
        demo-search format clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

test-ci: build
	ctest --preset ci -j $(TEST_JOBS)

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(TEST_JOBS)

test: test-ci test-tsan

# Every program and the libraries they load, in the release preset (optimised, no
# sanitizers), without the test and benchmark programs: the `programs` target.
programs: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target programs

# The release programs, libraries, data files and example configuration under
# PREFIX (`make install PREFIX=$$HOME/.local` needs no root).
install: programs
	cmake --install build/release --prefix "$(PREFIX)"

# Runs every benchmark (its own lines as Google Benchmark prints them), then one
# table of every counter of the benchmarks with goals, each with its anchor and goal
# (bench/goals.tsv); a goal the results do not hold fails it.
bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@set -e; out=build/release/bench-results; rm -rf $$out; mkdir -p $$out; \
	for b in $$(cat build/release/benchmarks.txt); do \
	  echo "== $$b"; $$b --benchmark_out=$$out/$$(basename $$b).json --benchmark_out_format=json; \
	done; \
	scripts/bench-summary $$out/*.json

# Only the fuzz targets (listed at configure time) and what they link.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target $$(xargs -n1 basename < build/fuzz/fuzzers.txt)

# Runs every fuzz target for FUZZ_SECONDS on a fresh corpus in a temporary folder,
# JOBS of them at a time.
fuzz-smoke: fuzz
	scripts/fuzz-smoke build/fuzz/fuzzers.txt $(FUZZ_SECONDS) $(JOBS)

# The suite's main job on simulated hardware: KivNxxxServiceWork on a simulated line
# (a window on a desktop, a screenshot without a display); then the data server on
# simulated acquisition devices, watched by a client; then KivDeviceManager over the
# data server, a simulated Ethernet module and the bus-sensor server's stand-in on a
# simulated line. Only the programs they run are built, in the `ci` preset (its
# sanitizers check the demo as it runs).
DEMO_PROGRAMS = KivNxxxServiceWork nxxx-line-sim opc-client KivServer kivserver-monitor \
                quakeloom-example KivDeviceManager nxxx-server nxxx-devices knetmod-sim KnetE611
SEARCH_PROGRAMS = nxxx-search nxxx-line-sim

demo: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS) --target $(DEMO_PROGRAMS)
	scripts/demo
	scripts/demo-dataserver
	scripts/demo-devicemanager

# The same line searched from the command line with nxxx-search.
demo-search: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS) --target $(SEARCH_PROGRAMS)
	scripts/demo-search

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
