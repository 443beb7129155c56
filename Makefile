# The README's commands, over CMake. Two builds: build/ (release) and
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer).
# Parallel jobs: the processors visible, at most 4 (a machine may show more than it grants).
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
PREFIX ?= /usr/local

.PHONY: all demo test bench clean install

all: build/engram

build/engram: FORCE
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

demo: build/engram
	cd examples && ../build/engram -p letters.txt -t E -n 25

test:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGRAM_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DENGRAM_BENCHMARKS=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

install: build/engram
	install -D -m 755 build/engram $(DESTDIR)$(PREFIX)/bin/engram

clean:
	rm -rf build build-asan build-bench

FORCE:
