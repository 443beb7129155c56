#!/usr/bin/env python3
"""Whole runs, timed as a user would see them: the defining loops (the
reference-kernel build), a baseline build of an earlier commit at 1 and 8
threads, the fast build at 1, 2, 3, 8 and all threads, the NumPy peer and
an inexact float32 store through OpenBLAS, on random pattern files. Every
run's stdout, stderr, exit status and weight file are compared byte for
byte with the reference build's (the clock pinned, so all make the same
noise); the reference build's results are kept under build's
bench-reference-cache/, by the digest of its binary.

    bench/whole_runs.py --build BUILD_DIR [--base ENGRAM --base-name NAME]
                        [--openblas DIR] [--quick]

BUILD_DIR holds engram, engram_reference and libtime_shim.so (a build
configured with -DENGRAM_BENCHMARKS=ON). Prints one table: median wall
seconds of each form, peak memory, and the ratios the targets speak of.
"""
import argparse
import hashlib
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def peers_directory():
    """../shared/peers beside the checkout, or beside the main checkout when
    this is a linked worktree elsewhere."""
    places = [os.path.join(HERE, "..", "..", "shared", "peers")]
    common = subprocess.run(["git", "-C", HERE, "rev-parse", "--git-common-dir"],
                            capture_output=True, text=True).stdout.strip()
    if common:
        places.append(os.path.join(HERE, common, "..", "..", "shared", "peers"))
    for place in places:
        if os.path.isdir(place):
            return os.path.normpath(place)
    return os.path.normpath(places[0])


PEERS = peers_directory()
DEBIAN_PYTHON = "/usr/bin/python3"  # with python3-numpy; a pyenv python3 has none
FAKE_TIME = "20261224"


def usable_cpus():
    return len(os.sched_getaffinity(0))


GNU_TIME = "/usr/bin/time"  # reports a child's own peak; ours would include this process's


def timed(argv, directory, env, repeat):
    """Median wall seconds and the largest peak resident set (MiB, 0 without
    GNU time) of repeat runs, and the outputs of the last one."""
    walls, peaks = [], []
    has_time = os.access(GNU_TIME, os.X_OK)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile() as peak:
        wrapped = [GNU_TIME, "-q", "-f", "%M", "-o", peak.name] + argv if has_time else argv
        for _ in range(repeat):
            out.seek(0), out.truncate(), err.seek(0), err.truncate()
            start = time.perf_counter()
            status = subprocess.run(wrapped, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err).returncode
            walls.append(time.perf_counter() - start)
            text = open(peak.name).read().split() if has_time else []
            peaks.append(int(text[-1]) / 1024 if text and text[-1].isdigit() else 0.0)
        out.seek(0), err.seek(0)
        result = (out.read(), err.read(), status)
    return statistics.median(walls), max(peaks), result


class Workload:
    def __init__(self, name, width, height, count, steps, peer_steps, repeat, anchor=False):
        self.name, self.width, self.height, self.count = name, width, height, count
        self.steps = steps            # lists of engram words run in turn in one directory
        self.peer_steps = peer_steps  # lists of peer words, or None
        self.repeat = repeat          # runs of each form, taken in turns (three at 8 threads)
        self.anchor = anchor          # time the inexact float32 store too


def workloads(quick):
    full = ["-t", "p0", "-n", "20"]
    reload = [["-p", "p.txt", "-t", "p0", "-n", "0"], ["-w", "_weights.hop", "-p", "p.txt"] + full]
    listed = [
        Workload("64x64, 256 patterns, projection", 64, 64, 256, [["-p", "p.txt"] + full],
                 [["p.txt", "--phase", "all"] + full], 3, anchor=True),
        Workload("64x64, 256 patterns, correlation", 64, 64, 256, [["-p", "p.txt", "-c"] + full],
                 [["p.txt", "-c", "--phase", "all"] + full], 3),
        Workload("64x64, 64 patterns, store+save+reload+recall", 64, 64, 64, reload, None, 3),
        Workload("64x64, 1024 patterns, projection", 64, 64, 1024, [["-p", "p.txt"] + full], None, 1,
                 anchor=True),
        Workload("32x32, 64 patterns, projection", 32, 32, 64, [["-p", "p.txt"] + full],
                 [["p.txt", "--phase", "all"] + full], 5),
        Workload("127x129, 64 patterns, projection", 127, 129, 64, [["-p", "p.txt"] + full], None, 1,
                 anchor=True),
        Workload("10x10, 10 patterns, projection", 10, 10, 10, [["-p", "p.txt"] + full],
                 [["p.txt", "--phase", "all"] + full], 20),
    ]
    if quick:
        return [w for w in listed if w.width * w.height <= 1024]
    return listed


def run_steps(binary, steps, directory, env, repeat):
    """Runs every step in turn (fresh copies of the inputs each time)."""
    total, peak, results = 0.0, 0.0, []
    for words in steps:
        seconds, mib, result = timed([binary] + words, directory, env, repeat)
        total += seconds
        peak = max(peak, mib)
        weights = os.path.join(directory, "_weights.hop")
        results.append(result + (open(weights, "rb").read() if os.path.exists(weights) else None,))
    return total, peak, results


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def reference_results(plain, w, directory, env, cache):
    """The defining loops' outputs and time, kept in cache under the reference
    binary's digest: they change only when the defining loops do."""
    key = os.path.join(cache, f"{digest(plain)}-{w.width}x{w.height}-{w.count}-"
                              f"{hashlib.sha256(repr(w.steps).encode()).hexdigest()[:12]}.pickle")
    if os.path.exists(key):
        with open(key, "rb") as f:
            return pickle.load(f)
    seconds, _, results = run_steps(plain, w.steps, directory, env, 1)
    os.makedirs(cache, exist_ok=True)
    with open(key, "wb") as f:
        pickle.dump((seconds, results), f)
    return seconds, results


