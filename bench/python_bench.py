#!/usr/bin/env python3
"""The engram module against the NumPy peer, from Python, in one run: store
and recall of random pictures (64 x 64, 256 pictures by default), the same
pictures and the same noisy start for both, the best of a few repeats.

    .venv/bin/python bench/python_bench.py [--size 64x64] [--patterns 256] [--repeat 3]

The peer (../shared/peers/numpy_peer.py beside the checkout) is imported and
its store_projection and recall are called on arrays; the module's store and
recall likewise (read_patterns, the file reading, is left out of both).
"""

import argparse
import importlib.util
import io
import os
import sys
import time

import numpy

import engram

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "peers"))


def load_peer(folder):
    peer_source = importlib.util.spec_from_file_location("numpy_peer", os.path.join(folder, "numpy_peer.py"))
    peer = importlib.util.module_from_spec(peer_source)
    peer_source.loader.exec_module(peer)
    return peer


def best(repeat, work):
    """The shortest wall time of repeat runs of work(), and its last result."""
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", default="64x64", help="WIDTHxHEIGHT; default 64x64")
    parser.add_argument("--patterns", type=int, default=256, help="pictures stored; default 256")
    parser.add_argument("--noise", type=int, default=10, help="percent noise of the start; default 10")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best counts")
    parser.add_argument("--peers", default=PEERS, help="the folder of numpy_peer.py")
    parser.add_argument("--require", type=float, default=None,
                        help="fail unless the module is at least this many times faster")
    args = parser.parse_args()
    width, height = (int(x) for x in args.size.lower().split("x"))
    peer = load_peer(args.peers)
    cells = numpy.random.default_rng(1).choice(numpy.array((-1, 1), numpy.int8),
                                               size=(args.patterns, height, width))
    labels = [f"p{i}" for i in range(args.patterns)]
    floats = cells.reshape(args.patterns, -1).astype(numpy.float32)

    def module_run(threads):
        net = engram.store(cells, threads=threads)
        rng = engram.Random(7)
        start = engram.initial_state(net, cells[0], noise=args.noise, random=rng)
        return engram.recall(net, start, random=rng, threads=threads).changes

    def peer_run():
        weights = peer.store_projection(floats, labels, io.StringIO())
        return peer.recall(weights, floats[0], args.noise, numpy.random.default_rng(7))[3]

    cpus = len(os.sched_getaffinity(0))
    print(f"store + recall, {width} x {height}, {args.patterns} pictures, {args.noise} % noise, "
          f"{cpus} CPUs usable")
    peer_time, peer_changes = best(args.repeat, peer_run)
    print(f"  NumPy peer            {peer_time:8.3f} s   ({peer_changes} changes)")
    ratios = {}
    for threads, name in ((1, "1 thread"), (0, f"all ({cpus}) threads")):
        seconds, changes = best(args.repeat, lambda: module_run(threads))
        ratios[threads] = peer_time / seconds
        print(f"  engram, {name:<13} {seconds:8.3f} s   ({changes} changes)  "
              f"{ratios[threads]:6.1f} x the peer's speed")
    if args.require is not None and ratios[0] < args.require:
        sys.exit(f"python_bench: {ratios[0]:.1f} x, below the {args.require:g} x required")


if __name__ == "__main__":
    main()
