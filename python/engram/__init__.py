"""engram: a discrete Hopfield network on black-and-white pictures.

The engine of the engram program, in-process, with the program's exact bits:
a run of the program with its clock at T is reproduced by ``Random(T & 0xFFFF)``
with the same files and options (the same energies, the same changed units in
the same order, the same final state, the same weight file).

    pats = engram.read_patterns("letters.txt")
    net = engram.store(pats.cells)                       # projection recording
    rng = engram.Random(7)
    s0 = engram.initial_state(net, pats.cells[0], noise=20, random=rng)
    res = engram.recall(net, s0, random=rng)
    print(engram.energy(net, s0), engram.energy(net, res.state), res.changes)

Pictures are NumPy int8 arrays of +1 (active, '@') and -1 (inactive, '.'),
shaped (height, width); several are (P, height, width), or (P, width * height)
where the width and height are known. Paths are str, bytes or os.PathLike.

Recall by the program's rule (update="asynchronous", the default), or by
two others the program does not have: update="synchronous" (every unit at
once from the same state; result.cycle 2 for a two-cycle) and
update="stochastic" (Glauber's units at a temperature, for a number of
sweeps). Both record every step's energy and overlaps; engram.studies runs
capacity, basin and temperature studies over them.

Random sources: Random(seed) is the program's own, seeded as the program
seeds it from its clock. A call given no random= draws from one source that
the module shares, seeded once from the clock's second at the first such call
(as the program seeds its own), so that successive calls differ; such calls
take turns with each other. Give each thread or loop its own Random to repeat
a run or to run side by side.
"""

import dataclasses
import functools
import inspect
import os
import threading
import time
import typing

import numpy

from . import _engram

__version__ = _engram.version()

__all__ = [
    "Error", "FileError", "DoesNotSettle", "Patterns", "Network", "Random", "RecallResult",
    "read_patterns", "read_seed", "store", "load", "initial_state", "recall", "recall_steps",
    "energy", "local_field", "MAX_UNITS", "UPDATES", "__version__",
]

MAX_UNITS = 16383  # the program's limit on the units of a network


class Error(Exception):
    """A failure the program reports, with its message (without "Error NAME:")."""


class FileError(Error):
    """A failure about a file: .file is its name as given (a str), .line the
    line the message names (0 where it names none)."""

    def __init__(self, message, file, line):
        super().__init__(message)
        self.file = file
        self.line = line

    def __reduce__(self):
        return type(self), (str(self), self.file, self.line), self.__dict__


class DoesNotSettle(Error):
    """A recall that did not settle within 10 changes per unit: .state is the
    state reached, .changes the changes made."""

    def __init__(self, message, state, changes):
        super().__init__(message)
        self.state = state
        self.changes = changes

    def __reduce__(self):
        return type(self), (str(self), self.state, self.changes), self.__dict__


Network = _engram.Network
Random = _engram.Random
for _class in (Network, Random):
    _class.__module__ = __name__


@dataclasses.dataclass
class Patterns:
    """The pictures of a pattern file: cells (P, height, width) int8 of +1/-1,
    their labels in file order, and the picture size."""
    cells: numpy.ndarray
    labels: list
    width: int
    height: int


@dataclasses.dataclass
class RecallResult:
    """The end of a recall: the final state (height, width) int8, the units
    changed in order of change, and how many changes there were.

    The synchronous and stochastic rules fill in the rest: update, the rule;
    steps, the steps made (synchronous steps that changed a unit, or
    sweeps; for the program's rule every change is a step); cycle, for the
    synchronous rule 0 where recall settled, 2 where it ended in a two-cycle
    (the last two states alternate for ever) and k for a cycle of k states
    (only on weights whose two triangles differ); energies, (steps + 1,)
    float32, energy() of the start and of the state after every step; and
    overlaps, (steps + 1, P) float64, for every such state the overlap
    (1/N) sum s[i] p[i] over the N picture cells with each of the P pictures
    (the network's own, or patterns=). The program's rule leaves energies
    and overlaps None."""
    state: numpy.ndarray
    changed: numpy.ndarray
    changes: int
    update: str = "asynchronous"
    steps: int = 0
    cycle: int = 0
    energies: typing.Optional[numpy.ndarray] = None
    overlaps: typing.Optional[numpy.ndarray] = None


def _threads(threads):
    """threads as a count for the library (0: one per usable CPU), or ValueError."""
    if isinstance(threads, bool) or not isinstance(threads, (int, numpy.integer)) or threads < 0:
        raise ValueError(f"threads must be 0 (one per usable CPU) or a positive count, not {threads!r}")
    return int(threads)


def _path(path):
    """path as the bytes of the name the library opens: str, bytes or
    os.PathLike, anything else a TypeError; a NUL byte is a ValueError."""
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError(f"embedded null byte in the path {path!r}")
    return name


def _flag(value, what):
    """value as a bool, or ValueError unless it is one (True, False, NumPy's)."""
    if not isinstance(value, (bool, numpy.bool_)):
        raise ValueError(f"{what} must be True or False, not {value!r}")
    return bool(value)


def _bipolar(array, what):
    """array as int8 after checking that it holds +1 and -1 only."""
    values = numpy.asarray(array)
    if values.dtype.kind not in "iuf":
        raise ValueError(f"{what} must be numbers, +1 and -1, not of type {values.dtype}")
    good = (values == 1) | (values == -1)
    if not good.all():
        raise ValueError(f"{what} must hold +1 and -1 only, not {values[~good].flat[0]!r}")
    return numpy.ascontiguousarray(values, dtype=numpy.int8)


def _check_size(width, height, bias):
    """ValueError unless width x height (with the bias unit) fits the program's limit."""
    units = width * height + (1 if bias else 0)
    if width < 1 or height < 1:
        raise ValueError(f"width and height must be at least 1, not {width} x {height}")
    if units > MAX_UNITS:
        raise ValueError(f"a picture of {width} x {height}{' with the bias unit' if bias else ''} "
                         f"has {units} units, more than the limit of {MAX_UNITS}")


def _pictures(cells, width, height, what="cells"):
    """Pictures as (count, width, height, int8 array): (P, height, width); and
    where the width and height are known (given, or the network's), one
    (height, width) picture, one of width * height cells, or (P, width *
    height) rows. Any other shape is a ValueError: a 2-D array is no pictures
    by itself."""
    if isinstance(cells, Patterns):
        cells = cells.cells
    values = numpy.asarray(cells)
    if (width is None) != (height is None):
        raise ValueError(f"give both width and height, not only width={width}, height={height}")
    known = width is not None
    if values.ndim == 3:
        if known and values.shape[1:] != (height, width):
            raise ValueError(f"{what} of shape {values.shape} do not fit width {width}, height {height}")
        count, height, width = values.shape
    elif known and values.shape in ((height, width), (width * height,)):
        count = 1
    elif known and values.ndim == 2 and values.shape[1] == width * height:
        count = values.shape[0]
    elif known:
        raise ValueError(f"{what} of shape {values.shape} are no pictures of {width} x {height}: "
                         f"(P, {height}, {width}), one ({height}, {width}) picture, or (P, "
                         f"width * height = {width * height}) rows")
    else:
        raise ValueError(f"{what} must be (P, height, width) pictures, not of shape {values.shape}; "
                         f"one picture is cells[None], and (P, units) rows need width= and height=")
    return count, width, height, _bipolar(values, what)


def _labels(labels):
    """Labels as the bytes the library writes: UTF-8, a byte read that was no
    UTF-8 (kept as a surrogate) as it was."""
    return [str(label).encode("utf-8", "surrogateescape") for label in labels]


def read_patterns(path):
    """Reads a pattern file as the program's -p does: a Patterns with .cells
    (P, height, width) int8, .labels, .width and .height. Raises FileError or
    Error with the program's message."""
    width, height, labels, cells = _engram.read_patterns(_path(path))
    return Patterns(cells=cells, labels=list(labels), width=width, height=height)


def read_seed(path, width, height):
    """Reads a seed file (-s) for pictures of width x height: (height, width) int8."""
    _check_size(width, height, False)
    return _engram.read_seed(_path(path), width, height)


def store(cells, rule=None, bias=None, threads=0, width=None, height=None, into=None,
          report=None):
    """Stores pictures as the program does and returns a Network.

    cells: (P, height, width) of +1/-1 (a Patterns works too); with width
    and height given, also (P, width * height) rows or one (height, width)
    picture. rule: "projection" (the default) or "correlation" (-c). bias:
    True for the bias unit of -m (default False). threads: 0 for one per
    usable CPU. into: a Network made by store, which takes the pictures after
    its own (the same bits as storing them all at once; one picture is
    accepted); it is changed and returned. report: a callable given
    the program's storing report piece by piece as the program writes it out
    ("Storing vector E..." then "ok\n", or "FAILED\n"), e.g. sys.stdout.write;
    a Patterns' labels name its pictures there, else their numbers from 1."""
    if rule is not None and (not isinstance(rule, str) or rule not in ("projection", "correlation")):
        raise ValueError(f'rule must be "projection" or "correlation", not {rule!r}')
    if bias is not None:
        bias = _flag(bias, "bias")
    threads = _threads(threads)
    if into is not None:
        if not isinstance(into, Network):
            raise ValueError(f"into must be an engram.Network, not {into!r}")
        if (bias is not None and bias != into.bias) or rule not in (None, getattr(into, "_rule", rule)):
            raise ValueError("into= takes more pictures by its own rule and bias")
        into.add(cells, threads=threads, report=report)
        return into
    rule = rule or "projection"
    bias = bool(bias)
    count, width, height, values = _pictures(cells, width, height)
    _check_size(width, height, bias)
    labels = _labels(cells.labels) if isinstance(cells, Patterns) else None
    net = _engram.store(values, count, width, height, rule == "correlation", bias, threads,
                        report, labels)
    net._rule = rule
    net.pictures = values.reshape(count, height, width)
    if isinstance(cells, Patterns):
        net.labels = list(cells.labels)
    return net


def _add(self, cells, threads=0, report=None):
    """Stores more pictures after those of this network, as if they had all
    been stored at once (the same bits); only for a network made by store.
    cells and report as for store; one (height, width) picture is taken as
    one picture. A failure (Ctrl-C among them) leaves the
    network as it was: the work is done on a copy of the weights, which
    takes as much memory again while it lasts."""
    threads = _threads(threads)
    if not self.can_add:
        raise ValueError("pictures can be added only to a network made by store, "
                         "not to one loaded or made from weights")
    count, width, height, values = _pictures(cells, self.width, self.height)
    labels = _labels(cells.labels) if isinstance(cells, Patterns) else None
    self._add(values, count, threads, report, labels)
    # new lists: a copy of the network shares the old ones
    if hasattr(self, "pictures"):
        self.pictures = numpy.concatenate([self.pictures, values.reshape(count, height, width)])
    if hasattr(self, "labels") and isinstance(cells, Patterns):
        self.labels = self.labels + list(cells.labels)
    return self


def _save(self, path, threads=0):
    """Writes the program's weight file to path, byte for byte. A failed save
    leaves the file that was there as it was, and no temporary file (one
    ended by a signal leaves none either, where the file system takes a file
    without a name until it is complete)."""
    self._save(_path(path), _threads(threads))


def _from_weights(w, width, height, bias=False):
    """A Network of any (units, units) finite weights of a real floating
    type, row-major, rounded to float32 as the network keeps them (float32
    ones as they are); it recalls and saves like any other, but takes no more
    pictures. NaN, an infinity or a value beyond float32's range is a
    ValueError."""
    bias = _flag(bias, "bias")
    _check_size(width, height, bias)
    units = width * height + (1 if bias else 0)
    values = numpy.asarray(w)
    if values.shape != (units, units):
        raise ValueError(f"the weights must be ({units}, {units}) for {width} x {height}"
                         f"{' with the bias unit' if bias else ''}, not {values.shape}")
    if values.dtype.kind != "f":
        raise ValueError(f"the weights must be of a real floating type, not {values.dtype}")
    with numpy.errstate(over="ignore", invalid="ignore"):
        single = numpy.ascontiguousarray(values, dtype=numpy.float32)
    bad = ~numpy.isfinite(single)
    if bad.any():
        row, column = (int(i) for i in numpy.argwhere(bad)[0])
        given = values[row, column]
        reason = "not a number" if numpy.isnan(given) else "infinite" if numpy.isinf(given) else \
            "beyond the float32 range"
        raise ValueError(f"the weights must be finite float32 numbers: [{row}, {column}] = {given!r} "
                         f"is {reason}")
    return _engram.from_weights(single, width, height, bias)


def _rebuilt_network(parts):
    """The network of a pickle: its parts, made whole again bit for bit."""
    return _engram.network_from_parts(parts)


def _reduce_network(self):
    return _rebuilt_network, (_engram.network_parts(self),), (self.__dict__ or None)


def _random_at(state):
    """A source in the given state (a pickle's)."""
    random = Random(0)
    random.state = state
    return random


Network.add = _add
Network.save = _save
Network.from_weights = staticmethod(_from_weights)
Network.__repr__ = lambda self: (f"<engram.Network {self.width} x {self.height}"
                                 f"{' + bias' if self.bias else ''}, {self.units} units>")
Network.__reduce__ = _reduce_network
Random.__repr__ = lambda self: f"<engram.Random, state {self.state:#010x}>"
Random.__reduce__ = lambda self: (_random_at, (self.state,))
Network.__doc__ = """A stored, loaded or given network.

    .weights   (units, units) float32, read-only, a view (no copy)
    .stored    bool per stored picture, False where the program reports "FAILED"
    .residuals float32 per stored picture (projection recording): its residual's
               squared norm, what it held that the pictures before it did not;
               0 where "FAILED", rounding alone (tiny, reported "ok") for a copy
               or a combination of earlier pictures; empty otherwise
    .pictures  a stored network's pictures, (P, height, width) int8, in order
    .labels    and their labels, where they came as a Patterns
    .units, .width, .height, .bias
    .save(path), .add(cells), Network.from_weights(w, width, height, bias=False)

    It pickles and copies (copy.copy, copy.deepcopy) with its weights exactly,
    and a network made by store still takes more pictures after."""


def load(path, threads=0):
    """Reads a weight file as the program's -w does and returns a Network."""
    return _engram.load(_path(path), _threads(threads))


_shared_random = None  # the source of calls given no random=, seeded at the first
_shared_lock = threading.RLock()  # held by such a call while it draws


def _shared_source():
    """The module's shared source (with _shared_lock held): seeded once, from
    the clock's second as the program seeds its own."""
    global _shared_random
    if _shared_random is None:
        _shared_random = Random(int(time.time()) & 0xFFFF)
    return _shared_random


def _after_fork():
    """A forked process draws numbers of its own: the shared source it
    inherited, its process id mixed in (a bijection, so no two processes
    share a sequence); and the lock is free, whoever held it."""
    global _shared_lock
    _shared_lock = threading.RLock()
    source = _shared_source()
    source.state = (source.state ^ (os.getpid() * 0x9E3779B1)) & 0xFFFFFFFF


os.register_at_fork(after_in_child=_after_fork)


def _draws(function):
    """function, whose argument random= is a source: given None, the call
    draws from the shared source, holding it until it returns."""
    signature = inspect.signature(function)

    @functools.wraps(function)
    def call(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        if bound.arguments.get("random") is not None:
            return function(*args, **kwargs)
        with _shared_lock:
            bound.arguments["random"] = _shared_source()
            return function(*bound.args, **bound.kwargs)
    return call


def _source(random):
    """random, checked to be the program's source."""
    if not isinstance(random, Random):
        raise ValueError(f"random must be an engram.Random (the program's source), not {random!r}")
    return random


def _full_state(net, state, what="the state"):
    """A (height, width) or (units,) or (width * height,) picture as the
    network's int16 units, the bias unit at +1."""
    values = numpy.asarray(state)
    picture = net.width * net.height
    if values.shape == (net.height, net.width) or values.shape == (picture,):
        values = _bipolar(values, what).reshape(picture)
        if net.bias:
            values = numpy.append(values, numpy.int8(1))
    elif values.shape == (net.units,):
        values = _bipolar(values, what)
    else:
        raise ValueError(f"{what} must be ({net.height}, {net.width}) or ({net.units},), "
                         f"not of shape {values.shape}")
    return values.astype(numpy.int16)


def _picture(net, units):
    """The picture units of a state, (height, width) int8."""
    return numpy.asarray(units[:net.width * net.height], dtype=numpy.int8).reshape(net.height, net.width)


@_draws
def initial_state(net, start=None, noise=0, random=None, patterns=None):
    """The state recall starts from, as the program sets it up.

    start: a (height, width) picture (a seed file's or any), a label of the
    pictures the network was stored from (or of patterns=, a Patterns, as -t
    with -p), or None for every cell inactive. noise: a percentage 0..100,
    drawn exactly as -n does (one draw of random per unit; None: the shared
    source). Returns (height, width) int8."""
    if isinstance(noise, bool) or not isinstance(noise, (int, numpy.integer)) or not 0 <= noise <= 100:
        raise ValueError(f"noise is a whole percentage 0..100, as -n takes it, not {noise!r}")
    random = _source(random)
    if isinstance(start, str):
        source = patterns if patterns is not None else (
            Patterns(net.pictures, net.labels, net.width, net.height) if hasattr(net, "labels") else None)
        if source is None:
            raise Error(f'Missing patternfile for "{start}"')
        if start not in source.labels:
            raise Error(f'Testpattern "{start}" not found')
        start = numpy.asarray(source.cells)[source.labels.index(start)]
    cells = None
    if start is not None:
        values = numpy.asarray(start)
        if values.shape not in ((net.height, net.width), (net.width * net.height,)):
            raise ValueError(f"the start must be ({net.height}, {net.width}), not of shape {values.shape}")
        cells = _bipolar(values, "the start").reshape(-1)
    return _picture(net, _engram.initial_state(net, cells, int(noise), random))


UPDATES = ("asynchronous", "synchronous", "stochastic")


def _update_rule(update, temperature, sweeps):
    """(update, temperature, sweeps) checked: the last two for the stochastic rule alone."""
    if not isinstance(update, str) or update not in UPDATES:
        raise ValueError(f'update must be "asynchronous", "synchronous" or "stochastic", not {update!r}')
    if update != "stochastic":
        if temperature is not None or sweeps is not None:
            raise ValueError(f'temperature= and sweeps= are for update="stochastic", not {update!r}')
        return update, None, None
    if temperature is None or sweeps is None:
        raise ValueError('update="stochastic" needs temperature= (above 0) and sweeps= (how many)')
    if isinstance(temperature, bool) or not isinstance(temperature, (int, float, numpy.integer, numpy.floating)) \
            or not 0 < float(temperature) < float("inf"):
        raise ValueError(f"the temperature must be a finite number above 0, not {temperature!r}")
    if isinstance(sweeps, bool) or not isinstance(sweeps, (int, numpy.integer)) or sweeps < 0:
        raise ValueError(f"sweeps must be a whole number, 0 or more, not {sweeps!r}")
    return update, float(temperature), int(sweeps)


def _overlap_pictures(net, patterns):
    """The pictures of the overlaps, (P, units of the picture) int8: patterns
    (a Patterns or (P, height, width)), or else the network's own, or none."""
    if patterns is None:
        patterns = getattr(net, "pictures", None)
        if patterns is None:
            return numpy.zeros((0, net.width * net.height), numpy.int8)
    count, _, _, values = _pictures(patterns, net.width, net.height, "patterns")
    return values.reshape(count, net.width * net.height)


def _by_rule(net, units, random, threads, update, temperature, sweeps, patterns, keep_states):
    """A synchronous or stochastic recall through the library: its tuple
    (state, changed, step_changes, steps, cycle, energies, overlaps, states)."""
    pictures = _overlap_pictures(net, patterns)
    if update == "synchronous":
        return _engram.recall_synchronous(net, units, threads, pictures, len(pictures), keep_states)
    return _engram.recall_stochastic(net, units, temperature, sweeps, random, threads, pictures,
                                     len(pictures), keep_states)


@_draws
def recall(net, state, random=None, threads=0, update="asynchronous", temperature=None, sweeps=None,
           patterns=None):
    """Recalls from state and returns a RecallResult. The GIL is released meanwhile.

    update="asynchronous" (the default) is the program's rule, with its
    bits: until a whole scan changes no unit, drawing its shuffles from
    random (give the source initial_state drew from to repeat a run of the
    program; None: the shared source); DoesNotSettle past 10 changes per unit.

    update="synchronous": every unit takes the state the sign of its local
    field (the program's sum) gives it in the same state, a zero field
    leaving it as it is, all at once, step after step, until a step would
    change nothing (cycle 0) or comes back to the state two steps before
    (cycle 2: a two-cycle) or to another earlier state (cycle k); no draws;
    DoesNotSettle where the changes would pass 10 per unit first.

    update="stochastic" with temperature=T and sweeps=S: Glauber's units,
    a unit taking +1 with probability 1 / (1 + e^(-2h/T)) for its local
    field h (the program's sum). A sweep shuffles the order as a pass of the
    program does (units - 1 draws), then visits every unit in it with two
    draws r1 and r2, and the unit takes +1 when 2h/T exceeds
    ln((2K + 1) / (2^31 - 2K - 1)), K = 32768 r1 + r2, both sides worked out
    by fixed arithmetic in the extended type: a seed gives the same run on
    every machine. Changes apply at once.

    Under both, a bias unit turned off turns the picture over (as in the
    program), and energies and overlaps record every step; patterns= (a
    Patterns or (P, height, width)) gives the pictures of the overlaps,
    by default the network's own (none for a loaded one)."""
    update, temperature, sweeps = _update_rule(update, temperature, sweeps)
    random = _source(random)
    threads = _threads(threads)
    if update == "asynchronous":
        if patterns is not None:
            raise ValueError('patterns= gives the overlaps of update="synchronous" and "stochastic"')
        final, changed, changes = _engram.recall(net, _full_state(net, state), random, threads)
        return RecallResult(state=_picture(net, final), changed=changed, changes=changes, steps=changes)
    final, changed, _, steps, cycle, energies, overlaps, _ = _by_rule(
        net, _full_state(net, state), random, threads, update, temperature, sweeps, patterns, False)
    return RecallResult(state=_picture(net, final), changed=changed, changes=len(changed), update=update,
                        steps=steps, cycle=cycle, energies=energies, overlaps=overlaps)


@_draws
def recall_steps(net, state, random=None, threads=0, update="asynchronous", temperature=None, sweeps=None,
                 energies=False):
    """Recall step by step; the recall runs whole when this is called, and
    one that does not settle raises DoesNotSettle after its last step.

    The program's rule yields (unit, state) after every change, the state a
    (height, width) copy; unit width * height is the bias unit, whose change
    inverts the picture. update="synchronous" and "stochastic" (with
    temperature and sweeps, as recall takes them) yield (units, state) after
    every step: units the int32 array of the units the step changed (in
    ascending order for a synchronous step, in order of change for a
    sweep; the bias unit among them turns the picture over).

    With energies=True every item carries the state's energy as well,
    (unit, state, energy) or (units, state, energy): the value energy()
    gives that state (the same float, the program's bits). For the
    program's rule they are worked out together, at about the cost of the
    recall (energy() of each state sums the whole matrix anew)."""
    update, temperature, sweeps = _update_rule(update, temperature, sweeps)
    energies = _flag(energies, "energies")
    random = _source(random)
    threads = _threads(threads)
    units = _full_state(net, state)
    if update != "asynchronous":
        return _steps_by_rule(net, units, random, threads, update, temperature, sweeps, energies)
    failure = None
    try:
        _, changed, _ = _engram.recall(net, units, random, threads)
    except DoesNotSettle as unsettled:
        failure = unsettled
        changed = getattr(unsettled, "changed", None)
        if changed is None:
            changed = []
    values = None
    if energies:
        values = _engram.step_energies(net, units, numpy.asarray(changed, dtype=numpy.int32), threads)[1:]
    return _replay(net, units, changed, failure, values)


def _steps_by_rule(net, units, random, threads, update, temperature, sweeps, with_energies):
    """The steps of a synchronous or stochastic recall, made whole here, as
    recall_steps yields them; where it does not settle, its failure after them."""
    failure = None
    try:
        _, changed, step_changes, _, _, energies, _, states = _by_rule(
            net, units, random, threads, update, temperature, sweeps, numpy.zeros((0, net.height, net.width)),
            True)
    except DoesNotSettle as unsettled:
        failure = unsettled
        changed = unsettled.changed
        step_changes = vars(unsettled).pop("_step_changes")
        states = vars(unsettled).pop("_states")
        energies = [_engram.energy(net, kept, threads) for kept in states] if with_energies else None
    return _yield_steps(net, changed, step_changes, states, failure, energies if with_energies else None)


def _yield_steps(net, changed, step_changes, states, failure, energies=None):
    end = 0
    for k, count in enumerate(step_changes):
        if energies is None:
            yield changed[end:end + count].copy(), _picture(net, states[k + 1])
        else:
            yield changed[end:end + count].copy(), _picture(net, states[k + 1]), float(energies[k + 1])
        end += count
    if failure is not None:
        raise failure


def _replay(net, units, changed, failure, energies=None):
    """Yields (unit, picture), or (unit, picture, energy) where energies are
    given, for each change from units on, then raises failure if any."""
    current = units.copy()
    bias = net.units - 1 if net.bias else -1
    for step, unit in enumerate(changed):
        unit = int(unit)
        current[unit] = -current[unit]
        if unit == bias:
            current = -current
        if energies is None:
            yield unit, _picture(net, current)
        else:
            yield unit, _picture(net, current), float(energies[step])
    if failure is not None:
        raise failure


def energy(net, state, threads=0):
    """The energy the program prints for state (its single-precision value),
    as a Python float; the same at any thread count (threads: 0 for one per usable CPU)."""
    return _engram.energy(net, _full_state(net, state), _threads(threads))


def local_field(net, state, unit):
    """The local field of unit for state, sum of state[j] * W[j][unit] in
    single precision as recall sums it: the value whose sign the update rule
    takes (above 0 the unit turns active, below 0 inactive, at 0 it stays).
    unit width * height is the bias unit. Returns a Python float."""
    if isinstance(unit, bool) or not isinstance(unit, (int, numpy.integer)) or not 0 <= unit < net.units:
        raise ValueError(f"the unit must be 0 to {net.units - 1}, not {unit!r}")
    return _engram.local_field(net, _full_state(net, state), int(unit))
