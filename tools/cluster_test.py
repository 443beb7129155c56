#!/usr/bin/python3
"""Tests of the study tools on Dask clusters, on 127.0.0.1 alone: the CSV is
the same byte for byte from the trials run here on one thread, on a local
cluster of one worker, of four and of the default size, and on a cluster
of dask-scheduler and two dask-workers started from the command line;
progress shows while the trials run; and Ctrl-C stops the trials under
way, of a local cluster (its processes end) and of the command line's
(its workers stop working).

    /usr/bin/python3 tools/cluster_test.py

Without python3-distributed or the engram module (make python) every test
is skipped and the exit status is 77.
"""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))
import engram_io  # noqa: E402

MISSING = "missing: "


def engram_site():
    """The folder the engram module is imported from, or None."""
    try:
        return str(Path(engram_io.engram_module().__file__).resolve().parent.parent)
    except ImportError:
        return None


SITE = engram_site()
HAVE_DASK = importlib.util.find_spec("distributed") is not None
HAVE_DASK_COMMANDS = all(Path(p).is_file() for p in ("/usr/bin/dask-scheduler", "/usr/bin/dask-worker"))
needs_cluster = unittest.skipUnless(SITE and HAVE_DASK, MISSING + "python3-distributed or the engram module")

# A study small enough for seconds, with both recording rules and two update rules.
STUDY = ["--size", "6x6", "--loads", "0.1,0.3,0.5", "--trials", "6", "--probes", "3",
         "--update", "asynchronous,synchronous", "--no-plot"]
# One whose trials each last well beyond the tests' waits, to be interrupted.
LONG_STUDY = ["--size", "40x40", "--loads", "0.05,0.1", "--trials", "2", "--probes", "5000", "--no-plot"]


def capacity(*words, cwd):
    done = subprocess.run([sys.executable, str(TOOLS / "capacity"), *map(str, words)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"capacity {' '.join(map(str, words))} failed:\n{done.stderr}")
    return done


def loopback_environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = SITE + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


class CommandLineCluster:
    """dask-scheduler and two dask-workers of one thread each, on 127.0.0.1
    (their diagnostic pages too), the workers importing engram; each in a
    process group of its own, ended by that group's id."""

    def __init__(self, folder):
        self.processes = []
        self.logs = []
        env = loopback_environment()
        scheduler_file = Path(folder) / "scheduler.json"
        self.start(["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                    "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file], env, folder)
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            self.check_alive()
            if time.monotonic() > deadline:
                raise AssertionError("dask-scheduler wrote no scheduler file in 60 s")
            time.sleep(0.1)
        time.sleep(0.2)
        self.address = json.loads(scheduler_file.read_text())["address"]
        for _ in range(2):
            self.start(["dask-worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
                        "--nworkers", "1", "--dashboard-address", "127.0.0.1:0"], env, folder)
        import distributed
        with distributed.Client(self.address, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)

    def start(self, words, env, folder):
        log = open(Path(folder) / f"{words[0]}-{len(self.processes)}.log", "w")
        self.logs.append(log)
        self.processes.append(subprocess.Popen([str(w) for w in words], env=env, cwd=folder, stdout=log,
                                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                               start_new_session=True))

    def check_alive(self):
        for process in self.processes:
            if process.poll() is not None:
                raise AssertionError(f"{process.args[0]} ended with status {process.returncode}")

    def busy(self):
        """Tasks executing on each worker, those cancelled but still running included."""
        import distributed
        with distributed.Client(self.address, timeout="30s") as client:
            return client.run(lambda dask_worker: dask_worker.state.executing_count)

    def close(self):
        for process in reversed(self.processes):  # the workers first, then the scheduler
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        for log in self.logs:
            log.close()


def session_processes(session):
    """The processes still in a session (their ids), those ending included."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.getsid(int(name)) == session:
                    found.append(int(name))
            except OSError:
                pass
    return found


def interrupt(words, cwd, group):
    """Starts capacity, waits for its first progress line, lets its trials
    run a second, then sends SIGINT (to its process group when group, as a
    terminal does); returns (status, seconds to end, stderr, session)."""
    process = subprocess.Popen([sys.executable, str(TOOLS / "capacity"), *words], cwd=cwd,
                               stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                               start_new_session=True)
    try:
        first = process.stderr.readline()
        if "trials on" not in first:
            raise AssertionError(f"no progress line: {first!r}")
        time.sleep(1.0)
        began = time.monotonic()
        if group:
            os.killpg(process.pid, signal.SIGINT)
        else:
            process.send_signal(signal.SIGINT)
        rest = process.stderr.read()
        status = process.wait(timeout=60)
        return status, time.monotonic() - began, first + rest, process.pid
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stderr.close()


@needs_cluster
class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Dask's client in this process, on Debian's tornado (here, inside
        # the test runner's own warning filters)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="tornado")
        cls._dir = tempfile.TemporaryDirectory(prefix="cluster-test-")
        cls.dir = Path(cls._dir.name)
        cls.cluster = None
        if HAVE_DASK_COMMANDS:
            cls.cluster = CommandLineCluster(cls.dir)

    @classmethod
    def tearDownClass(cls):
        if cls.cluster:
            cls.cluster.close()
        cls._dir.cleanup()

    def test_the_csv_is_the_same_here_and_on_every_cluster(self):
        capacity(*STUDY, "--threads", "1", "--out", "here", cwd=self.dir)
        expected = (self.dir / "here.csv").read_bytes()
        self.assertIn(b"correlation,synchronous,", expected)
        runs = [("one worker", ["--workers", "1"]), ("four workers", ["--workers", "4"]),
                ("the default local cluster", [])]
        if self.cluster:
            runs.append(("the command line's cluster", ["--scheduler", self.cluster.address]))
        for k, (what, words) in enumerate(runs):
            with self.subTest(what):
                done = capacity(*STUDY, *words, "--out", f"run{k}", cwd=self.dir)
                self.assertEqual((self.dir / f"run{k}.csv").read_bytes(), expected)
                # progress, trial by trial, while they run
                for done_count in range(1, 7):
                    self.assertIn(f"capacity: {done_count}/6 trials done", done.stderr)
        if not self.cluster:
            self.skipTest(MISSING + "dask-scheduler and dask-worker (python3-distributed)")

    def test_ctrl_c_stops_a_local_cluster_and_its_trials(self):
        status, seconds, stderr, session = interrupt([*LONG_STUDY, "--workers", "2"], self.dir, group=True)
        self.assertEqual(status, 130, stderr)
        self.assertIn("interrupted; the trials under way were stopped", stderr)
        self.assertLess(seconds, 20)
        deadline = time.monotonic() + 20
        while session_processes(session) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(session_processes(session), [], "the local cluster's processes are left")

    def test_ctrl_c_stops_the_trials_on_the_command_lines_workers(self):
        if not self.cluster:
            self.skipTest(MISSING + "dask-scheduler and dask-worker (python3-distributed)")
        status, seconds, stderr, _ = interrupt([*LONG_STUDY, "--scheduler", self.cluster.address], self.dir,
                                               group=False)
        self.assertEqual(status, 130, stderr)
        self.assertLess(seconds, 20)
        # each trial would run for many seconds more: the workers have stopped them
        self.assertEqual(set(self.cluster.busy().values()), {0})
        self.cluster.check_alive()


def main():
    program = unittest.main(argv=sys.argv[:1] + sys.argv[1:], exit=False, verbosity=1)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    skipped = [t for t, reason in result.skipped if reason.startswith(MISSING)]
    if result.testsRun and len(skipped) == result.testsRun:
        sys.exit(77)


if __name__ == "__main__":
    main()
