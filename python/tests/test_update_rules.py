"""The synchronous and stochastic rules: held bit for bit against a model
written here in exact arithmetic (tools/reference.py's rounding), with
every rounding point of the field, the energy and Glauber's threshold; a
two-cycle, a temperature at which recall holds and one at which it does
not; seeds that repeat; the steps recall_steps yields; and bad arguments."""

import os
import signal
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy
import pytest

import engram
from reference import ext, f32


# ------------------------------------------------------------- the model

def field(W, s, u):
    """The program's local field: a float running sum over j ascending."""
    h = Fraction(0)
    for j in range(len(s)):
        h = f32(ext(h + s[j] * W[j][u]))
    return h


def energy(W, s, bias):
    m = len(s) - 1 if bias else len(s)
    total = Fraction(0)
    for i in range(m):
        for j in range(m):
            total = f32(ext(total + s[i] * W[i][j] * s[j]))
    return f32(ext(total * Fraction(-1, 2)))


LN2 = ext(Fraction(float.fromhex("0x1.62e42fefa39efp-1")) + Fraction(float.fromhex("0x1.abc9e3b39803fp-56")))


def threshold(draw):
    """ln((2K + 1) / (2^31 - 2K - 1)) by the steps the module documents,
    every one rounded to the extended type."""
    if draw >= 2 ** 29:
        return -threshold(2 ** 30 - 1 - draw)
    a = 2 * draw + 1
    b = 2 ** 31 - a
    k = 0
    while a << (k + 1) <= b:
        k += 1
    scaled = a << k
    if 2 * scaled * scaled <= b * b:
        scaled <<= 1
        k += 1
    m = ext(Fraction(scaled, b))
    s = ext(ext(m - 1) / ext(m + 1))
    z = ext(s * s)
    total = Fraction(0)
    for j in range(14, -1, -1):
        total = ext(ext(total * z) + ext(Fraction(1, 2 * j + 1)))
    return ext(ext(2 * s * total) - ext(k * LN2))


class Source:
    """The program's generator."""

    def __init__(self, seed):
        self.state = seed

    def draw(self):
        self.state = (self.state * 22695477 + 1) % 2 ** 32
        return (self.state >> 16) & 0x7FFF


def hold_bias(s, bias):
    return [-v for v in s] if bias and s[-1] == -1 else s


def overlaps(s, pictures):
    cells = pictures.shape[1] if len(pictures) else 0
    return [float(Fraction(sum(int(a) * int(b) for a, b in zip(s, p)), cells)) for p in pictures]


def model_synchronous(W, s, bias):
    """(states, changed per step, cycle) of the synchronous rule."""
    n = len(s)
    states, steps = [list(s)], []
    while True:
        fields = [field(W, s, u) for u in range(n)]
        nxt = [1 if h > 0 else -1 if h < 0 else s[u] for u, h in enumerate(fields)]
        changed = [u for u in range(n) if nxt[u] != s[u]]
        nxt = hold_bias(nxt, bias)
        if not changed or nxt == s:
            return states, steps, 0
        s = nxt
        steps.append(changed)
        states.append(s)
        if len(states) >= 3 and states[-3] == s:
            return states, steps, 2
        assert len(steps) < 10 * n, "the cases here settle or cycle by two"


def model_stochastic(W, s, bias, temperature, sweeps, seed):
    n = len(s)
    source = Source(seed)
    order = list(range(n))
    states, steps = [list(s)], []
    for _ in range(sweeps):
        for k in range(n - 1, 0, -1):
            j = source.draw() % (k + 1)
            order[j], order[k] = order[k], order[j]
        changed = []
        for u in order:
            draw = source.draw() * 32768 + source.draw()
            x = ext(2 * field(W, s, u) / Fraction(temperature))
            nxt = 1 if x > threshold(draw) else -1
            if nxt != s[u]:
                s = list(s)
                s[u] = nxt
                changed.append(u)
                s = hold_bias(s, bias)
        steps.append(changed)
        states.append(s)
    return states, steps, source.state


