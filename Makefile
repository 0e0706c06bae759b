# Thin driver over CMake presets. `make test` and `make run` are all a newcomer needs.
JOBS ?= $(shell nproc)
# CTest slots: two per job. A test that mostly computes takes two, one that
# mostly waits on its peers one (cmake/VtModule.cmake).
TEST_SLOTS ?= $(shell echo $$((2 * $(JOBS))))
ARGS ?=
FUZZ_SECONDS ?= 10

.PHONY: deps test run build-release build-test bench fuzz fuzz-ci clean deps-windows windows test-windows

deps:
	@scripts/install-deps

build-test: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)

# The bounded fuzz run goes first so that CTest's summary is the last line.
test: build-test fuzz-ci
	scripts/netns-run ctest --preset test -j $(TEST_SLOTS)

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The program a user runs lives on the machine's own network (discovery looks
# at the real LAN at once); only the tests run isolated. Developers who want
# the program without network access see docs/developing.md.
run: build-release
	./build/release/apps/vantrel-desktop/vantrel $(ARGS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	scripts/netns-run scripts/run-bench

# Builds the libFuzzer targets with clang and runs each for a bounded time on its seed corpus.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target vt_fuzz_all

fuzz-ci: fuzz
	scripts/netns-run scripts/run-fuzz $(FUZZ_SECONDS) $(JOBS)

# Windows: cross-built with MinGW-w64 (dependencies from Debian source packages,
# built once into build/deps-windows/), tested under Wine in a fresh prefix.
deps-windows:
	@scripts/install-deps --windows
	JOBS=$(JOBS) scripts/build-windows-deps

windows: deps-windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

test-windows: windows
	scripts/windows-test -j $(TEST_SLOTS)

clean:
	rm -rf build
