# kvcam-dshow: cross-built with mingw-w64, run and tested under Wine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
# Each build tree has its own Wine prefixes, so two trees never share a registry: wineprefix for the
# demo, kvcap and the benchmarks; one per test program under test-prefixes, each a fresh copy of
# wineprefix-template at every run.
export KV_WINEPREFIX := $(abspath $(BUILD))/wineprefix
export KV_WINE_TEMPLATE := $(abspath $(BUILD))/wineprefix-template

.PHONY: all deps configure build test demo bench bench-streams bench-unplug bench-own30 bench-against soak clean distclean

all: build

# Debian packages the build and the test harness need; installs only what is missing.
deps:
	@bash cmake/install-deps.sh $(abspath $(BUILD))

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite under Wine, as many programs at once as the machine has cores; each program has
# its own prefix and display, and the demo's prefix is left as it is.
test: build
	KV_WINEPREFIX=$(KV_WINE_TEMPLATE) bash cmake/wine-prefix.sh
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash tools/demo.sh $(BUILD)

bench: build
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash bench/run.sh $(BUILD)

# Only the section of several streams of one camera (about 3 minutes), appended to bench/results.md.
bench-streams: build
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash bench/run.sh $(BUILD) --section streams

# Only the section of the camera that goes away and comes back (about a minute), appended to
# bench/results.md.
bench-unplug: build
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash bench/run.sh $(BUILD) --section unplug

# Only the module's own share of one stream at 30 fps beside the SDK alone (about 2 minutes;
# KV_BENCH_QUICK=1: 40 s), appended to bench/results.md.
bench-own30: build
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash bench/run.sh $(BUILD) --section own30

# This build's module against another build's (AGAINST=that build's bin/kvcam_dshow.ax), one
# stream at full speed in alternating pairs (about 4 minutes), appended to bench/results.md.
bench-against: build
	@test -n "$(AGAINST)" || { echo "make bench-against AGAINST=other-build/bin/kvcam_dshow.ax" >&2; exit 2; }
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash bench/run.sh $(BUILD) --against $(abspath $(AGAINST))

soak: build
	bash cmake/wine-prefix.sh
	bash cmake/with-display.sh bash tests/reliability/soak.sh $(BUILD)

clean:
	cmake --build $(BUILD) --target clean

distclean:
	rm -rf $(BUILD)
