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

# The relay benchmark against nginx (bench/README.md). Needs root for its network namespace;
# installs nginx-light only when no nginx is present.
BENCH_SUDO = $(if $(filter 0,$(shell id -u)),,sudo)
bench: deps build/bench/build.ninja
	@command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { $(BENCH_SUDO) apt-get update -qq && \
	  $(BENCH_SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light; }
	cmake --build --preset bench --target speech-proxy speech-bench -j $(JOBS)
	$(BENCH_SUDO) build/bench/speech-bench --proxy build/bench/speech-proxy \
	  --nginx "$$(command -v nginx || echo /usr/sbin/nginx)"

clean:
	rm -rf build
