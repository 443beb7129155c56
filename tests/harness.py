"""What the random-run harnesses share (differential.py, robustness.py,
kernel_builds.py): one run of the program on a set of files in a fresh
directory, and the loop of random runs with its command line and report.
"""
import argparse
import os
import random
import tempfile

import golden

WEIGHT_FILE = "_weights.hop"


def run_on_files(binary, shim, files, words, time, extra_env=None, emulator=()):
    """Runs the program with words on files (name -> bytes) in a fresh
    temporary directory, the clock pinned at time (under emulator, when
    given: see golden.program_command); returns (stdout, stderr, status, the
    weight file's bytes or None when there is none)."""
    with tempfile.TemporaryDirectory(prefix="engram-run-") as directory:
        for name, content in files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(content)
        result = golden.run_engram(binary, shim, directory, ["engram"] + words, time, extra_env, emulator)
        weights = None
        written = os.path.join(directory, WEIGHT_FILE)
        if os.path.exists(written):
            with open(written, "rb") as f:
                weights = f.read()
    return result.stdout, result.stderr, result.returncode, weights


def random_runs(description, one_run, runs, seed, more_programs=()):
    """The main function of a harness: reads --binary, --shim, --runs,
    --seed and --emulator (the qemu-user command that runs the programs, when
    they are of another machine: args.emulator, a list of words) and one
    option for each name in more_programs, then calls
    one_run(rng, args, index) runs times with one random source; each run
    returns None or the text of its problem. Prints every problem and a
    summary; returns the exit status."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--binary", required=True)
    for name in more_programs:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--runs", type=int, default=runs)
    parser.add_argument("--seed", type=int, default=seed)
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs a program of another machine")
    args = parser.parse_args()
    args.emulator = golden.emulator_words(args.emulator)
    for name in ("binary", "shim") + tuple(more_programs):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    rng = random.Random(args.seed)
    failures = 0
    for index in range(args.runs):
        problem = one_run(rng, args, index)
        if problem:
            failures += 1
            print(f"FAIL run {index}: {problem}\n")
    print(f"{args.runs - failures} passed, {failures} failed")
    return 1 if failures else 0
