"""engram.studies: a trial is fixed by its study and index, whatever runs it
and in whatever order; the rows are the same from one thread or several;
the intervals are Student's t and Wilson's as documented; the theory's
curves solve their equations; a stop stops; and the output writes."""

import math
import pickle
import threading
import time

import numpy
import pytest

import engram
from engram import studies

SMALL = [
    studies.Capacity(width=5, height=4, patterns=(1, 2, 5), trials=5, probes=4, seed=7,
                     updates=("asynchronous", "synchronous", "stochastic"), temperature=0.3, sweeps=6),
    studies.Basins(width=5, height=4, patterns=3, noises=(0, 10, 30), trials=4, probes=3, seed=8),
    studies.Temperature(width=5, height=4, patterns=2, temperatures=(0.2, 1.5), sweeps=8, trials=3, probes=2),
]


@pytest.mark.parametrize("study", SMALL, ids=lambda s: s.name)
def test_a_trial_is_fixed_by_the_study_and_its_index(study):
    alone = [study.trial(index) for index in reversed(range(study.trials))][::-1]
    for threads in (1, 3):
        assert studies.run(study, threads=threads) == alone
    again = pickle.loads(pickle.dumps(study))
    assert again == study and again.trial(2) == alone[2]
    assert pickle.loads(pickle.dumps(study.trial)).__call__(1) == alone[1]
    rows = study.summary(alone)
    assert rows == study.summary(studies.run(study, threads=2))
    for row in rows:
        assert 0 <= row["exact"] <= row["recalls"] == study.trials * study.probes
        assert row["rate_low"] <= row["rate"] <= row["rate_high"]
        assert row["overlap_low"] <= row["overlap"] <= row["overlap_high"]
    with pytest.raises(ValueError, match="all"):
        study.summary(alone[:-1])


def test_the_capacity_rows_say_what_was_recalled():
    study = SMALL[0]
    rows = study.summary(studies.run(study))
    assert list(rows[0]) == ["rule", "update", "patterns", "load", "recalls", "exact", "rate", "rate_low",
                             "rate_high", "overlap", "overlap_low", "overlap_high", "unsettled"]
    assert [(r["rule"], r["update"], r["patterns"]) for r in rows] == [
        (rule, update, p) for rule in ("projection", "correlation")
        for update in ("asynchronous", "synchronous", "stochastic") for p in (1, 2, 5)]
    for row in rows:
        assert row["load"] == round(row["patterns"] / 20, 6)
        if row["patterns"] == 1 and row["update"] != "stochastic":
            # one picture and 2 cells of 20 flipped: every recall comes back whole
            assert (row["exact"], row["rate"], row["overlap"], row["unsettled"]) == (20, 1.0, 1.0, 0)
            assert row["rate_low"] == round(studies.wilson_interval(20, 20)[0], 6)
            assert row["rate_high"] == 1.0


def test_a_trial_gives_every_rule_and_update_the_same_starts():
    """The flips and seeds are drawn before any recall: a study of one
    rule gives that rule's rows of a study of both."""
    both = studies.Basins(width=6, height=5, patterns=4, noises=(10, 40), trials=3, probes=4, seed=3)
    one = studies.Basins(width=6, height=5, patterns=4, noises=(10, 40), trials=3, probes=4, seed=3,
                         rules=("correlation",))
    rows = both.summary(studies.run(both))
    assert one.summary(studies.run(one)) == [r for r in rows if r["rule"] == "correlation"]


def test_the_student_and_wilson_intervals():
    mean, low, high = studies.interval([1.0, 2.0, 3.0])
    half = 4.302652729749464 / math.sqrt(3)
    assert (mean, low, high) == (2.0, 2.0 - half, 2.0 + half)
    assert studies.interval([0.5]) == (0.5, None, None)
    assert studies.interval([0.25] * 8) == (0.25, 0.25, 0.25)
    # Wilson, worked out: 0 of 10 gives [0, z^2 / (10 + z^2)]
    z2 = studies.Z_975 ** 2
    low, high = studies.wilson_interval(0, 10)
    assert low == 0.0 and high == pytest.approx(z2 / (10 + z2), abs=1e-15)
    low, high = studies.wilson_interval(5, 10)
    assert low == pytest.approx(1 - high, abs=1e-15) and high == pytest.approx(0.7634069, abs=1e-7)


