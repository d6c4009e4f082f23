# The two commands of the README: `make test` and `make run`.
JOBS ?= $(shell nproc)

.PHONY: all deps test test-dev test-asan build release run bench clean

all: release

deps:
	@scripts/bootstrap

build/%/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset $*

test: deps test-dev test-asan

test-dev: build/dev/build.ninja
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

test-asan: build/asan/build.ninja
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

release: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

run: deps release
	exec build/release/speech-proxy

clean:
	rm -rf build
