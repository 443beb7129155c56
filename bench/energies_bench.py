#!/usr/bin/env python3
"""Recall with every step's energy against recall alone, through the module:
pattern files made by ../shared/peers/gen_patterns.py, stored by projection
recording, recalled from p0 with 20 % noise. The forms run in turns, so that
a change in the machine's load falls on all; the medians count.

    .venv/bin/python bench/energies_bench.py [--sizes 64x64:256,127x129:64] [--rounds 7]

Forms: recall (engram.recall), steps (recall_steps, the pictures alone),
energies (recall_steps with energies=True), and, for a few steps, energy()
of each state as the README once showed it, the time given for every step.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import engram

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "peers"))


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="64x64:256,127x129:64", help="WIDTHxHEIGHT:PATTERNS, comma separated")
    parser.add_argument("--noise", type=int, default=20, help="percent noise of the start; default 20")
    parser.add_argument("--rounds", type=int, default=7, help="turns of every form; the medians count")
    parser.add_argument("--threads", type=int, default=0, help="threads of every call; 0 for one per usable CPU")
    parser.add_argument("--peers", default=PEERS, help="the folder of gen_patterns.py")
    parser.add_argument("--require", type=float, default=None,
                        help="fail when energies take more than this many times recall alone")
    args = parser.parse_args()
    print(f"{len(os.sched_getaffinity(0))} CPUs usable, threads={args.threads}, "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    worst = 0.0
    with tempfile.TemporaryDirectory() as folder:
        for size in args.sizes.split(","):
            shape, count = size.split(":")
            width, height = (int(x) for x in shape.lower().split("x"))
            path = os.path.join(folder, f"p{width}x{height}.txt")
            subprocess.run([sys.executable, os.path.join(args.peers, "gen_patterns.py"), "--width", str(width),
                            "--height", str(height), "--count", count, "--seed", "1", "--out", path], check=True)
            pats = engram.read_patterns(path)
            net = engram.store(pats, threads=args.threads)
            rng = engram.Random(7)
            start = engram.initial_state(net, "p0", noise=args.noise, random=rng)
            forms = {
                "recall": lambda: engram.recall(net, start, random=rng.copy(), threads=args.threads).changes,
                "steps": lambda: len(list(engram.recall_steps(net, start, random=rng.copy(),
                                                              threads=args.threads))),
                "energies": lambda: len(list(engram.recall_steps(net, start, random=rng.copy(),
                                                                 threads=args.threads, energies=True))),
            }
            times = {name: [] for name in forms}
            changes = None
            for _ in range(args.rounds):
                for name, work in forms.items():
                    seconds, changes = timed(work)
                    times[name].append(seconds)
            medians = {name: statistics.median(values) for name, values in times.items()}
            # energy() of each state, timed on the first few steps
            few = list(engram.recall_steps(net, start, random=rng.copy(), threads=args.threads))[:20]
            per_state, _ = timed(lambda: [engram.energy(net, s, threads=args.threads) for _, s in few])
            each = per_state / len(few) * changes + medians["steps"]
            ratio = medians["energies"] / medians["recall"]
            worst = max(worst, ratio)
            print(f"{width}x{height}, {count} patterns, {changes} changes: recall {medians['recall']:.4f} s, "
                  f"steps {medians['steps']:.4f} s, steps with energies {medians['energies']:.4f} s "
                  f"({ratio:.2f} x recall, {medians['energies'] / medians['steps']:.2f} x steps; "
                  f"ranges {min(times['recall']):.4f}-{max(times['recall']):.4f} and "
                  f"{min(times['energies']):.4f}-{max(times['energies']):.4f}); "
                  f"energy() of every state about {each:.2f} s ({each / medians['recall']:.0f} x recall)",
                  flush=True)
    print(f"load average after: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if args.require is not None and worst > args.require:
        sys.exit(f"energies_bench: {worst:.2f} x recall alone, above the {args.require:g} x allowed")


if __name__ == "__main__":
    main()
