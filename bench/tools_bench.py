#!/usr/bin/python3
"""The tools on a 100 x 100 network: the heat map of its 520 MB weight file
(the matrix, and one unit's weights on the grid), analyse with the exact
energies, and the strip of a recall report.

    /usr/bin/python3 bench/tools_bench.py --engram build-bench/engram [--runs 3]

Three random patterns (each cell active with probability 1/2, Python's own
generator, seed 1) are stored by engram in a scratch directory, recall runs
from p0 with 10 % noise at ENGRAM_SEED=1, and each tool is timed in wall
seconds (the median of --runs runs). Debian's python3 with numpy,
matplotlib and Pillow (tools/install-deps.sh).
"""

import argparse
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOOLS = Path(__file__).resolve().parent.parent / "tools"
SIZE = 100


def pattern_file(count, seed):
    rng = random.Random(seed)
    lines = [f"{SIZE} {SIZE}"]
    for k in range(count):
        lines.append(f"p{k}")
        lines += ["".join(rng.choice("+-") for _ in range(SIZE)) for _ in range(SIZE)]
    return "\n".join(lines) + "\n"


def timed(command, cwd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engram", required=True, help="the engram binary")
    parser.add_argument("--runs", type=int, default=3, help="runs of each tool; default 3")
    args = parser.parse_args()
    engram = str(Path(args.engram).resolve())
    with tempfile.TemporaryDirectory(prefix="tools-bench-") as directory:
        Path(directory, "p.txt").write_text(pattern_file(3, 1))
        with open(Path(directory, "run.txt"), "wb") as report:
            subprocess.run([engram, "-p", "p.txt", "-t", "p0", "-n", "10"], cwd=directory,
                           check=True, stdout=report, env={"ENGRAM_SEED": "1"})
        size = Path(directory, "_weights.hop").stat().st_size
        py = sys.executable
        rows = [
            ("picture heatmap (the matrix)",
             [py, str(TOOLS / "picture"), "heatmap", "_weights.hop", "-o", "heat.png"]),
            ("picture heatmap --cell 50,50",
             [py, str(TOOLS / "picture"), "heatmap", "_weights.hop", "--cell", "50,50",
              "-o", "cell.png"]),
            ("analyse (exact energies from the file)",
             [py, str(TOOLS / "analyse"), "-p", "p.txt", "run.txt"]),
            ("picture strip", [py, str(TOOLS / "picture"), "strip", "run.txt", "-o", "s.png"]),
        ]
        print(f"100 x 100 cells, 3 patterns, weight file {size / 1e6:.0f} MB; "
              f"median of {args.runs} runs, wall seconds")
        for name, command in rows:
            print(f"  {name:<42} {timed(command, directory, args.runs):6.1f}")


if __name__ == "__main__":
    main()