def small_networks():
    """Stored networks of 9 to 16 units, both rules, with and without the bias unit."""
    rng = numpy.random.default_rng(40)
    nets = []
    for rule, bias, (height, width), count in [("correlation", False, (4, 4), 3), ("projection", False, (3, 4), 4),
                                               ("correlation", True, (3, 3), 2), ("projection", True, (4, 3), 3)]:
        cells = rng.choice(numpy.array((-1, 1), numpy.int8), size=(count, height, width))
        nets.append((engram.store(cells, rule=rule, bias=bias), cells))
    return nets


def as_rows(net):
    return [[Fraction(float(w)) for w in row] for row in net.weights]


def units(net, picture):
    values = [int(v) for v in numpy.asarray(picture).reshape(-1)]
    return values + [1] if net.bias else values


def picture_of(net, s):
    return numpy.array(s[:net.width * net.height], numpy.int8).reshape(net.height, net.width)


@pytest.mark.parametrize("case", range(4))
def test_synchronous_recall_is_the_models(case):
    net, cells = small_networks()[case]
    W = as_rows(net)
    pictures = cells.reshape(len(cells), -1)
    rng = numpy.random.default_rng(case)
    cycles = set()
    for trial in range(12):
        start = rng.choice(numpy.array((-1, 1), numpy.int8), size=(net.height, net.width))
        states, steps, cycle = model_synchronous(W, units(net, start), net.bias)
        result = engram.recall(net, start, update="synchronous", random=engram.Random(trial))
        assert (result.cycle, result.steps) == (cycle, len(steps))
        assert result.changed.tolist() == [u for step in steps for u in step]
        assert result.state.tolist() == picture_of(net, states[-1]).tolist()
        assert result.energies.tolist() == [float(energy(W, s, net.bias)) for s in states]
        assert result.overlaps.tolist() == [overlaps(s, pictures) for s in states]
        yielded = list(engram.recall_steps(net, start, update="synchronous"))
        assert [u.tolist() for u, _ in yielded] == steps
        assert [p.tolist() for _, p in yielded] == [picture_of(net, s).tolist() for s in states[1:]]
        cycles.add(cycle)
    assert cycles <= {0, 2}


@pytest.mark.parametrize("case", range(4))
def test_stochastic_recall_is_the_models(case):
    net, cells = small_networks()[case]
    W = as_rows(net)
    pictures = cells.reshape(len(cells), -1)
    for trial, temperature in enumerate((0.05, 0.4, 1.0, 3.0)):
        seed = 1000 * case + trial
        start = engram.initial_state(net, cells[0], noise=20, random=engram.Random(seed))
        states, steps, after = model_stochastic(W, units(net, start), net.bias, temperature, 3, seed)
        rng = engram.Random(seed)
        result = engram.recall(net, start, random=rng, update="stochastic", temperature=temperature, sweeps=3)
        assert rng.state == after
        assert result.steps == 3 and result.cycle == 0
        assert result.changed.tolist() == [u for step in steps for u in step]
        assert result.state.tolist() == picture_of(net, states[-1]).tolist()
        assert result.energies.tolist() == [float(energy(W, s, net.bias)) for s in states]
        assert result.overlaps.tolist() == [overlaps(s, pictures) for s in states]
        yielded = list(engram.recall_steps(net, start, random=engram.Random(seed), update="stochastic",
                                           temperature=temperature, sweeps=3))
        assert [u.tolist() for u, _ in yielded] == steps
        assert [p.tolist() for _, p in yielded] == [picture_of(net, s).tolist() for s in states[1:]]


# ----------------------------------------------------- what the rules do

def test_two_units_that_oppose_each_other_turn_together_for_ever():
    net = engram.Network.from_weights(numpy.array([[0, -1], [-1, 0]], numpy.float32), 2, 1)
    result = engram.recall(net, [[1, 1]], update="synchronous")
    assert (result.cycle, result.steps, result.changed.tolist()) == (2, 2, [0, 1, 0, 1])
    assert result.state.tolist() == [[1, 1]]
    steps = list(engram.recall_steps(net, [[1, 1]], update="synchronous"))
    assert [(u.tolist(), p.tolist()) for u, p in steps] == [([0, 1], [[-1, -1]]), ([0, 1], [[1, 1]])]
    # one unit at a time, the program's rule settles at once on one of the two
    settled = engram.recall(net, [[1, 1]], random=engram.Random(3))
    assert sorted(settled.state.tolist()[0]) == [-1, 1]


