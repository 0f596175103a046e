# make run: install what is missing, build, start the application.
# make test: install what is missing, build with tests, run every test.
# make build-files: the test build file by file instead of in unity batches,
#   which shows a file that compiles only thanks to an include of a batch mate.
# make fuzz: build the fuzz targets (instrumented, ASan and UBSan) and run
#   each for FUZZ_SECONDS, FUZZ_JOBS at once; FUZZ_TARGETS picks some by name.
# make crash-test: chat runs killed at random moments and restarted, each
#   restart checked (CRASH_SEED, CRASH_RUNS); not part of make test.
# make bench: the benchmarks in an optimised build; make bench-build only
#   builds them (the test build leaves them out).
# scripts/build-times [build/test]: where the build's time went, by area.
JOBS ?= $(shell nproc)
RUN_BUILD ?= build/run
TEST_BUILD ?= build/test
BENCH_BUILD ?= build/bench
FILES_BUILD ?= build/files
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_JOBS ?= 1
# Tests build at -Og without debug information: the area libraries' code gets
# the cheap optimisations (a seventh less build time than -O1, the tests'
# run a little longer), the test programs' own code -O0
# (MORVANE_TEST_PROGRAM_OPTIONS in CMakeLists.txt), the larger targets in
# batches of 32 files (MORVANE_LARGE_BATCH_TARGETS in cmake/MorvaneArea.cmake).
# Benchmarks get their own optimised build.
TEST_FLAGS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-Og -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-Og -DNDEBUG" \
  -DMORVANE_LARGE_UNITY_BATCH_SIZE=32
GENERATOR := -G Ninja

.PHONY: all deps run test build-run build-test build-files bench bench-build fuzz build-fuzz crash-test clean

all: build-test

deps:
	@scripts/install-deps

$(RUN_BUILD)/build.ninja: | deps
	cmake -S . -B $(RUN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTING=OFF -DMORVANE_BENCH=OFF

# Benchmarks are built by make bench and make bench-build, not by the tests.
$(TEST_BUILD)/build.ninja: | deps
	cmake -S . -B $(TEST_BUILD) $(GENERATOR) $(TEST_FLAGS) -DMORVANE_TESTING=ON -DMORVANE_BENCH=OFF

$(FILES_BUILD)/build.ninja: | deps
	cmake -S . -B $(FILES_BUILD) $(GENERATOR) $(TEST_FLAGS) -DMORVANE_TESTING=ON -DMORVANE_BENCH=OFF -DMORVANE_UNITY_BUILD=OFF

# Optimised, with the test build's fakes and loopback endpoints: the agent loop
# and the headless stream are measured against the fake model provider. Only
# the benchmark programs (and the program they start) are built.
$(BENCH_BUILD)/build.ninja: | deps
	cmake -S . -B $(BENCH_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTING=ON -DMORVANE_BENCH=ON

build-run: deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target morvane

build-test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

build-files: deps $(FILES_BUILD)/build.ninja
	cmake --build $(FILES_BUILD) -j $(JOBS)

run: build-run
	$(RUN_BUILD)/src/morvane

# The build also builds the front end (frontend/dist), which the browser tests use.
test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	cd frontend && MORVANE_BIN=$(CURDIR)/$(TEST_BUILD)/src/morvane npm test
	@scripts/build-times $(TEST_BUILD) --top 5

bench-build: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks

bench: bench-build
	@for b in $(BENCH_BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# Assertions stay on in the fuzz build: a broken assumption is a finding.
$(FUZZ_BUILD)/build.ninja: | deps
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DMORVANE_TESTING=OFF -DMORVANE_BENCH=OFF -DMORVANE_FUZZ=ON

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz $(FUZZ_TARGETS)

# The program killed with SIGKILL at random moments of chat runs and restarted,
# a few minutes; CRASH_SEED and CRASH_RUNS repeat or lengthen a run.
crash-test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target morvane morvane_crash_harness
	$(TEST_BUILD)/tests/crash/morvane_crash_harness

clean:
	rm -rf build
