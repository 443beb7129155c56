# The README's commands, over CMake. Two test builds: build/ (release) and
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer); a third,
# build-tsan/ (ThreadSanitizer), for make tsan, which CI runs after make test.
# Parallel jobs: the processors visible, at most 4 (a machine may show more than it grants).
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all demo check test tsan bench fuzz clean install

all: build/engram

# The program alone; its build output is shown only when the build fails.
build/engram: FORCE
	@log=$$(mktemp); { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_WERROR=OFF && \
	  cmake --build build -j $(JOBS) --target engram; } >$$log 2>&1 || { cat $$log; rm -f $$log; exit 1; }; \
	  rm -f $$log

demo: build/engram
	cd examples && ../build/engram -p letters.txt -t E -n 25

# The quick tests of the release build: all but those labelled slow.
check:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_REQUIRE_TESTS=ON -DENGRAM_WERROR=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS) -LE slow

# Every test, in the release build and in the sanitizer build.
test:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENGRAM_REQUIRE_TESTS=ON -DENGRAM_WERROR=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGRAM_SANITIZE=ON -DENGRAM_REQUIRE_TESTS=ON \
	  -DENGRAM_WERROR=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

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

# Every fuzz target for a minute, side by side, on the sanitizer build with AFL++.
fuzz:
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

install: build/engram
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

FORCE:
