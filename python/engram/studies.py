"""Studies over many trials: capacity, basins of attraction, temperature.

A study is a frozen description (Capacity, Basins, Temperature). Its trial
i is fixed by the study alone: numpy's generator seeded with
SeedSequence(seed, spawn_key=(i,)) draws the trial's random pictures, which
stored pictures each recall starts from, the cells flipped in its start
(an exact count) and the seed of the program's source for the recall.
Every recall and every recording rule of a trial start from the same
probes. So a trial gives the same numbers wherever and in whatever order
it runs, and summary() of the trials' outcomes, taken in index order, the
same rows: one process or a cluster of them, byte for byte.

    study = studies.Capacity(width=16, height=16, patterns=(8, 16, 32, 64))
    rows = study.summary(studies.run(study, threads=4))
    studies.write_csv(rows, "capacity.csv")
    studies.plot(study, rows).savefig("capacity.svg")

Each row holds, for one rule (and update rule) and one point: the recalls,
the exact ones (the end is the picture probed, every cell right; for the
synchronous rule a two-cycle is no end), their share with a 95 % interval,
and the mean overlap (1/N) sum s[i] p[i] of the end with the picture,
with a 95 % interval. The trials are the independent repetitions: an
interval is Student's t over the trials' own means; a share's is widened
where need be to the Wilson score interval of all its recalls pooled, so
that a share of 0 or 1 in every trial keeps the uncertainty of a finite
count. (Recalls of one trial share its pictures, so the Wilson interval
alone would claim too much.) Under the stochastic rule the overlap of a
recall is its mean over the states of the last half of its sweeps.

trial() takes stop, a callable asked between recalls (at most every 0.2 s)
whether to stop; a true answer raises Stopped. run() runs trials here, on
threads; tools/capacity, tools/basins and tools/temperature run them on a
Dask cluster as well.
"""

import concurrent.futures
import dataclasses
import math
import threading
import time
import typing

import numpy

from . import DoesNotSettle, Random, initial_state, recall, store

__all__ = ["Capacity", "Basins", "Temperature", "Stopped", "run", "write_csv", "plot", "flip", "interval",
           "wilson_interval", "t_quantile", "hebb_critical_load", "hebb_retrieval", "glauber_retrieval"]

RULES = ("projection", "correlation")


class Stopped(Exception):
    """A trial stopped because its stop callable said so."""


# ------------------------------------------------------------- statistics

Z_975 = 1.959963984540054  # the standard normal's 0.975 quantile

# Student's t at 0.975 for 1 to 30 degrees of freedom.
_T_975 = (12.706204736174698, 4.302652729749464, 3.182446305284263, 2.7764451051977934, 2.570581835636314,
          2.4469118511449666, 2.3646242515927853, 2.306004135204168, 2.2621571628540993, 2.2281388519649385,
          2.200985160082949, 2.1788128296672284, 2.1603686564610127, 2.1447866879169273, 2.131449545559323,
          2.1199052992210112, 2.1098155778331806, 2.10092204024096, 2.093024054408263, 2.0859634472658364,
          2.079613844727662, 2.0738730679040147, 2.0686576104190406, 2.0638985616280205, 2.059538552753294,
          2.055529438642871, 2.0518305164802833, 2.048407141795244, 2.0452296421327034, 2.0422724563012373)


def t_quantile(df):
    """Student's t 0.975 quantile for df >= 1 degrees of freedom: a table to
    30, then the Cornish-Fisher series in 1/df (within 1e-6 there)."""
    if df < 1:
        raise ValueError("degrees of freedom must be at least 1")
    if df <= len(_T_975):
        return _T_975[df - 1]
    z = Z_975
    return (z + (z ** 3 + z) / (4 * df) + (5 * z ** 5 + 16 * z ** 3 + 3 * z) / (96 * df ** 2)
            + (3 * z ** 7 + 19 * z ** 5 + 17 * z ** 3 - 15 * z) / (384 * df ** 3)
            + (79 * z ** 9 + 776 * z ** 7 + 1482 * z ** 5 - 1920 * z ** 3 - 945 * z) / (92160 * df ** 4))


