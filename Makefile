# tarnwheel build entry points. `make test` is what CI runs.
JOBS     ?= $(shell nproc)
DEBUG    := build/debug
RELEASE  := build/release
FUZZDIR  := build/fuzz
# The setup host (the program without generated sources) for `make setup`.
SETUP    := build/setup
CMAKE_GEN := -G Ninja
# Compiler cache entries name files relative to the checkout, so another
# clone of the same sources reuses them.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps build release test unit bench bench-build fuzz tsan run soak setup clean

all: build

deps:
	bash tools/install-deps.sh

# Line tables only (-g1): sanitizer reports keep their file:line, and the
# test build stays a fraction of the disk full debug information takes. The
# test programs and the libraries compile in unity batches: their sources
# share GoogleTest and the libraries' headers, read once per batch instead of
# once per source (the optimised build compiles each source alone).
$(DEBUG)/build.ninja:
	cmake -S . -B $(DEBUG) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
	  -DPSX_SANITIZE=ON -DPSX_BUILD_TESTS=ON -DPSX_UNITY_TESTS=ON -DPSX_UNITY_LIBS=ON

# CMake's own Release flags, as a plain `cmake -DCMAKE_BUILD_TYPE=Release`
# build uses them: the program runs the demo as fast under them as under -O2
# (bench_standin_demo), and this one build holds them to -Werror.
$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DPSX_BUILD_TESTS=OFF -DPSX_BUILD_BENCH=ON

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer.
build: $(DEBUG)/build.ninja
	cmake --build $(DEBUG) -j $(JOBS)

# Optimised build: the program and the benchmarks.
release: $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

bench-build: release

# Installs what is missing, builds everything and runs every test; ends
# with a table of each step's wall time and the compiler cache's hit rate.
test:
	bash tools/make-test.sh $(JOBS)

unit: build
	bash tools/run-tests.sh $(DEBUG) $(JOBS)

# Runs every benchmark (optimised build) and the comparison scripts in bench/.
bench: release
	bash tools/run-bench.sh $(RELEASE)

# Installs what is missing, then in the optimised build folder builds the boot
# ROM, the demo disc and the product for it (the code generator's generate and
# rebuild) and plays the demo in a window; without a display, under Xvfb with
# a screenshot (tools/run-demo.sh). ARGS go to the program.
run: deps $(RELEASE)/build.ninja
	JOBS=$(JOBS) bash tools/run-demo.sh $(RELEASE) $(ARGS)

# The demo played for MINUTES (default 20) with random keys: resident memory
# over time with a verdict, and the frame times around its card save.
MINUTES ?= 20
soak: deps $(RELEASE)/build.ninja
	JOBS=$(JOBS) bash tools/soak.sh $(RELEASE) $(MINUTES) $(ARGS)

$(SETUP)/build.ninja:
	cmake -S . -B $(SETUP) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPSX_BUILD_TESTS=OFF

# Installs what is missing, builds the setup host, lays out a project root
# for the demo game in ROOT (default build/setup/setup-project), puts the
# setup host in it and starts it with its wizard in a window; without a
# display, under Xvfb with a screenshot (tools/run-setup.sh).
setup: deps $(SETUP)/build.ninja
	JOBS=$(JOBS) bash tools/run-setup.sh $(SETUP) $(ROOT)

# Code shared between threads, under ThreadSanitizer (clang).
tsan:
	JOBS=$(JOBS) bash tools/run-tsan.sh

fuzz:
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash tools/run-fuzz.sh

clean:
	rm -rf build