def test_a_stored_network_falls_into_a_two_cycle_where_the_programs_rule_settles():
    """Three pictures stored by correlation: from some noisy starts every
    unit at once swings between two states; one unit at a time, recall
    from the same start settles."""
    rng = numpy.random.default_rng(2)
    cells = rng.choice(numpy.array((-1, 1), numpy.int8), size=(6, 5, 5))
    net = engram.store(cells, rule="correlation")
    found = 0
    for seed in range(60):
        start = engram.initial_state(net, cells[0], noise=45, random=engram.Random(seed))
        result = engram.recall(net, start, update="synchronous")
        if result.cycle != 2:
            continue
        found += 1
        pictures = [start] + [p for _, p in engram.recall_steps(net, start, update="synchronous")]
        assert (pictures[-3] == pictures[-1]).all() and (pictures[-2] != pictures[-1]).any()
        assert result.energies[-3] == result.energies[-1] == engram.energy(net, result.state)
        assert (result.overlaps[-3] == result.overlaps[-1]).all()
        engram.recall(net, start, random=engram.Random(seed))  # settles: no DoesNotSettle
    assert found >= 3


def mean_overlap(net, picture, temperature, seed):
    result = engram.recall(net, picture, random=engram.Random(seed), update="stochastic",
                           temperature=temperature, sweeps=40, patterns=picture[None])
    return float(result.overlaps[20:, 0].mean())


def test_recall_holds_at_a_low_temperature_and_not_at_a_high_one():
    """Three pictures of 100 cells stored by correlation (load 0.03): at
    T = 0.3 the state stays by the picture (the theory's overlap at a low
    load is 0.998), at T = 2 it is lost, its overlap near 0."""
    rng = numpy.random.default_rng(5)
    cells = rng.choice(numpy.array((-1, 1), numpy.int8), size=(3, 10, 10))
    net = engram.store(cells, rule="correlation")
    for seed in range(4):
        assert mean_overlap(net, cells[0], 0.3, seed) > 0.9
        assert abs(mean_overlap(net, cells[0], 2.0, seed)) < 0.35


def test_seeds_repeat_and_the_source_goes_on_by_three_draws_a_unit_less_one_a_sweep():
    net, cells = small_networks()[0]
    runs = []
    for _ in range(2):
        rng = engram.Random(77)
        result = engram.recall(net, cells[1], random=rng, update="stochastic", temperature=0.7, sweeps=4)
        runs.append((result.changed.tolist(), result.energies.tobytes(), rng.state))
    assert runs[0] == runs[1]
    expected = Source(77)
    for _ in range(4 * (3 * net.units - 1)):
        expected.draw()
    assert runs[0][2] == expected.state
    rng = engram.Random(77)
    engram.recall(net, cells[1], random=rng, update="synchronous")
    assert rng.state == 77  # the synchronous rule draws nothing
    shared = engram.recall(net, cells[1], update="stochastic", temperature=0.7, sweeps=2)
    assert shared.steps == 2


def test_the_programs_rule_is_the_default_and_unchanged():
    net, cells = small_networks()[1]
    start = engram.initial_state(net, cells[0], noise=30, random=engram.Random(8))
    default = engram.recall(net, start, random=engram.Random(9))
    named = engram.recall(net, start, random=engram.Random(9), update="asynchronous")
    assert default.changed.tolist() == named.changed.tolist() and default.state.tolist() == named.state.tolist()
    assert default.update == "asynchronous" and default.energies is None and default.overlaps is None
    assert default.steps == default.changes == len(default.changed)


def test_the_overlaps_are_with_the_stored_pictures_or_those_given():
    net, cells = small_networks()[0]
    assert net.pictures.tolist() == cells.tolist()
    more = -cells[:1]
    net.add(more)
    assert net.pictures.shape == (4, 4, 4)
    result = engram.recall(net, cells[0], update="synchronous")
    assert result.overlaps.shape == (result.steps + 1, 4)
    assert result.overlaps[0].tolist()[0] == 1.0 and result.overlaps[0].tolist()[3] == -1.0
    given = engram.recall(net, cells[0], update="synchronous", patterns=cells[1:3])
    assert given.overlaps.shape == (given.steps + 1, 2)
    loaded = engram.Network.from_weights(net.weights, 4, 4)
    assert engram.recall(loaded, cells[0], update="synchronous").overlaps.shape == (1, 0)