def interval(values):
    """(mean, low, high): the mean of values and its 95 % Student t
    interval (low and high None for a single value). Sums are exact
    (math.fsum), so the bits do not depend on the machine's summation."""
    count = len(values)
    mean = math.fsum(values) / count
    if count < 2:
        return mean, None, None
    spread = math.sqrt(math.fsum((v - mean) ** 2 for v in values) / (count - 1))
    half = t_quantile(count - 1) * spread / math.sqrt(count)
    return mean, mean - half, mean + half


def wilson_interval(successes, count):
    """The 95 % Wilson score interval of successes in count trials."""
    share = successes / count
    z2 = Z_975 * Z_975
    centre = (share + z2 / (2 * count)) / (1 + z2 / count)
    half = Z_975 / (1 + z2 / count) * math.sqrt(share * (1 - share) / count + z2 / (4 * count * count))
    return max(0.0, centre - half), min(1.0, centre + half)


def _clip(value, low, high):
    return None if value is None else min(high, max(low, value))


def _share_interval(rates, exact, recalls):
    """The share's low and high: Student's t over the trials' shares, at
    least as wide as the Wilson interval of the pooled recalls."""
    _, low, high = interval(rates)
    wilson_low, wilson_high = wilson_interval(exact, recalls)
    low = wilson_low if low is None else min(low, wilson_low)
    high = wilson_high if high is None else max(high, wilson_high)
    return _clip(low, 0.0, 1.0), _clip(high, 0.0, 1.0)


def _rounded(value):
    return None if value is None else round(value, 6)


# ---------------------------------------------------------------- theory

def hebb_critical_load():
    """The largest load at which correlation (Hebb) recording has retrieval
    states in the limit of large networks at T = 0 (about 0.138), from the
    replica-symmetric equation of hebb_retrieval."""
    return max(load for load, _ in _hebb_branch())


def _hebb_branch(points=400):
    """(load, overlap) along the retrieval branch: y from its turning point
    to 6 (a load of 0.014), then the limit, overlap 1 at load 0."""
    def load_of(y):
        return (math.erf(y) / y - 2 / math.sqrt(math.pi) * math.exp(-y * y)) ** 2 / 2
    # the turning point: the y of the largest load, found on a fine grid
    ys = [0.5 + 3.0 * k / 3000 for k in range(3001)]
    turn = max(ys, key=load_of)
    ys = (turn + (6 - turn) * (k / points) ** 2 for k in range(points + 1))
    return [(load_of(y), math.erf(y)) for y in ys] + [(0.0, 1.0)]


def hebb_retrieval(points=400):
    """The overlap of the retrieval state with its picture against the load
    for correlation recording, large N, T = 0 (Amit, Gutfreund and
    Sompolinsky): m = erf(y) where erf(y) = y (sqrt(2 load) + 2/sqrt(pi)
    e^(-y^2)). Lists (load, overlap) from the critical load down to 0; at the
    critical load the overlap is about 0.968 (some 1.6 % of the cells wrong),
    and above it there is no retrieval state. It tells nothing of exact
    recall, nor of finite N, nor of where recall from a noisy start ends."""
    return _hebb_branch(points)


def glauber_retrieval(points=400):
    """The overlap of Glauber's units at temperature T with a stored
    picture, at a load tending to 0 (correlation recording): the largest
    root of m = tanh(m / T), 0 from T = 1 up. Lists (T, overlap) for T from
    0 to 1. Finite loads lower it, and move the end below 1."""
    out = [(0.0, 1.0)]
    for k in range(1, points):
        m = 1 - k / points
        out.append((m / math.atanh(m), m))
    out.append((1.0, 0.0))
    return out


# ---------------------------------------------------------------- trials

def _generator(seed, index):
    return numpy.random.default_rng(numpy.random.SeedSequence(seed, spawn_key=(index,)))


def flip(picture, flips, rng):
    """A copy of picture with exactly flips cells inverted, chosen by
    rng.choice(size, flips, replace=False) of a numpy Generator, as
    tools/picture noisy chooses them: the same seed, the same start."""
    probe = picture.copy()
    probe.flat[rng.choice(probe.size, size=flips, replace=False)] *= -1
    return probe


class _Clock:
    """Asks stop at most every 0.2 s."""

    def __init__(self, stop):
        self.stop = stop
        self.last = time.monotonic()

    def check(self):
        if self.stop is None:
            return
        now = time.monotonic()
        if now - self.last >= 0.2:
            self.last = now
            if self.stop():
                raise Stopped("the study was stopped")


