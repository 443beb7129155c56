# The README's commands, over CMake. Each configuration has a build directory
# of its own, so that going from one command to another rebuilds nothing
# already built (build-NAME/ for another one):
#   build/         the program as make builds it: release, warnings no errors
#   build-test/    release with every test, warnings as errors: make check, make test
#   build-asan/    AddressSanitizer and UndefinedBehaviorSanitizer: make test
#   build-tsan/    ThreadSanitizer: make tsan, which CI runs after make test
#   build-python/  the Python module, built by pip and installed into .venv: make python
#   build-bench/, build-fuzz/: make bench, make fuzz
# The Python module's tests and the teaching page's run against build-test/.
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

PROGRAM_CONFIG = -DCMAKE_BUILD_TYPE=Release -DENGRAM_WERROR=OFF -DBUILD_TESTING=OFF
TEST_CONFIG = -DCMAKE_BUILD_TYPE=Release -DENGRAM_REQUIRE_TESTS=ON -DENGRAM_WERROR=ON
ASAN_CONFIG = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGRAM_SANITIZE=ON -DENGRAM_REQUIRE_TESTS=ON -DENGRAM_WERROR=ON
TSAN_CONFIG = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGRAM_THREAD_SANITIZE=ON -DENGRAM_REQUIRE_TESTS=ON \
  -DENGRAM_WERROR=ON
BENCH_CONFIG = -DCMAKE_BUILD_TYPE=Release -DENGRAM_BENCHMARKS=ON -DBUILD_TESTING=OFF
# 64-bit ARM, cross-built (its tests compare its programs with build-test/'s),
# and the release suite built with clang.
AARCH64_CONFIG = -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DENGRAM_GTEST_SOURCE=/usr/src/googletest \
  -DENGRAM_NATIVE_BUILD=$(CURDIR)/build-test $(TEST_CONFIG)
CLANG ?= clang
CLANG_CONFIG = -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANG)++ $(TEST_CONFIG)
# A build's status is that of CMake, not of the filter its output goes through.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

# $(call configure,DIR,OPTIONS): configures the build directory DIR; CMake's
# report is shown only when it fails.
configure = [ -f $(1)/CMakeCache.txt ] || echo "Configuring $(1)/ with CMake"; \
  log=$$(mktemp); cmake -S . -B $(1) $(2) >$$log 2>&1 || { cat $$log; rm -f $$log; exit 1; }; rm -f $$log
# $(call build,DIR[,TARGETS]): builds the targets (all when none are named),
# one line of progress a file compiled or linked, and nothing when nothing is
# to be done; the compiler's errors and warnings as it gives them.
build = MAKEFLAGS=--no-print-directory cmake --build $(1) -j $(JOBS) $(if $(2),--target $(2)) 2>&1 | \
  sed -u '/\] Built target /d'

.PHONY: all demo check test tsan bench fuzz clean install python teach teach-test teach-static
.PHONY: aarch64 test-aarch64 test-clang

all: build/engram

# The program and the library (build/libengram.a).
build/engram: FORCE
	@$(call configure,build,$(PROGRAM_CONFIG))
	@$(call build,build,engram engram_library)

# The README's worked example, at its seed, in the git-ignored try/ (engram
# writes _weights.hop where it runs).
demo: build/engram
	mkdir -p try && cd try && ENGRAM_SEED=25024 ../build/engram -p ../examples/letters.txt -t E -n 25

# The quick tests of the release build: all but those labelled slow.
check:
	@$(call configure,build-test,$(TEST_CONFIG))
	@$(call build,build-test)
	cd build-test && ctest --output-on-failure -j $(JOBS) -LE slow

# Every test, in the release build and in the sanitizer build, and the
# Python module's tests against the release build; then the release suite
# built with clang and on the emulated ARM build.
test:
	@$(call configure,build-test,$(TEST_CONFIG))
	@$(call build,build-test)
	$(MAKE) --no-print-directory python
	@tools/install-deps.sh --for "the module's stub tests (make test)" $(PYTHON_TEST_PACKAGES) || \
	  echo "make test: python3-mypy is missing; the stub tests skip" >&2
	cd build-test && ctest --output-on-failure -j $(JOBS)
	.venv/bin/python -m pytest -q python/tests --engram-build build-test
	$(DEBIAN_PYTHON) tests/structure.py --compile-commands \
	  $$(ls build-python/temp.*/cmake/compile_commands.json build-python/compile_commands.json 2>/dev/null | head -1)
	@$(call configure,build-asan,$(ASAN_CONFIG))
	@$(call build,build-asan)
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory teach-test
	$(MAKE) --no-print-directory test-clang
	$(MAKE) --no-print-directory test-aarch64

