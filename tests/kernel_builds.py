#!/usr/bin/env python3
"""Whole runs of the fast build against the build that runs the defining loops
alone: random pattern files (nearly dependent ones among them), every option,
storing, saving, reloading and recall; stdout, stderr, exit status and the
weight file must be the same byte for byte.

    tests/kernel_builds.py --binary build-test/engram --reference build-test/engram_reference \
        --shim build-test/libtime_shim.so [--runs N] [--seed S]

The fast build runs with ENGRAM_THREADS set to 1, 2, 3 or 7 in turn; one run in
30 has 3,136 units, at 3 or 7 threads, where the energy is summed on several threads,
and another one in 30 (where largest is kept, and not under an emulator) 4,096 or
4,097, where the rows are computed while the save writes the rows before them, and
the recall is worked out while the save waits for the disk and shown after it. The
defining loops run on one thread, which shows the recall as it goes.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def random_cells(rng, units):
    return [rng.choice((1, -1)) for _ in range(units)]


def nearly_dependent(rng, units, count):
    """Random pictures, copies with a few cells flipped, duplicates, negations
    and cell-wise majorities of three earlier ones."""
    pictures = []
    for _ in range(count):
        kind = rng.random() if pictures else 0.0
        if kind < 0.35:
            cells = random_cells(rng, units)
        elif kind < 0.55:
            cells = list(rng.choice(pictures))
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(units)
                cells[i] = -cells[i]
        elif kind < 0.7:
            cells = list(rng.choice(pictures))
        elif kind < 0.85:
            cells = [-c for c in rng.choice(pictures)]
        else:
            a, b, c = (rng.choice(pictures) for _ in range(3))
            cells = [1 if x + y + z > 0 else -1 for x, y, z in zip(a, b, c)]
        pictures.append(cells)
    return pictures


def pattern_file(width, height, pictures):
    lines = [f"{width} {height}"]
    for i, cells in enumerate(pictures):
        lines.append(f"p{i}")
        for r in range(height):
            lines.append("".join("+" if c > 0 else "-" for c in cells[r * width:(r + 1) * width]))
    return ("\n".join(lines) + "\n").encode()


def seed_file(rng, width, height):
    cells = random_cells(rng, width * height)
    rows = ["".join("1" if c > 0 else "0" for c in cells[r * width:(r + 1) * width])
            for r in range(height)]
    return ("\n".join(rows) + "\n").encode()


def run_both(args, files, words, time, threads):
    return [harness.run_on_files(args.binary, args.shim, files, words, time, {"ENGRAM_THREADS": str(threads)},
                                 args.emulator),
            harness.run_on_files(args.reference, args.shim, files, words, time, {"ENGRAM_THREADS": "1"},
                                 args.emulator)]


def one_run(rng, args, index, run_both=run_both, names=("fast", "reference"), largest=True):
    """One store-and-recall run and one reload run; returns a problem or None.
    run_both(args, files, words, time, threads) runs the two programs
    compared, which names name in a report; largest leaves the runs of
    4,096 units in."""
    width, height = rng.randint(1, 24), rng.randint(1, 12)
    if rng.random() < 0.15:
        width, height = rng.randint(2, 60), 1
    large = index % 30 == 29  # 3,136 units: the energy's totals worked out on threads
    if large:
        width, height = 56, 56
    # a matrix of 64 MiB: its rows computed beside the save (too slow to emulate)
    if largest and not args.emulator and index % 30 == 14:
        large, width, height = True, 64, 64
    bias = rng.random() < 0.4
    units = width * height + bias
    count = rng.choice([0, 1, 2, 5, 10, 20, 40, rng.randint(1, 60)])
    if large:
        count = min(max(count, 1), 6)
    pictures = nearly_dependent(rng, width * height, count)
    files = {"p.txt": pattern_file(width, height, pictures),
             "s.txt": seed_file(rng, width, height)}
    noise = rng.choice([0, 5, 20, 50, 100, rng.randrange(101)])
    words = ["-p", "p.txt", "-n", str(noise)]
    words += ["-m"] if bias else []
    words += ["-c"] if rng.random() < 0.4 else []
    start = rng.random()
    if count and start < 0.5:
        words += ["-t", f"p{rng.randrange(count)}"]
    elif start < 0.8:
        words += ["-s", "s.txt"]
    time = rng.randrange(1 << 31)
    threads = (1, 2, 3, 7)[index % 4] if not large else (3, 7)[index // 30 % 2]
    fast, plain = run_both(args, files, words, time, threads)
    if fast != plain:
        return describe(words, time, threads, units, fast, plain, names)
    if fast[3] is None:
        return None
    files["_weights.hop"] = fast[3]
    words = ["-w", "_weights.hop", "-n", str(noise)] + (["-p", "p.txt"] if rng.random() < 0.5 else [])
    if "-p" in words and count and rng.random() < 0.7:
        words += ["-t", f"p{rng.randrange(count)}"]
    fast, plain = run_both(args, files, words, time + 1, threads)
    if fast != plain:
        return describe(words, time + 1, threads, units, fast, plain, names)
    return None


def describe(words, time, threads, units, fast, plain, names):
    lines = [f"words {words}, time {time}, ENGRAM_THREADS {threads}, {units} units"]
    width = max(map(len, names)) + 1
    for name, a, b in zip(("stdout", "stderr", "status", "_weights.hop"), fast, plain):
        if a != b:
            lines.append(f"  {name} {names[0] + ':':{width}} {a!r}"[:2000])
            lines.append(f"  {name} {names[1] + ':':{width}} {b!r}"[:2000])
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(harness.random_runs(__doc__.split("\n")[0], one_run, runs=150, seed=20261224,
                                 more_programs=("reference",)))