def _check_updates(updates, temperature, sweeps):
    for update in updates:
        if update not in ("asynchronous", "synchronous", "stochastic"):
            raise ValueError(f'an update rule is "asynchronous", "synchronous" or "stochastic", not {update!r}')
    if "stochastic" in updates and (temperature is None or sweeps is None):
        raise ValueError('the stochastic rule needs a temperature and sweeps')


def _recall_once(net, picture, probe, seed, update, temperature, sweeps):
    """(exact, unsettled, overlap) of one recall from probe toward picture:
    the program's source seeded with seed draws the (empty) noise of the
    start and then the recall's numbers."""
    random = Random(seed)
    start = initial_state(net, probe, noise=0, random=random)
    cells = picture.size
    options = {}
    if update != "asynchronous":
        options["patterns"] = picture[None]
    if update == "stochastic":
        options.update(temperature=temperature, sweeps=sweeps)
    try:
        result = recall(net, start, random=random, threads=1, update=update, **options)
    except DoesNotSettle as unsettled:
        state = unsettled.state
        return False, True, int((state.astype(numpy.int64) * picture).sum()) / cells
    if update == "stochastic":
        tail = result.overlaps[-max(1, sweeps // 2):, 0]
        overlap = math.fsum(tail.tolist()) / len(tail)
    else:
        overlap = int((result.state.astype(numpy.int64) * picture).sum()) / cells
    cycling = update == "synchronous" and result.cycle != 0
    exact = not cycling and bool((result.state == picture).all())
    return exact, cycling, overlap


def _tally(outcome, key, exact, unsettled, overlap):
    counts = outcome.setdefault(key, [0, 0, 0, []])
    counts[0] += 1
    counts[1] += exact
    counts[2] += unsettled
    counts[3].append(overlap)


def _finish(outcome):
    """Per point: (recalls, exact, unsettled, mean overlap over the recalls)."""
    return {key: (r, e, u, math.fsum(o) / len(o)) for key, (r, e, u, o) in outcome.items()}


def _summary_rows(study, outcomes, points):
    """The rows of points [(key, {column: value})] from the trials' outcomes."""
    if len(outcomes) != study.trials or any(o is None for o in outcomes):
        raise ValueError(f"summary takes the outcomes of all {study.trials} trials, in index order")
    rows = []
    for key, columns in points:
        per_trial = [outcome[key] for outcome in outcomes]
        recalls = sum(t[0] for t in per_trial)
        exact = sum(t[1] for t in per_trial)
        rate_low, rate_high = _share_interval([t[1] / t[0] for t in per_trial], exact, recalls)
        overlap, overlap_low, overlap_high = interval([t[3] for t in per_trial])
        row = dict(columns)
        row.update(recalls=recalls, exact=exact, rate=round(exact / recalls, 6), rate_low=_rounded(rate_low),
                   rate_high=_rounded(rate_high), overlap=_rounded(overlap),
                   overlap_low=_rounded(_clip(overlap_low, -1.0, 1.0)),
                   overlap_high=_rounded(_clip(overlap_high, -1.0, 1.0)))
        if study.name != "temperature":
            row["unsettled"] = sum(t[2] for t in per_trial)
        rows.append(row)
    return rows


def _check_common(study):
    if study.width < 1 or study.height < 1:
        raise ValueError("width and height must be at least 1")
    if study.trials < 1 or study.probes < 1:
        raise ValueError("trials and probes must be at least 1")
    if not 0 <= getattr(study, "noise", 0) <= 100:
        raise ValueError("noise is a percentage, 0 to 100")
    for rule in study.rules:
        if rule not in RULES:
            raise ValueError(f'a rule is "projection" or "correlation", not {rule!r}')


@dataclasses.dataclass(frozen=True)
class Capacity:
    """Exact recall and overlap against the load P/N: random pictures
    (each cell active with probability 1/2), the first P of one sequence
    stored for each count P of patterns (load after load, adding pictures,
    which gives the bits of storing them at once), recalled from stored
    pictures with noise percent of the cells flipped (an exact count)."""
    width: int
    height: int
    patterns: tuple  # the counts P, ascending
    rules: tuple = RULES
    updates: tuple = ("asynchronous",)
    noise: float = 10.0
    trials: int = 20
    probes: int = 10
    seed: int = 1
    temperature: typing.Optional[float] = None
    sweeps: typing.Optional[int] = None
    name: typing.ClassVar[str] = "capacity"

    def __post_init__(self):
        _check_common(self)
        if not self.patterns or list(self.patterns) != sorted(set(self.patterns)) or self.patterns[0] < 1:
            raise ValueError("patterns are counts of pictures, at least 1, ascending, without repeats")
        _check_updates(self.updates, self.temperature, self.sweeps)

    @property
    def flips(self):
        return round(self.noise / 100 * self.width * self.height)

    def trial(self, index, stop=None):
        """Trial index: {(rule, update, P): (recalls, exact, unsettled, mean overlap)}."""
        clock = _Clock(stop)
        rng = _generator(self.seed, index)
        counts = list(self.patterns)
        pictures = rng.choice(numpy.array((-1, 1), numpy.int8), size=(counts[-1], self.height, self.width))
        plan = []
        for count in counts:
            chosen = rng.integers(0, count, size=self.probes)
            plan.append([(int(i), flip(pictures[i], self.flips, rng), int(rng.integers(0, 65536)))
                         for i in chosen])
        outcome = {}
        for rule in self.rules:
            net, stored = None, 0
            for count, starts in zip(counts, plan):
                if net is None:
                    net = store(pictures[:count], rule=rule, threads=1)
                else:
                    net.add(pictures[stored:count], threads=1)
                stored = count
                for update in self.updates:
                    for i, probe, seed in starts:
                        clock.check()
                        _tally(outcome, (rule, update, count),
                               *_recall_once(net, pictures[i], probe, seed, update, self.temperature, self.sweeps))
        return _finish(outcome)

    def summary(self, outcomes):
        """One row per rule, update rule and count, as the module's doc says."""
        n = self.width * self.height
        return _summary_rows(self, outcomes, [
            ((rule, update, count), {"rule": rule, "update": update, "patterns": count,
                                     "load": round(count / n, 6)})
            for rule in self.rules for update in self.updates for count in self.patterns])


@dataclasses.dataclass(frozen=True)
class Basins:
    """Exact recall and overlap against the noise: P random pictures stored
    once a trial, recalled from stored pictures with each noise percent of
    the cells flipped (an exact count)."""
    width: int
    height: int
    patterns: int
    noises: tuple  # percentages
    rules: tuple = RULES
    updates: tuple = ("asynchronous",)
    trials: int = 20
    probes: int = 10
    seed: int = 1
    temperature: typing.Optional[float] = None
    sweeps: typing.Optional[int] = None
    name: typing.ClassVar[str] = "basins"

    def __post_init__(self):
        _check_common(self)
        if self.patterns < 1 or not self.noises or any(not 0 <= x <= 100 for x in self.noises):
            raise ValueError("basins take at least one picture and noises of 0 to 100 percent")
        _check_updates(self.updates, self.temperature, self.sweeps)

    def flips(self, noise):
        return round(noise / 100 * self.width * self.height)

    def trial(self, index, stop=None):
        """Trial index: {(rule, update, noise): (recalls, exact, unsettled, mean overlap)}."""
        clock = _Clock(stop)
        rng = _generator(self.seed, index)
        pictures = rng.choice(numpy.array((-1, 1), numpy.int8), size=(self.patterns, self.height, self.width))
        plan = []
        for noise in self.noises:
            chosen = rng.integers(0, self.patterns, size=self.probes)
            plan.append([(int(i), flip(pictures[i], self.flips(noise), rng), int(rng.integers(0, 65536)))
                         for i in chosen])
        outcome = {}
        for rule in self.rules:
            net = store(pictures, rule=rule, threads=1)
            for update in self.updates:
                for noise, starts in zip(self.noises, plan):
                    for i, probe, seed in starts:
                        clock.check()
                        _tally(outcome, (rule, update, noise),
                               *_recall_once(net, pictures[i], probe, seed, update, self.temperature, self.sweeps))
        return _finish(outcome)

    def summary(self, outcomes):
        return _summary_rows(self, outcomes, [
            ((rule, update, noise), {"rule": rule, "update": update, "noise": noise, "flips": self.flips(noise)})
            for rule in self.rules for update in self.updates for noise in self.noises])


@dataclasses.dataclass(frozen=True)
class Temperature:
    """The overlap of Glauber's units with a stored picture against the
    temperature: P random pictures stored once a trial, recalled for sweeps
    sweeps at each temperature from stored pictures with noise percent of
    the cells flipped (0 by default: from the picture itself, to see
    whether it holds)."""
    width: int
    height: int
    patterns: int
    temperatures: tuple
    sweeps: int = 40
    rules: tuple = RULES
    noise: float = 0.0
    trials: int = 20
    probes: int = 10
    seed: int = 1
    name: typing.ClassVar[str] = "temperature"

    def __post_init__(self):
        _check_common(self)
        if self.patterns < 1 or not self.temperatures or any(not 0 < t < math.inf for t in self.temperatures):
            raise ValueError("a temperature study takes at least one picture and temperatures above 0")
        if self.sweeps < 1:
            raise ValueError("sweeps must be at least 1")

    @property
    def flips(self):
        return round(self.noise / 100 * self.width * self.height)

    def trial(self, index, stop=None):
        """Trial index: {(rule, T): (recalls, exact, 0, mean overlap)}."""
        clock = _Clock(stop)
        rng = _generator(self.seed, index)
        pictures = rng.choice(numpy.array((-1, 1), numpy.int8), size=(self.patterns, self.height, self.width))
        plan = []
        for _ in self.temperatures:
            chosen = rng.integers(0, self.patterns, size=self.probes)
            plan.append([(int(i), flip(pictures[i], self.flips, rng), int(rng.integers(0, 65536)))
                         for i in chosen])
        outcome = {}
        for rule in self.rules:
            net = store(pictures, rule=rule, threads=1)
            for temperature, starts in zip(self.temperatures, plan):
                for i, probe, seed in starts:
                    clock.check()
                    _tally(outcome, (rule, temperature),
                           *_recall_once(net, pictures[i], probe, seed, "stochastic", temperature, self.sweeps))
        return _finish(outcome)

    def summary(self, outcomes):
        return _summary_rows(self, outcomes, [
            ((rule, t), {"rule": rule, "temperature": t}) for rule in self.rules for t in self.temperatures])


# ------------------------------------------------------------ running here

def run(study, threads=1, progress=None, stop=None):
    """The outcomes of every trial, in index order, run here on threads
    (the library releases the GIL). progress(done, total) is called as
    trials end; stop, a threading.Event or a callable, stops the trials
    under way (they raise Stopped) and the run. Ctrl-C stops them too."""
    if threads < 1:
        raise ValueError("threads must be at least 1")
    halt = threading.Event()

    def stopped():
        return halt.is_set() or (stop is not None and (stop.is_set() if hasattr(stop, "is_set") else stop()))

    outcomes = [None] * study.trials
    done = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        futures = {pool.submit(study.trial, index, stopped): index for index in range(study.trials)}
        try:
            for future in concurrent.futures.as_completed(futures):
                outcomes[futures[future]] = future.result()
                done += 1
                if progress:
                    progress(done, study.trials)
        except BaseException:
            halt.set()
            for future in futures:
                future.cancel()
            raise
    return outcomes


# ---------------------------------------------------------------- output

def write_csv(rows, path):
    """The rows as CSV, one line each, the columns of the first row; an
    interval that has no bounds (a single trial) leaves them empty."""
    import csv
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows[0]))
        writer.writeheader()
        for row in rows:
            writer.writerow({k: "" if v is None else v for k, v in row.items()})


