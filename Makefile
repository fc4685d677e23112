# make        build build/pacelens and build/pacelens-source (the tests build in make test)
# make test   install what is missing, build, run every test (also under ASan/UBSan and,
#             for the threaded ones, TSan; and the fuzz targets for a bounded time)
# make demo   run the tool on the bundled local stream source

JOBS ?= $(shell nproc)
# cmake's own make runs print no "Entering directory" lines in the demo's output.
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DPACELENS_WERROR=ON
endif

.PHONY: all build deps test test-main test-asan test-fuzz demo bench clean

all: build

deps:
	@scripts/install-deps

build/CMakeCache.txt:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target pacelens pacelens-source

test: deps
	@scripts/run-tests

demo: deps build
	@scripts/demo

bench: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)
	@scripts/run-benchmarks

clean:
	rm -rf build build-asan build-tsan build-fuzz
