#!/usr/bin/env python3
"""Storing alone against the inexact anchor: the store of a pattern file's
patterns by projection recording, timed inside the process (store_alone,
the file read left out, as the anchor leaves its own out), beside the
float32 X pinv(X) of the same patterns through OpenBLAS
(bench/inexact_anchor.py), both at the same thread count, alternating, the
medians of five runs each. Every matrix's bits are held against those of
the defining loops (store_alone_reference, kept under BUILD_DIR's
bench-reference-cache/ by the digest of that binary).

    bench/store_alone.py --build BUILD_DIR [--openblas DIR] [--threads 8] [--turns 5]

Prints one line a workload: the anchor's seconds, engram's, their ratio
(the store over the anchor) and whether the bits are the defining loops'.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

import whole_runs

# (width, height, patterns): the networks of issue 28's table
WORKLOADS = [(32, 32, 64), (64, 64, 256), (64, 64, 1024), (100, 100, 500), (127, 129, 64)]


def store_alone(binary, directory, threads):
    """(seconds, digest) of one store after a warm-up, or raises."""
    done = subprocess.run([binary, "p.txt", str(threads), "1"], cwd=directory, capture_output=True,
                          text=True, check=True)
    seconds, digest = done.stdout.split()
    return float(seconds), digest


def reference_digest(build, directory, name, cache):
    """The defining loops' digest of the patterns in directory, on every CPU."""
    binary = os.path.join(build, "bench", "store_alone_reference")
    key = os.path.join(cache, f"store-{whole_runs.digest(binary)}-{name}.digest")
    if os.path.exists(key):
        return open(key).read().strip()
    digest = store_alone(binary, directory, whole_runs.usable_cpus())[1]
    os.makedirs(cache, exist_ok=True)
    with open(key, "w") as f:
        f.write(digest + "\n")
    return digest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--openblas", help="directory of OpenBLAS's libblas.so.3, for the anchor")
    parser.add_argument("--threads", type=int, default=min(8, whole_runs.usable_cpus()))
    parser.add_argument("--turns", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    fast = os.path.join(build, "bench", "store_alone")
    cache = os.path.join(build, "bench-reference-cache")
    print(f"storing alone, projection recording, {args.threads} threads, median wall seconds of "
          f"{args.turns} runs each, the anchor and engram in turns; ratio: engram over the anchor")
    print(f"{'network / patterns':22} {'anchor':>9} {'engram':>9} {'ratio':>7}  same bits")
    failures, blas = 0, None
    for width, height, count in WORKLOADS:
        name = f"{width}x{height}-{count}"
        w = whole_runs.Workload(name, width, height, count, [], None, 1)
        with tempfile.TemporaryDirectory(prefix="engram-store-") as directory:
            whole_runs.generate(w, directory)
            expected = reference_digest(build, directory, name, cache)
            anchor, ours, same = [], [], True
            for _ in range(args.turns):
                took, blas_text = whole_runs.anchor_seconds(directory, args.openblas, args.threads, repeat=1)
                if took is not None:
                    anchor.append(took)
                    blas = blas_text
                seconds, digest = store_alone(fast, directory, args.threads)
                ours.append(seconds)
                same = same and digest == expected
        a = statistics.median(anchor) if anchor else None
        e = statistics.median(ours)
        label = f"{width} x {height} / {count:,}"
        print(f"{label:22} " + (f"{a:9.4f}" if a else f"{'':>9}") + f" {e:9.4f} " +
              (f"{e / a:7.2f}" if a else f"{'':>7}") + f"  {'yes' if same else 'NO'}", flush=True)
        failures += not same
    if blas:
        print(f"anchor BLAS: {blas}")
    if failures:
        print(f"{failures} workloads gave other bits than the defining loops")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