def anchor_seconds(directory, openblas, threads, repeat=3):
    """The inexact float32 store through NumPy over OpenBLAS (the median of
    repeat runs after a warm-up), or None."""
    if not openblas or not os.path.exists(os.path.join(openblas, "libblas.so.3")):
        return None, "no OpenBLAS"
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env.update(LD_LIBRARY_PATH=openblas, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    anchor = [DEBIAN_PYTHON, os.path.join(HERE, "inexact_anchor.py"), "p.txt", "--repeat", str(repeat)]
    done = subprocess.run(anchor, cwd=directory, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:] or ["failed"]
    lines = done.stdout.split("\n")
    return float(lines[0]), lines[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--base", help="the baseline build's engram")
    parser.add_argument("--base-name", default="base")
    parser.add_argument("--openblas", help="directory of OpenBLAS's libblas.so.3, for the anchor")
    parser.add_argument("--quick", action="store_true", help="the small workloads only")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    fast, plain = os.path.join(build, "engram"), os.path.join(build, "engram_reference")
    shim = os.path.join(build, "libtime_shim.so")
    cpus = usable_cpus()
    target = min(8, cpus)  # the thread count the targets name
    thread_counts = sorted({1, 2, 3, target, cpus})
    have_peer = subprocess.run([DEBIAN_PYTHON, "-c", "import numpy"], capture_output=True).returncode == 0
    if not have_peer:
        print("(no NumPy for /usr/bin/python3: the peer column is empty; apt-get install python3-numpy)")
    base_env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    pinned = dict(base_env, LD_PRELOAD=shim, ENGRAM_FAKE_TIME=FAKE_TIME)
    base = args.base if args.base and os.access(args.base, os.X_OK) else None
    b = args.base_name

    # form name -> (binary, threads); the baseline and the fast build are run in turns
    forms = ([(f"{b}/1", base, 1), (f"{b}/{target}", base, target)] if base else []) + \
            [(f"fast/{t}", fast, t) for t in thread_counts]
    columns = ["plain"] + [f[0] for f in forms] + ["peer", "anchor"]
    print(f"whole runs, median wall seconds; {cpus} CPUs usable; "
          f"{os.uname().machine}, {cpu_model()}")
    print("plain: the defining loops (engram_reference); " +
          (f"{b}: the program at commit {b}; " if base else "") +
          f"anchor: float32 X pinv(X) through OpenBLAS, {target} threads, the store alone "
          "(inexact: what exactness costs, not a target)")
    ratios = ([f"{b}/fast {target}", f"{b}/fast 1"] if base else []) + [f"peer/fast {target}"]
    print(f"{'workload':46} " + " ".join(f"{c:>9}" for c in columns) + " " +
          " ".join(f"{r:>13}" for r in ratios) + f" {'MiB':>6}  same bytes")
    failures, blas = 0, None
    cache = os.path.join(build, "bench-reference-cache")
    for w in workloads(args.quick):
        with tempfile.TemporaryDirectory(prefix="engram-bench-") as directory:
            generate(w, directory)
            seconds, same, peak = {}, True, 0.0
            seconds["plain"], reference = reference_results(plain, w, directory, pinned, cache)
            runs = {name: [] for name, _, _ in forms}
            for turn in range(max(w.repeat, 3)):
                for name, binary, threads in forms:
                    # the forms the targets compare at 8 threads get three runs at least
                    if turn >= w.repeat and threads != target:
                        continue
                    env = dict(pinned, ENGRAM_THREADS=str(threads))
                    took, mib, results = run_steps(binary, w.steps, directory, env, 1)
                    runs[name].append(took)
                    peak = max(peak, mib) if binary == fast else peak
                    same = same and results == reference
            for name in runs:
                seconds[name] = statistics.median(runs[name])
            if have_peer and w.peer_steps:
                seconds["peer"] = sum(timed([DEBIAN_PYTHON, os.path.join(PEERS, "numpy_peer.py")] + words,
                                            directory, base_env, max(1, w.repeat // 4))[0]
                                      for words in w.peer_steps)
            if w.anchor:
                took, blas_text = anchor_seconds(directory, args.openblas, target)
                if took is not None:
                    seconds["anchor"], blas = took, blas_text
        cells = [f"{seconds[c]:9.3f}" if c in seconds else f"{'':>9}" for c in columns]
        best = seconds[f"fast/{target}"]
        shown = []
        if base:
            shown += [f"{seconds[f'{b}/{target}'] / best:13.2f}", f"{seconds[f'{b}/1'] / seconds['fast/1']:13.2f}"]
        shown.append(f"{seconds['peer'] / best:13.1f}" if "peer" in seconds else f"{'':>13}")
        print(f"{w.name:46} " + " ".join(cells) + " " + " ".join(shown) +
              f" {peak:6.0f}  {'yes' if same else 'NO'}", flush=True)
        failures += not same
    if blas:
        print(f"anchor BLAS: {blas}")
    if failures:
        print(f"{failures} workloads gave other bytes than the defining loops")
    return 1 if failures else 0


def generate(w, directory):
    subprocess.run([sys.executable, os.path.join(PEERS, "gen_patterns.py"), "--width", str(w.width),
                    "--height", str(w.height), "--count", str(w.count), "--seed", "1",
                    "--out", os.path.join(directory, "p.txt")], check=True)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
