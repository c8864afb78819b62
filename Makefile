# `make test` and `make demo` set everything up on a fresh machine.
SHELL := /bin/bash
PYTHON ?= $(shell tools/find-python)
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev
CMAKE_ARGS ?=
export PELLIX_TESTMODS := $(abspath $(BUILD))/testmods

.PHONY: all setup build native-test py-test typecheck lint test test-asan fuzz wheel wheel-check demo bench bench-tls bench-h2 bench-idle bench-kernel bench-setup clean

all: build

$(VENV)/.ready: requirements-dev.txt tools/setup-system
	@test -n "$(PYTHON)" || { echo "no CPython 3.14 or 3.13 found (set PYTHON=...)"; exit 1; }
	tools/setup-system
	"$(PYTHON)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

# The project's own .venv gets the package from src/ and the pellix-edge
# command (tools/dev-install); a venv named with VENV= is left as it is.
ifeq ($(abspath $(VENV)),$(abspath .venv))
setup: $(VENV)/bin/pellix-edge
endif
setup: $(VENV)/.ready

$(VENV)/bin/pellix-edge: $(VENV)/.ready tools/dev-install
	tools/dev-install $(VENV)

build: setup
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_WERROR=ON $(CMAKE_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)

native-test: build
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure

# pytest in parallel workers (pytest-xdist), one per core up to 8; on two
# cores or fewer it runs in this process (workers would only add start-up).
# PYTEST_WORKERS=0 runs it serially anywhere.
PYTEST_WORKERS ?= $(shell n=$$(nproc); if [ $$n -le 2 ]; then echo 0; elif [ $$n -gt 8 ]; then echo 8; else echo $$n; fi)
PYTEST_XDIST = -n $(PYTEST_WORKERS)

py-test: build
	PYTHONPATH=src $(PY) -m pytest $(PYTEST_XDIST) $(PYTEST_ARGS)

# The host package against its own annotations and the modules' .pyi stubs
# (no build needed).
typecheck: setup
	$(VENV)/bin/mypy --strict src/pellix

# ruff (lint and format) over the Python, clang-format over the C++ (no
# build needed); `ruff format .` and `clang-format-14 -i` apply the format.
CPP_SOURCES = $(shell find native tests/native tests/reactor fuzz -name '*.cpp' -o -name '*.h')
lint: setup
	tools/setup-system clang-format-14
	$(VENV)/bin/ruff check --quiet .
	$(VENV)/bin/ruff format --check --quiet .
	@echo "clang-format-14 --dry-run --Werror (the C++ of native/, tests/native/, tests/reactor/, fuzz/)"
	@clang-format-14 --dry-run --Werror $(CPP_SOURCES)

test: typecheck lint native-test py-test

# The extension with AddressSanitizer and UndefinedBehaviorSanitizer, in its
# own build dir and package copy; then the native tests and the whole pytest
# suite against it (tools/test-asan says how).
ASAN_BUILD ?= build/asan
test-asan: setup
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_SANITIZE=ON \
	  -DPELLIX_MODULE_DIR=$(abspath $(ASAN_BUILD))/site/pellix/_native $(CMAKE_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_BUILD)
	tools/test-asan $(ASAN_BUILD) $(PY) $(PYTEST_XDIST) $(PYTEST_ARGS)

# libFuzzer drivers of the Python-free core (clang, ASan+UBSan), each run for
# FUZZ_SECONDS; fuzz/README.md has the details.
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: setup
	tools/setup-system clang-14 libclang-rt-14-dev
	$(VENV)/bin/cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPELLIX_FUZZ=ON -DPELLIX_WERROR=ON >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_BUILD)
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

wheel: setup
	rm -rf build/dist
	$(PY) -m pip wheel --no-build-isolation --no-deps -q -w build/dist .

# The wheel installs into a fresh venv and its module and console script work,
# with the service files it carries as package data.
wheel-check: wheel
	rm -rf build/wheel-venv
	"$(PYTHON)" -m venv build/wheel-venv
	build/wheel-venv/bin/pip install -q --no-deps build/dist/*.whl
	cd build && wheel-venv/bin/python -c "from pellix._native import _edge, _reactor; \
	  print('wheel ok:', _edge.UpstreamTable([b'o:80'], b'1.1 p', b'http').stats(), \
	        _reactor.SocketTransport.__name__)"
	build/wheel-venv/bin/pellix-edge --version
	build/wheel-venv/bin/pellix-edge --print-unit | grep -qx 'Type=notify'
	build/wheel-venv/bin/pellix-edge --print-logrotate | grep -q '^/var/log/pellix-edge/\*.log {'
	build/wheel-venv/bin/pellix-edge --print-man | grep -q '^\.TH PELLIX'
	$(PY) -c "import glob, zipfile; names = zipfile.ZipFile(glob.glob('build/dist/*.whl')[0]).namelist(); \
	  assert {'pellix/edge/service/pellix-edge.service', 'pellix/edge/service/pellix-edge.logrotate'} <= set(names)"

# The demo origin and pellix-edge in front of it, until Ctrl-C.
demo: build
	PYTHONPATH=src $(PY) -m pellix.edge --demo $(DEMO_ARGS)

# Benchmarks: loopback only, every process started and stopped by the harness.
# BENCH_ARGS passes options to bench/run.py (e.g. --quick, --proxies nginx,haproxy).
$(VENV)/.bench-ready: $(VENV)/.ready bench/requirements.txt
	tools/setup-system nginx-light haproxy wrk util-linux nghttp2-client strace
	$(PY) -m pip install -q -r bench/requirements.txt
	touch $@

bench-setup: $(VENV)/.bench-ready

bench: build bench-setup
	$(PY) bench/run.py $(BENCH_ARGS)

# HTTPS through each proxy beside nginx (and HAProxy when installed): keep-alive,
# full and resumed handshakes (bench/tls_native.py; BENCH_TLS_ARGS passes options).
bench-tls: build bench-setup
	PYTHONPATH=src $(PY) bench/tls_native.py $(BENCH_TLS_ARGS)

# HTTP/2 to the clients (TLS with ALPN h2, and cleartext h2c) through each proxy beside
# nginx and HAProxy, h2load as the client (bench/h2_load.py; BENCH_H2_ARGS passes options,
# e.g. --quick).
bench-h2: build bench-setup
	PYTHONPATH=src $(PY) bench/h2_load.py $(BENCH_H2_ARGS)

bench-idle: build bench-setup
	$(PY) bench/idle_memory.py $(BENCH_IDLE_ARGS)

# CPU per connection and per MiB, memory per connection, a burst of 10,000 requests and
# system calls per connection, beside nginx and HAProxy (bench/kernel_cost.py; about 7
# minutes, 10 with a baseline, --quick 1). BENCH_KERNEL_ARGS passes options, e.g.
# "--only churn,burst", "--baseline main=/tmp/base/src".
bench-kernel: build bench-setup
	$(PY) bench/kernel_cost.py $(BENCH_KERNEL_ARGS)

clean:
	rm -rf build src/pellix/_native/*.so
