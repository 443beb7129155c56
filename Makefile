# The README's commands, over CMake. Two test builds: build/ (release) and
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer); a third,
# build-tsan/ (ThreadSanitizer), for make tsan, which CI runs after make test.
# The Python module's tests run against the release build.
# Parallel jobs: the processors visible, at most 4 (a machine may show more than it grants).
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
# Debian's python3, which has the Debian packages the module builds against.
DEBIAN_PYTHON ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3)
PYTHON_PACKAGES = cmake python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel \
  python3-numpy python3-pybind11 pybind11-dev python3-pytest
# What the module's tests need besides: mypy checks its type stubs.
PYTHON_TEST_PACKAGES = python3-mypy

.PHONY: all demo check test tsan bench fuzz clean install python teach teach-test teach-static

all: build/engram

# The program and the library (build/libengram.a); the build output is
# shown only when the build fails.
build/engram: FORCE
	@log=$$(mktemp); { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_WERROR=OFF && \
	  cmake --build build -j $(JOBS) --target engram engram_library; } >$$log 2>&1 || \
	  { cat $$log; rm -f $$log; exit 1; }; \
	  rm -f $$log

# The README's worked example, at its seed, in the git-ignored try/ (engram
# writes _weights.hop where it runs).
demo: build/engram
	mkdir -p try && cd try && ENGRAM_SEED=25024 ../build/engram -p ../examples/letters.txt -t E -n 25

# The quick tests of the release build: all but those labelled slow.
check:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_REQUIRE_TESTS=ON -DENGRAM_WERROR=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS) -LE slow

# Every test, in the release build and in the sanitizer build, and the
# Python module's tests against the release build.
test:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_REQUIRE_TESTS=ON -DENGRAM_WERROR=ON >/dev/null
	cmake --build build -j $(JOBS)
	$(MAKE) --no-print-directory python
	tools/install-deps.sh $(PYTHON_TEST_PACKAGES) || \
	  echo "make test: python3-mypy is missing; the stub tests skip" >&2
	cd build && ctest --output-on-failure -j $(JOBS)
	.venv/bin/python -m pytest -q python/tests --engram-build build
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGRAM_SANITIZE=ON -DENGRAM_REQUIRE_TESTS=ON \
	  -DENGRAM_WERROR=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory teach-test

# Every test on a ThreadSanitizer build: a race in the threads that store,
# save, load or recall fails its test, in the unit tests and in whole runs.
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGRAM_THREAD_SANITIZE=ON -DENGRAM_REQUIRE_TESTS=ON \
	  -DENGRAM_WERROR=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DENGRAM_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

# The Python module in .venv (with the system's site packages), built by the
# project's CMake through setup.py, in build-python/ (kept, so that the next
# build redoes only what changed); the Debian packages it needs are
# installed where missing.
python:
	tools/install-deps.sh $(PYTHON_PACKAGES)
	[ -x .venv/bin/python ] || $(DEBIAN_PYTHON) -m venv --system-site-packages .venv
	ENGRAM_BUILD_DIR=$(CURDIR)/build-python ENGRAM_JOBS=$(JOBS) .venv/bin/python -m pip install \
	  --no-build-isolation --no-index --disable-pip-version-check --quiet .

# The teaching page (teach/): its server on 127.0.0.1, on a free port unless
# PORT= is given, over the module (made first where .venv lacks it).
teach:
	@.venv/bin/python -c 'import engram' 2>/dev/null || $(MAKE) --no-print-directory python
	@exec .venv/bin/python teach/server.py --port $(or $(PORT),0)

# The page as a folder that needs no server, build/teach-static/ (open its
# index.html as a file, or put the folder on any web space): the engine built
# to WebAssembly with Debian's emscripten, installed where it is missing.
teach-static:
	teach/wasm/install-deps.sh
	$(MAKE) --no-print-directory -C teach/wasm -j $(JOBS) BUILD=$(CURDIR)/build/teach-wasm
	$(DEBIAN_PYTHON) teach/wasm/assemble.py build/teach-wasm/engram-engine.js build/teach-static

# Its tests: the server over HTTP, then the page in headless Chromium on
# both engines (the server's, and the browser's own from build/teach-static/
# opened as a file), held against the module and the program (build/);
# Chromium and playwright-core are installed where missing. CHROMIUM= names
# another browser.
teach-test: teach-static
	@.venv/bin/python -c 'import engram' 2>/dev/null || $(MAKE) --no-print-directory python
	[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_REQUIRE_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS) --target engram time_shim
	teach/install-test-deps.sh
	.venv/bin/python -m pytest -q teach/tests
	cd teach && ./node.sh --test tests/

# The README's screenshot of the page, made by the browser tests.
docs/teach.png: FORCE
	cd teach && TEACH_SCREENSHOT=$(CURDIR)/docs/teach.png ./node.sh --test --test-name-pattern='wide window shows the grids whole \[server\]' tests/

# Every fuzz target for a minute, side by side, on the sanitizer build with AFL++.
fuzz:
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

install: build/engram
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-python python/build python/engram.egg-info

FORCE:
