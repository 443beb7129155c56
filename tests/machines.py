#!/usr/bin/env python3
"""The program built for another machine against the native one, run side by
side: the same stdout, stderr, exit status and files, byte for byte.

    tests/machines.py --binary build-aarch64/engram --reference build-aarch64/engram_reference \\
        --shim build-aarch64/libtime_shim.so --emulator "qemu-aarch64 -L /usr/aarch64-linux-gnu" \\
        --native build-test/engram --native-reference build-test/engram_reference \\
        --native-shim build-test/libtime_shim.so [--runs N] [--seed S]

First every golden case's input (tests/cases), each file the case leaves
compared as well; then random runs, by turns those of kernel_builds.py
(nearly dependent pictures, both rules, every option, sizes up to 3,136
units, 1 to 7 threads: storing, saving, reloading, recall) and those of
differential.py (odd text in pattern and seed files, hand-written weight
files in every decimal form). Every other run of kernel_builds.py's kind
compares the builds of the defining loops alone (--reference), which round
through the extended type at every step where the fast kernels seldom do.
The emulated programs run under --emulator (qemu-user) with their own time
shim and the run's thread count, the native ones with the default count;
without --emulator the other programs are native too (a build forced to the
software extended type against one on the x87's).
"""
import argparse
import glob
import os
import random
import sys
import tempfile

import differential  # noqa: E402
import golden  # noqa: E402
import harness  # noqa: E402
import kernel_builds  # noqa: E402

NAMES = ("emulated", "native")
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def files_in(directory):
    """Every file and link under directory: relative name -> bytes or link target."""
    found = {}
    for folder, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[relative] = "link " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    found[relative] = f.read()
    return found


def run_case(case, binary, shim, emulator):
    with tempfile.TemporaryDirectory(prefix="engram-machines-") as directory:
        golden.lay_out_inputs(case, directory)
        result = golden.run_engram(binary, shim, directory, [case.argv0] + case.words, case.time, case.env,
                                   emulator)
        return result.stdout, result.stderr, result.returncode, files_in(directory)


def compare_case(args, label, case):
    emulated = run_case(case, args.binary, args.shim, args.emulator)
    native = run_case(case, args.native, args.native_shim, ())
    if emulated == native:
        return None
    lines = [label]
    for what, a, b in zip(("stdout", "stderr", "status", "files"), emulated, native):
        if a != b:
            lines.append(f"  {what} emulated: {a!r}"[:2000])
            lines.append(f"  {what} native:   {b!r}"[:2000])
    return "\n".join(lines)


def both_machines(args, files, words, time, threads, defining=False):
    """The run on the emulated and on the native program (with defining, on
    the builds of the defining loops)."""
    emulated, native = (args.reference, args.native_reference) if defining else (args.binary, args.native)
    return [harness.run_on_files(emulated, args.shim, files, words, time, {"ENGRAM_THREADS": str(threads)},
                                 args.emulator),
            harness.run_on_files(native, args.native_shim, files, words, time)]


def both_defining(args, files, words, time, threads):
    return both_machines(args, files, words, time, threads, defining=True)


def machines_compare(args, files, words, time):
    """differential.py's judge, with the native program in the model's place."""
    threads = 1 + time % 3
    emulated, native = both_machines(args, files, words, time, threads)
    if emulated == native:
        return None, emulated
    lines = [f"words {words}, time {time}, ENGRAM_THREADS {threads}"]
    lines += [f"  file {name}: {content[:400]!r}" for name, content in files.items()]
    for what, a, b in zip(("stdout", "stderr", "status", "_weights.hop"), emulated, native):
        if a != b:
            lines.append(f"  {what} emulated: {a!r}"[:2000])
            lines.append(f"  {what} native:   {b!r}"[:2000])
    return "\n".join(lines), emulated


def one_run(rng, args, index):
    if index % 2 == 0:
        run_both = both_defining if index % 4 == 2 else both_machines
        return kernel_builds.one_run(rng, args, index // 2, run_both, NAMES, largest=False)
    return differential.one_case(rng, args, index, machines_compare)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the program of the other machine")
    parser.add_argument("--reference", required=True, help="its build of the defining loops alone")
    parser.add_argument("--shim", required=True, help="their time shim")
    parser.add_argument("--emulator", default="",
                        help="the qemu-user command that runs them; none for a native build (the "
                             "software extended type forced)")
    parser.add_argument("--native", required=True, help="the program of this machine")
    parser.add_argument("--native-reference", required=True, help="its build of the defining loops alone")
    parser.add_argument("--native-shim", required=True, help="their time shim")
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--seed", type=int, default=20261225)
    args = parser.parse_args()
    for name in ("binary", "reference", "shim", "native", "native_reference", "native_shim"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    args.emulator = golden.emulator_words(args.emulator)

    passed = failed = 0
    for path in sorted(glob.glob(os.path.join(CHECKOUT, "tests", "cases", "*.case"))):
        stem = os.path.splitext(os.path.basename(path))[0]
        for case in golden.parse_cases(path):
            problem = compare_case(args, f"{stem}: {case.name}", case)
            if problem:
                print(f"FAIL case {problem}\n")
            passed, failed = passed + (not problem), failed + bool(problem)
    rng = random.Random(args.seed)
    for index in range(args.runs):
        problem = one_run(rng, args, index)
        if problem:
            print(f"FAIL run {index}: {problem}\n")
        passed, failed = passed + (not problem), failed + bool(problem)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
