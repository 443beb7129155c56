#!/usr/bin/env python3
"""The library as another program gets it: the build installed under a
temporary prefix holds the header, the static library, the CMake package and
the pkg-config file; a small program (tests/consumer/) built against that
install, once with find_package(engram) and once with pkg-config, stores the
pictures of examples/letters.txt and writes the program's storing report and
the program's weight file, byte for byte.

    tests/install_test.py --build build --binary build/engram [--emulator COMMAND]

--flags gives the compiler and linker flags that the build's objects need
(the sanitizers of a sanitizer build). Where pkg-config is missing, that half
reports a skip.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
LETTERS = HERE.parent / "examples" / "letters.txt"


def run(words, **how):
    done = subprocess.run([str(w) for w in words], capture_output=True, **how)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, words))}: status {done.returncode}\n"
                             f"{done.stdout.decode(errors='replace')[-3000:]}\n"
                             f"{done.stderr.decode(errors='replace')[-3000:]}")
    return done


def expect_the_programs_bytes(consumer, expected_report, expected_weights, scratch, how):
    """consumer: the words that run the consumer program."""
    weights = scratch / f"{how}.hop"
    out = run(consumer + [LETTERS, weights]).stdout
    version = out[len(expected_report):]
    if not out.startswith(expected_report) or not re.fullmatch(rb"engram [0-9.]+\n", version):
        raise AssertionError(f"{how}: the storing report differs: {out[:300]!r}")
    if weights.read_bytes() != expected_weights:
        raise AssertionError(f"{how}: the weight file differs from the program's")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory to install")
    parser.add_argument("--binary", required=True, help="the engram program of that build")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cxx", default=os.environ.get("CXX", "c++"))
    parser.add_argument("--flags", default="", help="compiler and linker flags for the consumer")
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs programs of another machine")
    args = parser.parse_args()
    runner = shlex.split(args.emulator or "")  # before the program and the consumer
    with tempfile.TemporaryDirectory(prefix="engram-install-") as folder:
        scratch = Path(folder)
        prefix = scratch / "prefix"
        run([args.cmake, "--install", args.build, "--prefix", prefix])
        libdir = next(p.parent for p in prefix.rglob("libengram.a"))
        for needed in (prefix / "include" / "engram" / "engram.h", libdir / "cmake" / "engram" /
                       "engram-config.cmake", libdir / "pkgconfig" / "engram.pc"):
            if not needed.is_file():
                raise AssertionError(f"the install lacks {needed.relative_to(prefix)}")

        program = scratch / "program"
        program.mkdir()
        shutil.copy(LETTERS, program / "letters.txt")
        out = run(runner + [Path(args.binary).resolve(), "-p", "letters.txt", "-t", "E"], cwd=program,
                  env={"ENGRAM_SEED": "1", "PATH": os.environ.get("PATH", "")}).stdout
        report = out[:out.index(b'\nWeights saved in file "_weights.hop"\n')]
        weights = (program / "_weights.hop").read_bytes()

        flags = [f"-DCMAKE_CXX_FLAGS={args.flags}", f"-DCMAKE_EXE_LINKER_FLAGS={args.flags}"]
        run([args.cmake, "-S", HERE / "consumer", "-B", scratch / "cmake", f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DCMAKE_CXX_COMPILER={args.cxx}"] + flags)
        run([args.cmake, "--build", scratch / "cmake"])
        expect_the_programs_bytes(runner + [scratch / "cmake" / "consumer"], report, weights, scratch,
                                  "find_package")
        print("PASS find_package(engram)")

        if not shutil.which("pkg-config"):
            print("SKIP pkg-config: not installed (Debian: pkg-config)")
            return 0
        environment = dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
        found = run(["pkg-config", "--cflags", "--libs", "engram"], env=environment).stdout.decode().split()
        binary = scratch / "consumer-pkg-config"
        run([args.cxx, "-std=c++17", *args.flags.split(), HERE / "consumer" / "consumer.cpp", "-o", binary,
             *found])
        expect_the_programs_bytes(runner + [binary], report, weights, scratch, "pkg-config")
        print("PASS pkg-config engram")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as problem:
        print(f"FAIL {problem}")
        sys.exit(1)