def test_a_synchronous_recall_that_does_not_settle_yields_its_steps_then_raises():
    """A twisted shift register of 4 units: 13 steps and 39 changes, and the
    next step would pass 40."""
    w = numpy.zeros((4, 4), numpy.float32)
    for u in range(1, 4):
        w[u - 1, u] = 1
    w[3, 0] = -1
    net = engram.Network.from_weights(w, 4, 1)
    with pytest.raises(engram.DoesNotSettle) as raised:
        engram.recall(net, [[1, -1, 1, -1]], update="synchronous")
    assert raised.value.changes == 39 and raised.value.state.tolist() == [[-1, -1, 1, -1]]
    assert len(raised.value.changed) == 39 and not hasattr(raised.value, "_states")
    steps = []
    with pytest.raises(engram.DoesNotSettle, match="after 39 changes"):
        for step in engram.recall_steps(net, [[1, -1, 1, -1]], update="synchronous"):
            steps.append(step)
    assert len(steps) == 13 and steps[-1][1].tolist() == [[-1, -1, 1, -1]]
    assert sum(len(u) for u, _ in steps) == 39
    assert engram.recall(net, [[1, 1, 1, 1]], update="synchronous").cycle == 8


BAD_ARGUMENTS = [
    (dict(update="parallel"), "update must be"),
    (dict(update="stochastic"), "needs temperature"),
    (dict(update="stochastic", temperature=1.0), "needs temperature"),
    (dict(update="stochastic", sweeps=3), "needs temperature"),
    (dict(update="stochastic", temperature=0, sweeps=3), "finite number above 0"),
    (dict(update="stochastic", temperature=-1.0, sweeps=3), "finite number above 0"),
    (dict(update="stochastic", temperature=float("nan"), sweeps=3), "finite number above 0"),
    (dict(update="stochastic", temperature=float("inf"), sweeps=3), "finite number above 0"),
    (dict(update="stochastic", temperature=True, sweeps=3), "finite number above 0"),
    (dict(update="stochastic", temperature=1.0, sweeps=-1), "sweeps must be"),
    (dict(update="stochastic", temperature=1.0, sweeps=2.5), "sweeps must be"),
    (dict(update="synchronous", temperature=1.0), "are for update=\"stochastic\""),
    (dict(sweeps=4), "are for update=\"stochastic\""),
    (dict(patterns=numpy.ones((1, 4, 4))), "patterns= gives the overlaps"),
    (dict(update="synchronous", patterns=numpy.ones((1, 3, 4))), "do not fit"),
    (dict(update="synchronous", patterns=numpy.zeros((1, 4, 4))), "must hold \\+1 and -1"),
]


@pytest.mark.parametrize("words, message", BAD_ARGUMENTS)
def test_bad_arguments_are_value_errors(words, message):
    net, cells = small_networks()[0]
    with pytest.raises(ValueError, match=message):
        engram.recall(net, cells[0], random=engram.Random(1), **words)
    if "patterns" not in words:
        with pytest.raises(ValueError, match=message):
            engram.recall_steps(net, cells[0], random=engram.Random(1), **words)


def test_ctrl_c_stops_a_long_stochastic_recall_soon():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, threading, time
        import numpy, engram
        signal.signal(signal.SIGINT, signal.default_int_handler)
        cells = numpy.random.default_rng(0).choice((-1, 1), size=(3, 60, 60)).astype("int8")
        net = engram.store(cells, rule="correlation")
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            engram.recall(net, cells[0], random=engram.Random(1), update="stochastic", temperature=1.5,
                          sweeps=100000, threads=1)
            print("finished", time.monotonic() - start)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start)
    """)], capture_output=True, text=True, timeout=60,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert done.returncode == 0, done.stderr
    verdict, seconds = done.stdout.split()
    assert verdict == "interrupted" and float(seconds) < 2.0