def _series(study, rows):
    """{(rule, update): rows} in order."""
    groups = {}
    for row in rows:
        groups.setdefault((row["rule"], row.get("update", "stochastic")), []).append(row)
    return groups


def _errors(values, lows, highs):
    """Error bar lengths below and above; NaN where there is no bound."""
    below = [v - lo if lo is not None else math.nan for v, lo in zip(values, lows)]
    above = [hi - v if hi is not None else math.nan for v, hi in zip(values, highs)]
    return [below, above]


def _number(value):
    return None if value in (None, "") else float(value)


def _labels(study):
    """The study's variable (its column), its axis label and the figure's title."""
    cells = f"{study.width} x {study.height}"
    if study.name == "capacity":
        return ("load", f"load P/N (N = {study.width * study.height} cells, {cells})",
                f"Recall from {study.noise:g} % of the cells flipped")
    if study.name == "basins":
        return "noise", "cells flipped in the start (%)", f"Recall of {study.patterns} pictures of {cells}"
    return ("temperature", "temperature T",
            f"Glauber's units, {study.patterns} pictures of {cells}, {study.sweeps} sweeps")


def plot(study, rows, figure=None, figsize=(10, 4)):
    """A figure of the rows (as summary gives them, or as read back from
    the CSV): the share of exact recalls and the mean overlap against the
    study's variable, one series per rule and update rule, 95 % intervals as
    error bars, and the theory's lines where there are any: for capacity the
    0.138 load and the large-N overlap of correlation recording below it; for
    temperature the overlap at a vanishing load and T = 1. Needs matplotlib."""
    if figure is None:
        import matplotlib.figure
        figure = matplotlib.figure.Figure(figsize=figsize)
    axes = figure.subplots(1, 2)
    x_column, x_label, title = _labels(study)
    markers = "osD^v<>"
    for k, ((rule, update), series) in enumerate(_series(study, rows).items()):
        x = [_number(r[x_column]) for r in series]
        label = f"{rule}" if study.name == "temperature" else f"{rule}, {update}"
        for ax, column in zip(axes, ("rate", "overlap")):
            values = [_number(r[column]) for r in series]
            bars = _errors(values, [_number(r[column + "_low"]) for r in series],
                           [_number(r[column + "_high"]) for r in series])
            ax.errorbar(x, values, yerr=bars, marker=markers[k % len(markers)], markersize=3.5, capsize=2.5,
                        linewidth=1.2, label=label)
    rate_axis, overlap_axis = axes
    rate_axis.set_ylabel("share of exact recalls (95 % interval)")
    overlap_axis.set_ylabel("overlap with the picture (95 % interval)")
    rate_axis.set_ylim(-0.03, 1.03)
    overlap_axis.set_ylim(min(-0.05, min((_number(r["overlap"]) for r in rows), default=0) - 0.05), 1.03)
    if study.name == "capacity":
        critical = hebb_critical_load()
        for ax in axes:
            ax.axvline(critical, color="gray", linestyle="--", linewidth=1)
        branch = hebb_retrieval()
        overlap_axis.plot([a for a, _ in branch], [m for _, m in branch], color="black", linestyle="-.",
                          linewidth=1, zorder=3, label="correlation, theory: N large, T = 0")
        overlap_axis.plot([branch[0][0]], [branch[0][1]], "k.", zorder=3)
        rate_axis.text(critical * 1.04, 0.75, f"{critical:.3f}: correlation recording's\nlarge-N load where "
                       "recall\ncollapses, a few % of the\ncells wrong: no capacity\nfor exact recall",
                       color="gray", fontsize=7, va="center")
    elif study.name == "basins":
        xs = [_number(r["noise"]) for r in rows]
        overlap_axis.plot(sorted(set(xs)), [1 - 2 * x / 100 for x in sorted(set(xs))], color="gray",
                          linestyle=":", linewidth=1, label="the start's overlap")
    else:
        curve = glauber_retrieval()
        top = max(_number(r["temperature"]) for r in rows)
        overlap_axis.plot([t for t, _ in curve] + [max(top, 1.0)], [m for _, m in curve] + [0.0], color="black",
                          linestyle="-.", linewidth=1, zorder=3, label="correlation, theory: load -> 0")
        for ax in axes:
            ax.axvline(1.0, color="gray", linestyle="--", linewidth=1)
    for ax in axes:
        ax.set_xlabel(x_label)
        ax.grid(alpha=0.3)
    # One legend for both panels, below them, where no curve can run under it.
    handles, labels = [], []
    for ax in (overlap_axis, rate_axis):
        for handle, label in zip(*ax.get_legend_handles_labels()):
            if label not in labels:
                handles.append(handle)
                labels.append(label)
    rows_of_legend = math.ceil(len(labels) / 3)
    figure.legend(handles, labels, loc="lower center", ncol=min(3, len(labels)), fontsize=8, frameon=False)
    figure.suptitle(title + f" ({study.trials} trials of {study.probes} recalls a point)", fontsize=10)
    figure.tight_layout(rect=(0, 0.035 + 0.05 * rows_of_legend, 1, 1))
    return figure
