#!/usr/bin/env python3
"""Whole runs, timed as a user would see them: the defining loops (the
reference-kernel build), the fast build at 1, 2 and all threads, and the
NumPy peer, on random pattern files. Every fast run's stdout, stderr, exit
status and weight file are compared byte for byte with the reference
build's (the clock pinned, so both make the same noise).

    bench/whole_runs.py --build BUILD_DIR [--runs N] [--quick]

BUILD_DIR holds engram, engram_reference and libtime_shim.so (a build
configured with -DENGRAM_BENCHMARKS=ON). Prints one table: median wall
seconds of each form, peak memory, and the ratios the targets speak of.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "peers"))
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
    def __init__(self, name, width, height, count, steps, peer_steps, repeat):
        self.name, self.width, self.height, self.count = name, width, height, count
        self.steps = steps            # lists of engram words run in turn in one directory
        self.peer_steps = peer_steps  # lists of peer words, or None
        self.repeat = repeat


def workloads(quick):
    full = ["-t", "p0", "-n", "20"]
    reload = [["-p", "p.txt", "-t", "p0", "-n", "0"], ["-w", "_weights.hop", "-p", "p.txt"] + full]
    listed = [
        Workload("64x64, 256 patterns, projection", 64, 64, 256, [["-p", "p.txt"] + full],
                 [["p.txt", "--phase", "all"] + full], 1),
        Workload("64x64, 256 patterns, correlation", 64, 64, 256, [["-p", "p.txt", "-c"] + full],
                 [["p.txt", "-c", "--phase", "all"] + full], 1),
        Workload("64x64, 64 patterns, store+save+reload+recall", 64, 64, 64, reload, None, 1),
        Workload("32x32, 64 patterns, projection", 32, 32, 64, [["-p", "p.txt"] + full],
                 [["p.txt", "--phase", "all"] + full], 3),
        Workload("127x129, 64 patterns, projection", 127, 129, 64, [["-p", "p.txt"] + full], None, 1),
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true", help="the small workloads only")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    fast, plain = os.path.join(build, "engram"), os.path.join(build, "engram_reference")
    shim = os.path.join(build, "libtime_shim.so")
    cpus = usable_cpus()
    thread_counts = sorted({1, 2, cpus})
    have_peer = subprocess.run([DEBIAN_PYTHON, "-c", "import numpy"], capture_output=True).returncode == 0
    if not have_peer:
        print("(no NumPy for /usr/bin/python3: the peer column is empty; apt-get install python3-numpy)")
    base_env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    pinned = dict(base_env, LD_PRELOAD=shim, ENGRAM_FAKE_TIME=FAKE_TIME)

    columns = ["plain"] + [f"fast/{t}" for t in thread_counts] + ["peer"]
    print(f"whole runs, median wall seconds; {cpus} CPUs usable; "
          f"{os.uname().machine}, {cpu_model()}")
    print(f"{'workload':46} " + " ".join(f"{c:>9}" for c in columns) +
          f" {'plain/fast':>10} {'peer/fast':>9} {'1→2 thr':>8} {'MiB':>6}  same")
    failures = 0
    for w in workloads(args.quick):
        with tempfile.TemporaryDirectory(prefix="engram-bench-") as directory:
            generate(w, directory)
            seconds, same, peak = {}, True, 0.0
            plain_time, _, reference = run_steps(plain, w.steps, directory, pinned, 1)
            seconds["plain"] = plain_time
            for t in thread_counts:
                env = dict(pinned, ENGRAM_THREADS=str(t))
                seconds[f"fast/{t}"], mib, results = run_steps(fast, w.steps, directory, env, w.repeat)
                peak = max(peak, mib)
                same = same and results == reference
            if have_peer and w.peer_steps:
                seconds["peer"] = sum(timed([DEBIAN_PYTHON, os.path.join(PEERS, "numpy_peer.py")] + words,
                                            directory, base_env, max(1, w.repeat // 4))[0]
                                      for words in w.peer_steps)
        best = seconds[f"fast/{cpus}"]
        one, two = seconds["fast/1"], seconds.get("fast/2")
        cells = [f"{seconds[c]:9.3f}" if c in seconds else f"{'':>9}" for c in columns]
        peer_ratio = f"{seconds['peer'] / best:9.1f}" if "peer" in seconds else f"{'':>9}"
        scaling = f"{one / two:8.2f}" if two else f"{'':>8}"
        print(f"{w.name:46} " + " ".join(cells) + f" {seconds['plain'] / best:10.1f} {peer_ratio}"
              f" {scaling} {peak:6.0f}  {'yes' if same else 'NO'}")
        failures += not same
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
