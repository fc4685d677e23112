# make        build build/pacelens and build/pacelens-source (the tests build in make test)
# make test   install what is missing, build, run every test (also under ASan/UBSan and,
#             for the threaded ones, TSan; and the fuzz targets over their corpus and
#             for a fixed number of inputs from a fixed seed)
# make fuzz [FUZZ_SECONDS=300] [FUZZ_JOBS=n] [FUZZ_TARGETS="amf_roundtrip_fuzz ..."]
#             hunt: every fuzz target (or those named) for FUZZ_SECONDS from a random
#             seed; corpora and findings are kept in fuzz-out/
# make demo   run the tool on the bundled local stream source
# make install [PREFIX=/usr/local]  install pacelens, pacelens-source and pacelens(1)
#             (DESTDIR=... stages the files under another root)
# make package  build the Debian package build/pacelens_VERSION_ARCH.deb (files in /usr)

JOBS ?= $(shell nproc)
# cmake's own make runs print no "Entering directory" lines in the demo's output.
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS ?=
PREFIX ?= /usr/local
ifeq ($(CI),true)
  CMAKE_FLAGS += -DPACELENS_WERROR=ON
endif

.PHONY: all build deps test test-main test-asan test-fuzz fuzz demo bench install package clean

all: build

deps:
	@scripts/install-deps

build/CMakeCache.txt:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target pacelens pacelens-source

test: deps
	@scripts/run-tests

fuzz: deps
	CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPACELENS_BUILD_FUZZERS=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@fuzz/hunt build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

demo: deps build
	@scripts/demo

bench: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)
	@scripts/run-benchmarks

install: build
	cmake --install build --prefix "$(PREFIX)"

package: build
	cpack --config build/CPackConfig.cmake -B build

clean:
	rm -rf build build-asan build-tsan build-fuzz
