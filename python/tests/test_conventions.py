"""The module behaves as Python's own packages do: paths as open() takes
them, arrays of any floating type, objects that pickle and copy (so that
process pools work, errors included), a repr that says what each object is,
shapes that mean one thing, and a shared random source that gives each call
new numbers."""

import copy
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy
import pytest

import engram

LETTERS = Path(__file__).resolve().parents[2] / "examples" / "letters.txt"


def random_cells(count, height, width, seed):
    return numpy.random.default_rng(seed).choice((-1, 1), size=(count, height, width)).astype(numpy.int8)


def same_network(a, b):
    assert (a.units, a.width, a.height, a.bias, a.can_add) == (b.units, b.width, b.height, b.bias, b.can_add)
    assert a.weights.tobytes() == b.weights.tobytes()
    assert list(a.stored) == list(b.stored)


# ------------------------------------------------------------------ paths

PATH_FORMS = [("str", str), ("bytes", os.fsencode), ("PathLike", Path)]


@pytest.mark.parametrize("name, form", PATH_FORMS, ids=[f[0] for f in PATH_FORMS])
def test_paths_are_str_bytes_or_path_like(tmp_path, name, form):
    pats = engram.read_patterns(form(str(LETTERS)))
    net = engram.store(pats)
    net.save(form(str(tmp_path / "w.hop")))
    assert engram.load(form(str(tmp_path / "w.hop"))).units == 64
    (tmp_path / "s.txt").write_text("+-\n-+\n")
    assert engram.read_seed(form(str(tmp_path / "s.txt")), 2, 2).tolist() == [[1, -1], [-1, 1]]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.txt", "w.hop"]


def test_other_objects_are_no_paths_and_a_nul_byte_is_refused(tmp_path):
    net = engram.store(random_cells(2, 3, 3, 1))
    calls = [engram.read_patterns, engram.load, net.save, lambda p: engram.read_seed(p, 3, 3)]
    for call in calls:
        for wrong in (None, 3, ["w.hop"], bytearray(b"w.hop")):
            with pytest.raises(TypeError):
                call(wrong)
        for cut in (str(tmp_path / "w.hop\0.bak"), os.fsencode(tmp_path / "w.hop\0.bak")):
            with pytest.raises(ValueError, match="null byte"):
                call(cut)
    assert list(tmp_path.iterdir()) == []  # nothing named "None", "3" or "w.hop"


def test_a_name_that_is_no_utf8_is_kept_byte_for_byte(tmp_path):
    net = engram.store(random_cells(2, 3, 3, 2))
    name = os.fsencode(tmp_path) + b"/w\xff.hop"
    net.save(name)
    assert os.listdir(os.fsencode(tmp_path)) == [b"w\xff.hop"]
    same_network(engram.load(name), engram.load(os.fsdecode(name)))
    with pytest.raises(engram.FileError) as raised:
        engram.load(name + b".none")
    assert os.fsencode(raised.value.file) == name + b".none"
    assert str(raised.value) == f'File "{os.fsdecode(name + b".none")}" not found'


def test_a_label_that_is_no_utf8_comes_back_as_the_file_has_it(program, tmp_path):
    text = b"2 1\n\xc9 grand\n+-\nsmall\n-+\n"
    (tmp_path / "p.txt").write_bytes(text)
    pats = engram.read_patterns(tmp_path / "p.txt")
    assert pats.labels[0].encode("utf-8", "surrogateescape") == b"\xc9 grand"
    report = []
    engram.store(pats, report=report.append)
    run = program(["-p", "p.txt"], {"p.txt": text})
    assert run.stdout.encode("latin-1").startswith("".join(report).encode("utf-8", "surrogateescape"))


# ------------------------------------------------------------ from_weights

@pytest.mark.parametrize("dtype", [numpy.float16, numpy.float32, numpy.float64, numpy.longdouble])
def test_weights_of_any_floating_type_are_rounded_to_float32(dtype):
    values = numpy.random.default_rng(3).normal(size=(5, 5)).astype(dtype)
    net = engram.Network.from_weights(values, 5, 1)
    assert net.weights.tobytes() == values.astype(numpy.float32).tobytes()
    assert engram.Network.from_weights(values[:4, :4], 2, 2).weights.dtype == numpy.float32


@pytest.mark.parametrize("bad, dtype, reason", [
    (numpy.nan, numpy.float32, "not a number"), (numpy.inf, numpy.float32, "infinite"),
    (-numpy.inf, numpy.float64, "infinite"), (1e39, numpy.float64, "beyond the float32 range"),
    (-1e300, numpy.longdouble, "beyond the float32 range")])
def test_weights_that_are_no_finite_float32_numbers_are_refused(tmp_path, bad, dtype, reason):
    values = numpy.zeros((4, 4), dtype)
    values[2, 1] = bad
    with pytest.raises(ValueError, match=rf"\[2, 1\] = .* is {reason}$"):
        engram.Network.from_weights(values, 2, 2)
    with numpy.errstate(over="ignore"), pytest.raises(ValueError, match="finite"):
        engram._engram.from_weights(values.astype(numpy.float32), 2, 2, False)  # the library's own check


# ------------------------------------------------------- pickles and copies

def networks():
    """A network of each kind: stored by each rule (FAILED pictures, labels,
    the bias unit), loaded-like, and given."""
    cells = random_cells(6, 4, 5, 4)
    cells[3] = cells[0]
    pats = engram.Patterns(cells, [f"p{i}" for i in range(6)], 5, 4)
    weights = numpy.random.default_rng(5).normal(size=(21, 21)).astype(numpy.float32)
    return [engram.store(pats), engram.store(cells, rule="correlation", bias=True),
            engram.Network.from_weights(weights, 5, 4, bias=True)]


def copies(thing):
    pickled = [pickle.loads(pickle.dumps(thing, p)) for p in range(2, pickle.HIGHEST_PROTOCOL + 1)]
    return pickled + [copy.copy(thing), copy.deepcopy(thing)]


def test_a_network_pickles_and_copies_with_its_weights_exactly():
    more = random_cells(3, 4, 5, 6)
    for net in networks():
        for again in copies(net):
            same_network(again, net)
            assert again is not net and not numpy.shares_memory(again.weights, net.weights)
            assert vars(again).keys() == vars(net).keys()
            if net.can_add:
                # the recording comes along: more pictures give the same bits
                grown = copy.deepcopy(net).add(more)
                same_network(again.add(more), grown)
    stored = networks()[0]
    twin = copy.copy(stored)
    twin.add(engram.Patterns(more, ["a", "b", "c"], 5, 4))
    assert stored.labels == [f"p{i}" for i in range(6)] and len(twin.labels) == 9


def test_the_source_patterns_and_every_error_pickle_and_copy():
    rng = engram.Random(1234)
    for _ in range(5):
        rng.next()
    ahead = rng.copy()
    following = [ahead.next() for _ in range(3)]
    for again in copies(rng):
        assert type(again) is engram.Random and again.state == rng.state
        assert [again.next() for _ in range(3)] == following
    pats = engram.read_patterns(LETTERS)
    for again in copies(pats):
        assert again.labels == pats.labels and again.cells.tobytes() == pats.cells.tobytes()
    unsettled = engram.DoesNotSettle("Recall does not settle after 20 changes", numpy.ones((1, 2)), 20)
    unsettled.changed = numpy.arange(20)
    errors = [engram.Error("Missing weightfile or patternfile"),
              engram.FileError('File "p.txt", line 3', "p.txt", 3), unsettled]
    for error in errors:
        for again in copies(error):
            assert type(again) is type(error) and str(again) == str(error)
            for name, value in vars(error).items():
                assert numpy.array_equal(getattr(again, name), value)


def test_every_object_says_what_it_is():
    net = networks()[1]
    result = engram.recall(net, numpy.ones((4, 5)), random=engram.Random(0))
    shown = [
        (net, "<engram.Network 5 x 4 + bias, 21 units>"),
        (engram.Random(7), "<engram.Random, state 0x00000007>"),
        (engram.read_patterns(LETTERS), "Patterns("),
        (result, "RecallResult("),
        (engram.FileError('File "x" not found', "x", 0), "FileError("),
        (engram.DoesNotSettle("m", numpy.ones(2), 1), "DoesNotSettle("),
    ]
    for thing, start in shown:
        assert repr(thing).startswith(start)
    assert repr(engram.Network) == "<class 'engram.Network'>"
    assert repr(engram.Random) == "<class 'engram.Random'>"


# -------------------------------------------------------------- process pools

def recall_in_a_worker(net, start, seed):
    return engram.recall(net, start, random=engram.Random(seed))


def cycling_network():
    return engram.Network.from_weights(numpy.array([[0, -1], [1, 0]], numpy.float32), 2, 1)


def test_a_process_pool_returns_recalls_and_raises_does_not_settle():
    cells = random_cells(4, 8, 8, 7)
    net = engram.store(cells)
    starts = [engram.initial_state(net, cells[i], noise=20, random=engram.Random(i)) for i in range(4)]
    expected = [recall_in_a_worker(net, s, 9) for s in starts]
    with ProcessPoolExecutor(2) as pool:
        results = list(pool.map(recall_in_a_worker, [net] * 4, starts, [9] * 4))
        unsettled = pool.submit(recall_in_a_worker, cycling_network(), numpy.array([[1, -1]]), 3)
        with pytest.raises(engram.DoesNotSettle, match="after 20 changes") as raised:
            unsettled.result(timeout=60)
    assert [r.state.tolist() for r in results] == [r.state.tolist() for r in expected]
    assert [r.changed.tolist() for r in results] == [r.changed.tolist() for r in expected]
    assert raised.value.changes == 20 and raised.value.state.shape == (1, 2)
    assert len(raised.value.changed) == 20
    with multiprocessing.Pool(1) as pool:
        with pytest.raises(engram.DoesNotSettle):
            pool.apply_async(recall_in_a_worker, (cycling_network(), numpy.array([[1, -1]]), 3)).get(60)
        with pytest.raises(engram.FileError, match="not found"):
            pool.apply_async(engram.read_patterns, ("none.txt",)).get(60)


# ------------------------------------------------------------------- shapes

def test_a_two_dimensional_array_is_pictures_only_where_width_and_height_say_so():
    cells = random_cells(3, 4, 6, 8)
    whole = engram.store(cells)
    with pytest.raises(ValueError, match=r"cells\[None\]"):
        engram.store(cells[0])  # one picture, not 4 pictures of 6 x 1
    with pytest.raises(ValueError, match="both width and height"):
        engram.store(cells.reshape(3, 24), width=6)
    same_network(engram.store(cells.reshape(3, 24), width=6, height=4), whole)
    assert engram.store(cells[0], width=6, height=4).units == 24
    same_network(engram.store(cells[0], width=6, height=4), engram.store(cells[:1]))
    for one in (cells[2], cells[2].reshape(24), cells[2:3], cells[2].reshape(1, 24)):
        part = engram.store(cells[:2])
        part.add(one)
        same_network(part, whole)
    part = engram.store(cells[:1])
    engram.store(cells[1:].reshape(2, 24), into=part)
    same_network(part, whole)
    with pytest.raises(ValueError, match="no pictures of 6 x 4"):
        whole.add(cells[0].T)


OPTIONS = [
    ("bias as a word", lambda: engram.store(random_cells(1, 2, 2, 0), bias="no"), "bias must be True"),
    ("bias as a number", lambda: engram.store(random_cells(1, 2, 2, 0), bias=1), "bias must be True"),
    ("bias of from_weights", lambda: engram.Network.from_weights(numpy.zeros((4, 4)), 2, 2, bias="yes"),
     "bias must be"),
    ("a rule in capitals", lambda: engram.store(random_cells(1, 2, 2, 0), rule="Projection"), "rule must be"),
    ("a rule of another type", lambda: engram.store(random_cells(1, 2, 2, 0), rule=["projection"]),
     "rule must be"),
    ("into something else", lambda: engram.store(random_cells(1, 2, 2, 0), into="net"), "into must be"),
]


@pytest.mark.parametrize("name, call, message", OPTIONS, ids=[o[0] for o in OPTIONS])
def test_options_are_checked(name, call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_bias_takes_numpys_booleans():
    cells = random_cells(2, 3, 3, 9)
    same_network(engram.store(cells, bias=numpy.bool_(True)), engram.store(cells, bias=True))


# ------------------------------------------------------ the shared source

@pytest.fixture
def clock(monkeypatch):
    """The shared source made anew, the clock at a second of the test's choice."""
    def at(second):
        monkeypatch.setattr(engram.time, "time", lambda: second + 0.75)
        monkeypatch.setattr(engram, "_shared_random", None)
    yield at


def test_calls_without_a_source_draw_from_one_seeded_once_from_the_clock(clock):
    net = engram.store(random_cells(3, 8, 8, 10))
    clock(70001)  # low 16 bits: 4465
    starts = [engram.initial_state(net, None, noise=50) for _ in range(20)]
    result = engram.recall(net, starts[-1])
    rng = engram.Random(70001 & 0xFFFF)
    expected = [engram.initial_state(net, None, noise=50, random=rng) for _ in range(20)]
    assert [s.tolist() for s in starts] == [s.tolist() for s in expected]
    assert len({s.tobytes() for s in starts}) == 20  # successive calls differ
    assert result.changed.tolist() == engram.recall(net, expected[-1], random=rng).changed.tolist()
    assert engram._shared_random.state == rng.state


def test_threads_take_turns_with_the_shared_source(clock):
    """Two threads' calls each draw a stretch of their own: together, the
    starts that one source gives call after call, none twice."""
    net = engram.store(random_cells(2, 16, 16, 11))
    clock(5)
    seen = []

    def draw():
        for _ in range(40):
            seen.append(engram.initial_state(net, None, noise=50).tobytes())

    workers = [threading.Thread(target=draw) for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    rng = engram.Random(5)
    expected = [engram.initial_state(net, None, noise=50, random=rng).tobytes() for _ in range(80)]
    assert sorted(seen) == sorted(expected) and len(set(expected)) == 80


def test_forked_processes_draw_numbers_of_their_own():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, numpy, engram
        net = engram.Network.from_weights(numpy.zeros((64, 64), numpy.float32), 8, 8)
        def start():
            return engram.initial_state(net, None, noise=50).tobytes().hex()
        first = start()
        children = []
        for _ in range(3):
            read, write = os.pipe()
            if os.fork() == 0:
                os.write(write, start().encode())
                os._exit(0)
            os.close(write)
            children.append(read)
        mine = start()
        theirs = [os.read(r, 1000).decode() for r in children]
        print(len({first, mine, *theirs}))
    """)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["5"]
