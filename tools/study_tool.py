"""What the study tools (capacity, basins, temperature) share: their common
options, running a study's trials (on a Dask cluster, or here on threads),
progress, Ctrl-C, and the CSV and figures they write.

A study's trials run as tasks of a Dask cluster (Debian's
python3-distributed): a local one of --workers processes (default: one per
CPU this process may use), or the cluster of the scheduler at --scheduler
ADDRESS, whose workers must import the engram module (start them with it
on their path). --threads N runs them in this process instead, without
Dask. Trials are seeded from the study's seed and their index, and their
outcomes are taken in index order, so the CSV is the same byte for byte
on one worker or many, here or on a cluster.
"""

import argparse
import logging
import math
import os
import signal
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import engram_io  # noqa: E402

RULES = ("projection", "correlation")
UPDATES = ("asynchronous", "synchronous", "stochastic")


def parse_size(text):
    try:
        w, h = (int(x) for x in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size {text!r} is not WIDTHxHEIGHT") from None
    if w < 1 or h < 1:
        raise argparse.ArgumentTypeError("width and height must be at least 1")
    return w, h


def parse_numbers(text):
    """A comma-separated list of numbers."""
    try:
        return [float(x) for x in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers") from None


def parse_names(choices):
    def parse(text):
        names = tuple(x.strip() for x in text.split(","))
        wrong = [x for x in names if x not in choices]
        if wrong or len(set(names)) != len(names):
            raise argparse.ArgumentTypeError(f"{text!r}: a list of {', '.join(choices)} without repeats")
        return names
    return parse


def parse_figsize(text):
    try:
        w, h = (float(x) for x in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"figure size {text!r} is not WIDTHxHEIGHT in inches") from None
    if not (w > 0 and h > 0):
        raise argparse.ArgumentTypeError("the figure's width and height must be above 0")
    return w, h


def add_options(parser, name, updates=True):
    """The options every study tool takes."""
    parser.add_argument("--size", type=parse_size, default=(10, 10),
                        help="picture size WIDTHxHEIGHT; default 10x10")
    parser.add_argument("--rules", type=parse_names(RULES), default=RULES,
                        help="recording rules, comma-separated; default projection,correlation")
    if updates:
        parser.add_argument("--update", type=parse_names(UPDATES), default=("asynchronous",),
                            help="update rules of recall, comma-separated: asynchronous (the program's, "
                                 "the default), synchronous, stochastic (with --temperature and --sweeps)")
        parser.add_argument("--temperature", type=float, default=None,
                            help="the stochastic rule's temperature, above 0")
        parser.add_argument("--sweeps", type=int, default=None, help="the stochastic rule's sweeps")
    parser.add_argument("--trials", type=int, default=20, help="random picture sets a point; default 20")
    parser.add_argument("--probes", type=int, default=10, help="recalls a trial and point; default 10")
    parser.add_argument("--seed", type=int, default=1, help="seed of everything random; default 1")
    parser.add_argument("--workers", type=int, default=None,
                        help="Dask workers of a local cluster; default one per CPU this process may use")
    parser.add_argument("--scheduler", default=None,
                        help="the address of an existing Dask scheduler (e.g. tcp://127.0.0.1:8786) "
                             "instead of a local cluster")
    parser.add_argument("--threads", type=int, default=None,
                        help="run the trials here, so many at once, without Dask")
    parser.add_argument("--out", default=None,
                        help=f"output prefix: PREFIX.csv, PREFIX.png, PREFIX.svg and PREFIX.pdf; default "
                             f"{name}-WIDTHxHEIGHT in the current folder")
    parser.add_argument("--no-plot", action="store_true", help="write the CSV only")
    parser.add_argument("--figsize", type=parse_figsize, default=(10, 4),
                        help="figure size in inches, WIDTHxHEIGHT; default 10x4")
    parser.add_argument("--dpi", type=int, default=150, help="the PNG's dots per inch; default 150")
    parser.add_argument("--quiet", action="store_true", help="no progress on stderr")


def check_options(parser, args):
    """The options' bounds shared by every study tool."""
    if args.trials < 1 or args.probes < 1:
        parser.error("--trials and --probes must be at least 1")
    if args.threads is not None and (args.threads < 1 or args.workers is not None or args.scheduler):
        parser.error("--threads is a count of at least 1, and runs here: not with --workers or --scheduler")
    if args.workers is not None and (args.workers < 1 or args.scheduler):
        parser.error("--workers is a count of at least 1 for a local cluster: not with --scheduler")
    if args.dpi < 10:
        parser.error("--dpi must be at least 10")
    updates = getattr(args, "update", ())
    if "stochastic" in updates and (args.temperature is None or args.sweeps is None):
        parser.error("the stochastic update needs --temperature and --sweeps")
    if getattr(args, "temperature", None) is not None and not 0 < args.temperature < math.inf:
        parser.error("--temperature must be a number above 0")
    if getattr(args, "sweeps", None) is not None and args.sweeps < 0:
        parser.error("--sweeps must be 0 or more")


def load_modules(parser, args):
    """NumPy, matplotlib where a figure is drawn, and the engram module; the
    tool ends with a hint where one is missing. Returns engram and numpy."""
    name = parser.prog
    try:
        import numpy
        if not args.no_plot:
            import matplotlib  # noqa: F401
    except ImportError as error:
        sys.exit(f"{name}: needs python3-numpy and python3-matplotlib ({error}); tools/install-deps.sh "
                 "installs them")
    try:
        engram = engram_io.engram_module()
    except ImportError as error:
        sys.exit(f"{name}: {error}")
    width, height = args.size
    if width * height > engram.MAX_UNITS:
        parser.error(f"{width} x {height} is more than engram's {engram.MAX_UNITS} units")
    return engram, numpy


def say(args, name, text):
    if not args.quiet:
        print(f"{name}: {text}", file=sys.stderr, flush=True)


def run(study, args, name):
    """The outcomes of every trial, in index order: on Dask, or here with
    --threads. Ctrl-C stops the trials under way and ends the tool with
    status 130."""
    began = time.monotonic()

    def progress(done, total):
        say(args, name, f"{done}/{total} trials done ({time.monotonic() - began:.1f} s)")

    try:
        if args.threads is not None:
            from engram import studies
            say(args, name, f"{study.trials} trials on {args.threads} threads here")
            return studies.run(study, threads=args.threads, progress=progress)
        return run_on_dask(study, args, name, progress)
    except KeyboardInterrupt:
        print(f"{name}: interrupted; the trials under way were stopped", file=sys.stderr, flush=True)
        sys.exit(130)


def run_on_dask(study, args, name, progress):
    try:
        import distributed
    except ImportError as error:
        sys.exit(f"{name}: needs Dask (Debian's python3-distributed; tools/install-deps.sh installs it) for "
                 f"its cluster ({error}), or --threads N to run here")
    import engram
    cluster = None
    client = None
    futures = []
    stop = None
    try:
        if args.scheduler:
            try:
                client = distributed.Client(args.scheduler, timeout="20s")
            except OSError as error:
                sys.exit(f"{name}: no Dask scheduler answers at {args.scheduler} ({error})")
            try:
                client.wait_for_workers(1, timeout=60)
            except Exception:  # a time-out, by asyncio's class or the builtin one
                sys.exit(f"{name}: no Dask worker joined the scheduler at {args.scheduler} within 60 s")
            where = f"the Dask cluster at {args.scheduler}"
        else:
            workers = args.workers or len(os.sched_getaffinity(0))
            cluster = local_cluster(distributed, workers, os.path.dirname(os.path.dirname(engram.__file__)))
            client = distributed.Client(cluster)
            where = f"a local Dask cluster of {workers} worker{'s' if workers > 1 else ''}"
        check_workers(client, engram.__version__, name)
        say(args, name, f"{study.trials} trials on {where}")
        stop = distributed.Event(f"engram-stop-{uuid.uuid4().hex}", client=client)
        keys = [f"{name}-trial-{index}-{uuid.uuid4().hex[:8]}" for index in range(study.trials)]
        futures = client.map(study.trial, range(study.trials), stop=stop.is_set, key=keys)
        index_of = {future.key: index for index, future in enumerate(futures)}
        outcomes = [None] * study.trials
        for done, future in enumerate(distributed.as_completed(futures), 1):
            outcomes[index_of[future.key]] = future.result()
            progress(done, study.trials)
        return outcomes
    except BaseException:
        if stop is not None:
            stop_trials(client, stop, futures)
        raise
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


def local_cluster(distributed, workers, site):
    """A local cluster of worker processes on 127.0.0.1, one thread each,
    that import engram from where this process does, and that leave Ctrl-C
    to this process (which then stops them) rather than die of it half-way."""
    path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = site + (os.pathsep + path if path else "")
    held = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # every port on the loopback address alone, the diagnostic pages too
        return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                        worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
    finally:
        signal.signal(signal.SIGINT, held)


def check_workers(client, version, name):
    """Every worker imports the same engram as this process."""
    try:
        versions = client.run(lambda: __import__("engram").__version__)
    except Exception as error:  # the import failed on a worker
        sys.exit(f"{name}: a Dask worker cannot import the engram module ({error}); start the workers with "
                 "it on their path (PYTHONPATH=.venv/lib/pythonX.Y/site-packages of the checkout)")
    other = {w: v for w, v in versions.items() if v != version}
    if other:
        sys.exit(f"{name}: Dask workers run another engram than this one ({version}): {other}")


def stop_trials(client, stop, futures, wait=10.0):
    """Sets the study's stop event, which the trials under way ask between
    recalls, drops those not begun, and waits until no worker runs one."""
    try:
        stop.set()
        client.cancel(futures, force=True)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            busy = client.run(lambda dask_worker: dask_worker.state.executing_count)
            if not any(busy.values()):
                return
            time.sleep(0.1)
    except Exception:  # the cluster is going away: nothing left to stop
        pass


def prefix_of(args, name):
    width, height = args.size
    return args.out or f"{name}-{width}x{height}"


def write_outputs(study, rows, args, name):
    """PREFIX.csv, and unless --no-plot PREFIX.png, PREFIX.svg and
    PREFIX.pdf; returns the names written."""
    from engram import studies
    prefix = prefix_of(args, name)
    Path(prefix).parent.mkdir(parents=True, exist_ok=True)
    studies.write_csv(rows, prefix + ".csv")
    written = [prefix + ".csv"]
    if not args.no_plot:
        import matplotlib
        matplotlib.use("Agg")
        # files that are the same for the same rows: no date, a fixed id salt
        matplotlib.rcParams["svg.hashsalt"] = "engram"
        figure = studies.plot(study, rows, figsize=args.figsize)
        figure.savefig(prefix + ".png", dpi=args.dpi, metadata={"Software": None})
        figure.savefig(prefix + ".svg", metadata={"Date": None})
        figure.savefig(prefix + ".pdf", metadata={"CreationDate": None})
        written += [prefix + ".png", prefix + ".svg", prefix + ".pdf"]
    return written


def main(parser, check_study, make_study, name, points):
    """Parses the options and checks them (check_study(parser, args), the
    tool's own), so that a wrong option is told before any module is needed;
    then makes the study (make_study(args)), runs it and writes its outputs;
    points names the study's points ("3 loads")."""
    args = parser.parse_args()
    check_options(parser, args)
    check_study(parser, args)
    load_modules(parser, args)
    study = make_study(args)
    began = time.monotonic()
    outcomes = run(study, args, name)
    rows = study.summary(outcomes)
    written = write_outputs(study, rows, args, name)
    recalls = sum(r["recalls"] for r in rows)
    print(f"{name}: {study.trials} trials of {points(study)}, {recalls} recalls in "
          f"{time.monotonic() - began:.1f} s; wrote " + ", ".join(written))
    return rows
