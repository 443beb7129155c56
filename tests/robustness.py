#!/usr/bin/env python3
"""Robustness test: the real binary on mutated and random input files must
end either with status 0 or with one fatal message and status 1, never with
a crash, a sanitizer report, a hang or text on standard error in any other
form. Run it against the sanitizer build to catch reads and writes out of
bounds.

    tests/robustness.py --binary build-asan/engram --shim build-asan/tests/libtime_shim.so [--runs N] [--seed S]
"""
import re
import subprocess
import sys

import harness

FATAL = re.compile(rb"\A\nError [^\n]*: [^\n]*\n\n\Z", re.S)

PATTERNS = b"""# two letters
3 2
L
+--
+++
T 1
+++
-+-
"""
WEIGHTS = b"6 3 2 0\r\n" + b"".join(b"%f\r\n" % (((i * 7) % 5 - 2) / 3 if i not in (0, 6, 11, 15, 18, 20)
                                                  else 0.0) for i in range(21))
SEED = b"+-+\n-+-\n"
INTERESTING = [b"\x00", b"\x1a", b"\r", b"\n", b"\x0b", b"\x0c", b"\xa0", b"\xff", b"#", b" ",
               b"\t", b"-", b"+", b"0", b"1", b"x", b"0x", b"07", b"99999", b"-32769", b"65536",
               b"1e39", b"-1e-45", b"nan", b"inf", b"16383", b"16384", b"9" * 30, b"\n" * 3]


def mutate(rng, data):
    if rng.random() < 0.4:
        return data
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        choice = rng.random()
        position = rng.randint(0, len(data))
        if choice < 0.3 and data:
            del data[min(position, len(data) - 1)]
        elif choice < 0.6:
            data[position:position] = rng.choice(INTERESTING)
        elif choice < 0.75 and data:
            data[min(position, len(data) - 1)] = rng.randrange(256)
        elif choice < 0.85:
            del data[position:]
        else:
            data[position:position] = b"x" * rng.choice([2046, 2047, 2048, 3000])
    return bytes(data)


def random_words(rng):
    words = []
    if rng.random() < 0.8:
        words += ["-p", "pat"]
    if rng.random() < 0.4:
        words += ["-w", "wts"]
    if rng.random() < 0.4:
        words += ["-s", "seed"]
    if rng.random() < 0.5:
        words += ["-t", rng.choice(["L", "T 1", "missing", ""])]
    if rng.random() < 0.5:
        words += ["-n", str(rng.choice([0, 1, 20, 50, 100, 101]))]
    for flag in ("-c", "-m"):
        if rng.random() < 0.3:
            words.append(flag)
    if rng.random() < 0.05:
        words.append(rng.choice(["-", "/x", "word", "-n", "-p"]))
    return words


def one_run(rng, args, index):
    files = {"pat": mutate(rng, PATTERNS), "wts": mutate(rng, WEIGHTS), "seed": mutate(rng, SEED)}
    words = random_words(rng)
    problem = judge(rng, args, files, words)
    if not problem:
        return None
    return "\n  ".join([problem, f"words {words}"] +
                       [f"file {name}: {content[:300]!r}" for name, content in files.items()])


def judge(rng, args, files, words):
    """None for a clean end or one fatal message; else what went wrong."""
    try:
        _, stderr, status, _ = harness.run_on_files(args.binary, args.shim, files, words,
                                                    rng.randrange(1 << 20), emulator=args.emulator)
    except subprocess.TimeoutExpired:
        return "timed out"
    if status == 0 and stderr == b"":
        return None
    if status == 1 and FATAL.match(stderr):
        return None
    if status == 1 and stderr.startswith(b"\nDiscrete Hopfield Network\n"):
        return None
    return f"status {status}, stderr {stderr[:2000]!r}"


if __name__ == "__main__":
    sys.exit(harness.random_runs(__doc__.split("\n")[0], one_run, runs=400, seed=4711))