def test_the_t_quantiles():
    scipy_stats = pytest.importorskip("scipy.stats", reason="scipy is missing: the table stands unchecked")
    for df in list(range(1, 61)) + [75, 100, 250, 1000, 10 ** 6]:
        assert studies.t_quantile(df) == pytest.approx(scipy_stats.t.ppf(0.975, df), abs=2e-6), df


def test_the_theorys_curves_solve_their_equations():
    critical = studies.hebb_critical_load()
    assert 0.1375 < critical < 0.1385
    branch = studies.hebb_retrieval()
    load, overlap = branch[0]
    assert load == pytest.approx(critical, abs=1e-6) and 0.96 < overlap < 0.975
    assert branch[-1][0] < 1e-6 and branch[-1][1] == pytest.approx(1.0)
    for load, overlap in [p for p in branch if p[1] < 0.9999][::20]:
        # y from the overlap, erf(y) = overlap, by bisection; then the equation
        lo, hi = 0.0, 6.0
        for _ in range(200):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if math.erf(mid) < overlap else (lo, mid)
        equation = lo * (math.sqrt(2 * load) + 2 / math.sqrt(math.pi) * math.exp(-lo * lo))
        assert overlap == pytest.approx(equation, abs=1e-9)
    for temperature, overlap in studies.glauber_retrieval()[1:-1:37]:
        assert overlap == pytest.approx(math.tanh(overlap / temperature), abs=1e-12)


def test_a_stop_stops_the_trial_and_the_run():
    study = studies.Capacity(width=12, height=12, patterns=tuple(range(2, 80, 2)), trials=4, probes=200)
    began = time.monotonic()
    with pytest.raises(studies.Stopped):
        study.trial(0, stop=lambda: True)
    assert time.monotonic() - began < 2.0
    event = threading.Event()
    threading.Timer(0.3, event.set).start()
    began = time.monotonic()
    with pytest.raises(studies.Stopped):
        studies.run(study, threads=2, stop=event)
    assert time.monotonic() - began < 3.0


def test_the_csv_and_the_figure(tmp_path):
    study = studies.Temperature(width=4, height=4, patterns=1, temperatures=(0.3, 2.0), sweeps=4, trials=1,
                                probes=2)
    rows = study.summary(studies.run(study))
    assert rows[0]["overlap_low"] is None  # one trial: no Student interval
    studies.write_csv(rows, tmp_path / "t.csv")
    lines = (tmp_path / "t.csv").read_text().splitlines()
    assert lines[0] == "rule,temperature,recalls,exact,rate,rate_low,rate_high,overlap,overlap_low,overlap_high"
    assert lines[1].endswith(",,") and len(lines) == 5
    pytest.importorskip("matplotlib", reason="matplotlib is missing")
    for study in SMALL:
        figure = studies.plot(study, study.summary(studies.run(study)))
        assert len(figure.axes) == 2
        figure.savefig(tmp_path / f"{study.name}.svg")
        assert (tmp_path / f"{study.name}.svg").read_text().startswith("<?xml")


BAD_STUDIES = [
    (lambda: studies.Capacity(width=4, height=4, patterns=()), "patterns are counts"),
    (lambda: studies.Capacity(width=4, height=4, patterns=(3, 2)), "patterns are counts"),
    (lambda: studies.Capacity(width=4, height=4, patterns=(1,), noise=120), "percentage"),
    (lambda: studies.Capacity(width=4, height=4, patterns=(1,), trials=0), "at least 1"),
    (lambda: studies.Capacity(width=4, height=4, patterns=(1,), rules=("hebb",)), "a rule is"),
    (lambda: studies.Capacity(width=4, height=4, patterns=(1,), updates=("stochastic",)), "needs a temperature"),
    (lambda: studies.Capacity(width=4, height=4, patterns=(1,), updates=("parallel",)), "an update rule is"),
    (lambda: studies.Basins(width=4, height=4, patterns=2, noises=(101,)), "noises"),
    (lambda: studies.Temperature(width=4, height=4, patterns=2, temperatures=(0.0,)), "temperatures above 0"),
    (lambda: studies.Temperature(width=4, height=4, patterns=2, temperatures=(1.0,), sweeps=0), "sweeps"),
]


@pytest.mark.parametrize("make, message", BAD_STUDIES)
def test_bad_studies_are_value_errors(make, message):
    with pytest.raises(ValueError, match=message):
        make()
