#!/usr/bin/env python3
"""The fastest inexact store we know of: the projection matrix X pinv(X) of a
pattern file's patterns in float32, through NumPy and whatever BLAS and
LAPACK it loads (OpenBLAS when bench/run.sh could install it). It is not
engram's result and not a target: it shows what exactness costs.

    inexact_anchor.py PATTERN_FILE [--repeat N]

Prints the median seconds of the store alone (the file read and the NumPy
start left out), then the BLAS library and its kernel, as threadpoolctl
reports them when it is installed.
"""
import argparse
import statistics
import sys
import time

import numpy


def read_patterns(name):
    """The columns of X: one float32 vector of +1 and -1 per pattern."""
    with open(name) as text:
        lines = [line.strip() for line in text]
    lines = [line for line in lines if line and not line.startswith("#")]
    width, height = (int(word, 0) for word in lines[0].split()[:2])
    vectors, at = [], 1
    while at + height < len(lines) + 1 and at < len(lines):
        rows = lines[at + 1:at + 1 + height]
        cells = [1.0 if c in "+@*Xx1" else -1.0 for row in rows for c in row[:width]]
        vectors.append(cells)
        at += 1 + height
    return numpy.array(vectors, dtype=numpy.float32).T


def store(x):
    # pinv through the SVD, all in float32
    return x @ numpy.linalg.pinv(x)


def blas_report():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "BLAS unknown (no threadpoolctl)"
    pools = [p for p in threadpool_info() if p.get("user_api") == "blas"]
    return "; ".join(f"{p.get('internal_api')} {p.get('version', '')} {p.get('architecture', '')}"
                     f" {p.get('num_threads')} threads" for p in pools) or "no BLAS pool"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("patternfile")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    x = read_patterns(args.patternfile)
    store(x)  # the first call loads the libraries and starts their threads
    seconds = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        w = store(x)
        seconds.append(time.perf_counter() - start)
    assert w.dtype == numpy.float32 and w.shape == (x.shape[0], x.shape[0])
    print(f"{statistics.median(seconds):.4f}")
    print(blas_report())
    return 0


if __name__ == "__main__":
    sys.exit(main())