# Every test on a ThreadSanitizer build: a race in the threads that store,
# save, load or recall fails its test, in the unit tests and in whole runs.
tsan:
	@$(call configure,build-tsan,$(TSAN_CONFIG))
	@$(call build,build-tsan)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

bench:
	@$(call configure,build-bench,$(BENCH_CONFIG))
	@$(call build,build-bench)
	bench/run.sh build-bench

# The Python module in .venv (with the system's site packages): the Debian
# packages it needs are installed where missing, and pip builds the package
# (setup.py, through the project's CMake) in build-python/, kept so that the
# next build redoes only what changed, one line of progress a file; the
# whole log is shown when the build fails.
python:
	@tools/install-deps.sh --for "the Python module (make python)" $(PYTHON_PACKAGES)
	@[ -x .venv/bin/python ] || { echo "Making the virtual environment .venv"; \
	  $(DEBIAN_PYTHON) -m venv --system-site-packages .venv; }
	@echo "Building the module engram in build-python/ and installing it into .venv with pip"
	@log=$$(mktemp); ENGRAM_BUILD_DIR=$(CURDIR)/build-python ENGRAM_JOBS=$(JOBS) .venv/bin/python -m pip \
	  install --no-build-isolation --no-index --disable-pip-version-check -v . 2>&1 | tee $$log | \
	  sed -un 's/^ *\(\[ *[0-9]*%\] \(Building\|Linking\) .*\)/\1/p' || { cat $$log; rm -f $$log; exit 1; }; \
	  rm -f $$log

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
# opened as a file), held against the module and the program (build-test/);
# Chromium and playwright-core are installed where missing. CHROMIUM= names
# another browser.
teach-test: teach-static
	@.venv/bin/python -c 'import engram' 2>/dev/null || $(MAKE) --no-print-directory python
	@$(call configure,build-test,$(TEST_CONFIG))
	@$(call build,build-test,engram time_shim)
	teach/install-test-deps.sh
	.venv/bin/python -m pytest -q teach/tests
	cd teach && ./node.sh --test tests/

# The README's screenshot of the page, made by the browser tests.
docs/teach.png: FORCE
	cd teach && TEACH_SCREENSHOT=$(CURDIR)/docs/teach.png ./node.sh --test \
	  --test-name-pattern='wide window shows the grids whole \[server\]' tests/

# 64-bit ARM, cross-built with Debian's g++-aarch64-linux-gnu into
# build-aarch64/ (the program, the library, the test programs; GoogleTest
# built there from Debian's sources), its tests run through qemu-user. The
# packages are installed where missing.
AARCH64_PACKAGES = g++-aarch64-linux-gnu qemu-user googletest
aarch64:
	@tools/install-deps.sh --for "the ARM build (make aarch64)" $(AARCH64_PACKAGES)
	@$(call configure,build-aarch64,$(AARCH64_CONFIG))
	@$(call build,build-aarch64)

# The release suite on the emulated ARM build, less the tests qemu-user
# cannot run as the machine would (label not_emulated, see the README), and
# its bytes against the x86-64 programs of build-test/ (the test "machines").
test-aarch64: aarch64
	@$(call configure,build-test,$(TEST_CONFIG))
	@$(call build,build-test,engram engram_reference time_shim)
	cd build-aarch64 && ctest --output-on-failure -j $(JOBS) -LE not_emulated

# The release suite built with Debian's clang on this machine, in build-clang/.
test-clang:
	@tools/install-deps.sh --for "the clang build (make test-clang)" clang
	@$(call configure,build-clang,$(CLANG_CONFIG))
	@$(call build,build-clang)
	cd build-clang && ctest --output-on-failure -j $(JOBS)

# Every fuzz target for a minute, side by side, on the sanitizer build with AFL++.
fuzz:
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

install: build/engram
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-test build-asan build-tsan build-bench build-fuzz build-python python/build \
	  python/engram.egg-info
	rm -rf build-aarch64 build-clang

FORCE:
