# The two commands of the README: `make test` and `make run`.
JOBS ?= $(shell nproc)

.PHONY: all deps build-deps test test-dev test-asan test-fuzz fuzz build release run bench clean install deb

all: release

deps:
	@scripts/bootstrap

build-deps:
	@scripts/bootstrap build

build/%/build.ninja: CMakeLists.txt CMakePresets.json | build-deps
	cmake --preset $*

# Both presets' tests and the fuzz replay (scripts/run_tests), each preset's tests running beside
# the next build; test-dev, test-asan and test-fuzz run one part alone.
test: deps build/dev/build.ninja build/asan/build.ninja build/fuzz/build.ninja
	JOBS=$(JOBS) scripts/run_tests

test-dev: build/dev/build.ninja
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

test-asan: build/asan/build.ninja
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# libFuzzer targets (fuzz/run): `make test` replays each one's committed corpus (the same inputs
# every run); `make fuzz` explores for FUZZ_SECONDS each. Any crash, leak or timeout fails the step.
FUZZ_SECONDS ?= 180
test-fuzz: build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run --replay

fuzz: deps build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run --seconds $(FUZZ_SECONDS)

release: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

run: build-deps release
	exec build/release/speech-proxy

# The Debian package (scripts/make_deb): build/deb/speech-proxy_<version>_<arch>.deb, checked by
# lintian. Installs debhelper and the build dependencies when missing. ARCH=<Debian architecture>
# (arm64, armhf, ...) cross-builds it with Debian's multiarch toolchain; scripts/cross_setup adds
# the architecture and installs the cross compilers and ARCH's build dependencies when missing.
# Unset, or this machine's own architecture, builds natively.
deb:
	@scripts/bootstrap deb
	@$(if $(ARCH),scripts/cross_setup $(ARCH) deb)
	JOBS=$(JOBS) scripts/make_deb $(ARCH)

# The dev preset's tests built for ARCH (default arm64) with Debian's multiarch toolchain and run
# under qemu-user (scripts/cross_test, preset cross-<ARCH> in build/cross-<ARCH>): every test but
# the browser page's, the programs they start run through the same emulator. scripts/cross_setup
# installs the cross compilers, ARCH's libraries and qemu-user when missing; nothing is registered
# with the kernel's binfmt_misc. Needs root for the tests' network namespaces, like `make test`.
.PHONY: test-cross
test-cross: ARCH ?= arm64
test-cross:
	@scripts/cross_setup $(ARCH) test
	JOBS=$(JOBS) scripts/cross_test $(ARCH)

# `make test` then `make deb` of the last commit on another Debian release (scripts/test_release):
# a clean clone inside a root of that release made by debootstrap in build/debian13 (debian12),
# kept for later runs; the packages are copied to build/deb/debian13 (debian12). Needs root.
RELEASE_SUDO = $(if $(filter 0,$(shell id -u)),,sudo)
.PHONY: test-debian12 test-debian13
test-debian12 test-debian13:
	$(RELEASE_SUDO) scripts/test_release $(@:test-%=%)

# The same files as the package, for a box without packages: the binary in $(PREFIX)/sbin, the
# units, the settings file in $(PREFIX)/etc/default (/etc/default for PREFIX=/usr), the manual.
PREFIX ?= /usr/local
DESTDIR ?=
install:
	@scripts/bootstrap deb
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset release -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/release

# The relay benchmark against nginx (bench/README.md). Needs root for its network namespace;
# installs nginx (nginx-light on Debian 12) only when none is present, and strace (system-call counts) when missing.
BENCH_SUDO = $(if $(filter 0,$(shell id -u)),,sudo)
bench: deps build/bench/build.ninja
	@command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { $(BENCH_SUDO) apt-get update -qq && \
	  $(BENCH_SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	  $$(bash -c '. scripts/release_packages && echo $$nginx_package'); }
	@[ -x /usr/bin/strace ] || { $(BENCH_SUDO) apt-get update -qq && \
	  $(BENCH_SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends strace; }
	@[ -e /usr/lib/nginx/modules/ngx_http_lua_module.so ] && dpkg -s lua-cjson >/dev/null 2>&1 || { \
	  $(BENCH_SUDO) apt-get update -qq && $(BENCH_SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	  --no-install-recommends libnginx-mod-http-lua lua-cjson || echo "bench: no nginx Lua module; its column will say not run"; }
	@command -v go >/dev/null || { $(BENCH_SUDO) apt-get update -qq && $(BENCH_SUDO) env DEBIAN_FRONTEND=noninteractive \
	  apt-get install -y -qq --no-install-recommends golang-go || echo "bench: no Go; its column will say not run"; }
	cmake --build --preset bench --target speech-proxy speech-bench -j $(JOBS)
	@# The Go peer: standard library only, nothing fetched; a failed build leaves its column "not run".
	@rm -f build/bench/go-peer; command -v go >/dev/null && cd bench/peers/go && \
	  env GOCACHE=$(CURDIR)/build/bench/go/cache GOPATH=$(CURDIR)/build/bench/go/path GOTOOLCHAIN=local GOPROXY=off \
	  GO111MODULE=off go build -o $(CURDIR)/build/bench/go-peer main.go || echo "bench: the Go peer did not build"
	$(BENCH_SUDO) build/bench/speech-bench --proxy build/bench/speech-proxy \
	  --nginx "$$(command -v nginx || echo /usr/sbin/nginx)" \
	  --nginx-lua bench/peers/nginx_lua.conf --go-peer build/bench/go-peer

clean:
	rm -rf build

# The long fault soak (tests/soak/soak.cpp): the dev build's binary under minutes of faulty
# traffic in a network namespace of its own, so it needs root. `make test` runs a short one.
SOAK_SECONDS ?= 300
SOAK_BUILD ?= build/dev
SOAK_SUDO = $(if $(filter 0,$(shell id -u)),,sudo)
.PHONY: soak
soak: deps $(SOAK_BUILD)/build.ninja
	cmake --build $(SOAK_BUILD) --target speech-proxy speech-soak -j $(JOBS)
	$(SOAK_SUDO) $(SOAK_BUILD)/tests/soak/speech-soak --seconds $(SOAK_SECONDS)

# The local demo box (demo/box): the page on http://127.0.0.1:8000 (DEMO_PORT) in front of the real
# service, the platform stand-in and two espeak-ng models in a private network namespace. Needs
# root for the namespace (sudo when not root); Ctrl-C stops it.
DEMO_SUDO = $(if $(filter 0,$(shell id -u)),,sudo)
.PHONY: demo
demo: build-deps build/release/build.ninja
	cmake --build --preset release --target demo-box demo-model demo-platform speech-proxy -j $(JOBS)
	exec $(DEMO_SUDO) env $(if $(DEMO_PORT),DEMO_PORT=$(DEMO_PORT)) $(if $(DEMO_STATE),DEMO_STATE=$(DEMO_STATE)) \
	  build/release/demo/box/demo-box
