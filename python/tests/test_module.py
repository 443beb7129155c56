"""The module's own promises: adding pictures gives the bits of storing them
all at once, threads give the same bits, two Python threads store at once,
the weights are a read-only view, Ctrl-C stops a long call, an interrupted
save leaves nothing behind, and the seeded source repeats."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy
import pytest

import engram


def random_cells(count, height, width, seed):
    return numpy.random.default_rng(seed).choice((-1, 1), size=(count, height, width)).astype(numpy.int8)


def same_network(a, b):
    assert a.weights.tobytes() == b.weights.tobytes()
    assert list(a.stored) == list(b.stored)


ADD_CASES = [
    ("projection", False, random_cells(12, 6, 7, 1)),
    ("projection", True, random_cells(12, 6, 7, 2)),
    ("correlation", False, random_cells(12, 6, 7, 3)),
    ("correlation", True, random_cells(12, 6, 7, 4)),
    # a repeat and a negation among the added ones: "FAILED" in the second part
    ("projection", False, numpy.concatenate([random_cells(3, 4, 4, 5)] * 2 + [-random_cells(3, 4, 4, 5)])),
    # more pictures than units: every later one FAILED
    ("projection", False, random_cells(40, 5, 5, 6)),
]


@pytest.mark.parametrize("rule, bias, cells", ADD_CASES)
@pytest.mark.parametrize("split", [0, 1, 5])
def test_adding_pictures_gives_the_bits_of_storing_them_at_once(tmp_path, rule, bias, cells, split):
    whole = engram.store(cells, rule=rule, bias=bias)
    part = engram.store(cells[:split], rule=rule, bias=bias)
    for at in range(split, len(cells), 4):
        part.add(cells[at:at + 4])
    same_network(whole, part)
    into = engram.store(cells[split:], into=engram.store(cells[:split], rule=rule, bias=bias))
    same_network(whole, into)
    with pytest.raises(ValueError, match="its own rule and bias"):
        engram.store(cells, bias=not bias, into=into)
    whole.save(tmp_path / "whole.hop")
    part.save(tmp_path / "part.hop")
    assert (tmp_path / "whole.hop").read_bytes() == (tmp_path / "part.hop").read_bytes()


def test_the_report_goes_to_a_callable_and_its_failure_is_raised():
    cells = random_cells(3, 2, 2, 13)
    pieces = []
    net = engram.store(cells, report=pieces.append)
    net.add(cells[:1], report=pieces.append)
    assert pieces == ["\nStoring patterns: Using Projection-Recording\nStoring vector 1...", "ok\n",
                      "Storing vector 2...", "ok\n", "Storing vector 3...", "ok\n",
                      "\nStoring patterns: Using Projection-Recording\nStoring vector 4...", "FAILED\n"]

    def refuse(text):
        raise OSError("full")
    with pytest.raises(OSError, match="full"):
        engram.store(cells, report=refuse)
    with pytest.raises(ValueError, match="label for each"):
        engram._engram.store(cells.reshape(-1), 3, 2, 2, False, False, 1, None, ["a"])


def test_the_failed_pictures_are_marked():
    a = numpy.array([[[1, 1], [1, 1]]])
    b = numpy.array([[[1, 1], [1, -1]]])
    net = engram.store(numpy.concatenate([a, b, a, -b]))
    assert list(net.stored) == [True, True, False, False]
    assert list(engram.store(numpy.concatenate([a, b, a]), rule="correlation").stored) == [True] * 3
    # with the bias unit the negation is a picture of its own
    assert list(engram.store(numpy.concatenate([a, -a]), bias=True).stored) == [True, True]


def test_the_residuals_show_what_each_picture_added():
    cells = random_cells(4, 8, 8, 21)
    net = engram.store(numpy.concatenate([cells, cells[:1], -cells[1:2]]))
    assert net.residuals.dtype == numpy.float32 and len(net.residuals) == 6
    assert 63.9 < net.residuals[0] < 64.1 and all(r > 16 for r in net.residuals[1:4])
    assert all(r < 1e-4 for r in net.residuals[4:])
    assert [bool(r != 0) for r in net.residuals] == list(net.stored)
    assert len(engram.store(cells, rule="correlation").residuals) == 0


def test_the_local_field_decides_each_change():
    cells = random_cells(5, 6, 7, 22)
    for bias in (False, True):
        net = engram.store(cells, bias=bias)
        rng = engram.Random(31)
        state = engram.initial_state(net, cells[2], noise=35, random=rng)
        changes = 0
        for unit, after in engram.recall_steps(net, state, random=rng):
            field = engram.local_field(net, state, unit)
            if unit == net.width * net.height:      # the bias unit turned off: the picture inverted
                assert field < 0 and (after == -state).all()
            else:
                assert (field > 0) == (after.reshape(-1)[unit] > 0) and field != 0
            state = after
            changes += 1
        assert changes > 0
        units = net.width * net.height
        fields = [engram.local_field(net, state, u) for u in range(units)]
        assert all(f == 0 or (f > 0) == (s > 0) for f, s in zip(fields, state.reshape(-1)))
    with pytest.raises(ValueError, match="the unit must be 0 to 41"):
        engram.local_field(engram.store(cells), state, 42)


def test_threads_give_the_same_bits():
    cells = random_cells(24, 40, 40, 7)
    for rule in ("projection", "correlation"):
        one = engram.store(cells, rule=rule, threads=1)
        for threads in (2, 3, 0):
            same_network(one, engram.store(cells, rule=rule, threads=threads))
        start = engram.initial_state(one, cells[0], noise=20, random=engram.Random(5))
        results = [engram.recall(one, start, random=engram.Random(6), threads=t) for t in (1, 2, 0)]
        for result in results[1:]:
            assert result.changed.tolist() == results[0].changed.tolist()
            assert result.state.tolist() == results[0].state.tolist()
        for state in (start, results[0].state):
            assert len({engram.energy(one, state, threads=t) for t in (1, 2, 3, 0)}) == 1
    big = engram.store(random_cells(3, 56, 56, 8), rule="correlation", threads=0)
    start = engram.initial_state(big, None, noise=30, random=engram.Random(4))
    assert len({engram.energy(big, start, threads=t) for t in (1, 3, 4, 0)}) == 1


def test_two_python_threads_store_at_once_both_right():
    jobs = [(random_cells(30, 40, 40, 8), "projection"), (random_cells(30, 40, 40, 9), "correlation")]
    expected = [engram.store(cells, rule=rule, threads=1).weights.tobytes() for cells, rule in jobs]
    got = [None, None]

    def work(i):
        for _ in range(3):
            got[i] = engram.store(jobs[i][0], rule=jobs[i][1], threads=2).weights.tobytes()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert got == expected


def test_the_weights_are_a_read_only_view():
    net = engram.store(random_cells(3, 4, 5, 10))
    w = net.weights
    assert w.shape == (20, 20) and w.dtype == numpy.float32
    assert not w.flags.writeable
    with pytest.raises(ValueError):
        w[0, 1] = 1.0
    assert numpy.shares_memory(w, net.weights)
    assert (numpy.diag(w) == 0).all()
    net.add(random_cells(2, 4, 5, 14))  # changes the weights in place: the view follows
    assert w.tobytes() == net.weights.tobytes()
    assert w.tobytes() == engram.store(numpy.concatenate([random_cells(3, 4, 5, 10),
                                                          random_cells(2, 4, 5, 14)])).weights.tobytes()
    del net
    assert w.sum() == w.sum()  # the view keeps its network alive


def test_one_network_used_by_two_python_threads_at_once():
    """Recalls while pictures are added, in another thread: each sees the
    network before or after an add, never half-way."""
    cells = random_cells(40, 12, 12, 15)
    net = engram.store(cells[:5])
    before, after = engram.store(cells[:5]), engram.store(cells)
    start = engram.initial_state(net, cells[0], noise=10, random=engram.Random(1))
    expected = {tuple(engram.recall(n, start, random=engram.Random(2)).changed) for n in (before, after)}
    seen = set()

    def recalls():
        for _ in range(200):
            seen.add(tuple(engram.recall(net, start, random=engram.Random(2), threads=1).changed))

    thread = threading.Thread(target=recalls)
    thread.start()
    net.add(cells[5:], threads=2)
    thread.join()
    assert net.weights.tobytes() == after.weights.tobytes()
    assert seen and seen <= expected


def test_the_source_is_the_programs_generator():
    rng = engram.Random(65535)
    state = 65535
    for _ in range(1000):
        state = (state * 22695477 + 1) % 2 ** 32
        assert rng.next() == (state >> 16) & 0x7FFF
    assert rng.state == state
    again = engram.Random(12)
    copy = again.copy()
    assert [again.next() for _ in range(5)] == [copy.next() for _ in range(5)]


def test_a_seeded_recall_repeats_and_noise_draws_every_unit():
    cells = random_cells(5, 8, 8, 11)
    net = engram.store(cells)
    runs = []
    for _ in range(2):
        rng = engram.Random(321)
        s0 = engram.initial_state(net, cells[2], noise=30, random=rng)
        runs.append((s0.tolist(), engram.recall(net, s0, random=rng).changed.tolist()))
    assert runs[0] == runs[1]
    # every unit takes one draw, whatever the percentage
    for noise in (0, 50, 100):
        rng = engram.Random(4)
        engram.initial_state(net, cells[0], noise=noise, random=rng)
        assert rng.state == _after_draws(4, 64)
    inverse = engram.initial_state(net, cells[0], noise=100, random=engram.Random(4))
    assert (inverse == -cells[0]).all()


def test_without_a_source_the_clock_seeds_one_as_the_program_does():
    net = engram.store(random_cells(2, 4, 4, 16))
    start = engram.initial_state(net, None, noise=30)
    assert start.shape == (4, 4)
    assert engram.recall(net, start).state.shape == (4, 4)


def _after_draws(seed, count):
    state = seed
    for _ in range(count):
        state = (state * 22695477 + 1) % 2 ** 32
    return state


def test_the_energy_at_every_step_falls():
    cells = random_cells(6, 10, 10, 12)
    net = engram.store(cells, rule="correlation")
    rng = engram.Random(99)
    s0 = engram.initial_state(net, cells[1], noise=25, random=rng)
    energies = [engram.energy(net, s0)] + [engram.energy(net, s) for _, s in engram.recall_steps(net, s0, random=rng)]
    assert len(energies) > 1
    assert all(b <= a + 1e-3 for a, b in zip(energies, energies[1:]))


def run_python(script, timeout=60, preexec_fn=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout, preexec_fn=preexec_fn)


# A test started in the background (make test > log &) inherits SIGINT
# ignored, and Python then installs no handler of its own: the test sets it.
@pytest.mark.parametrize("inherited", [signal.SIG_DFL, signal.SIG_IGN], ids=["default", "ignored"])
def test_ctrl_c_stops_a_long_store_soon(inherited):
    done = run_python("""
        import os, signal, threading, time
        import numpy, engram
        signal.signal(signal.SIGINT, signal.default_int_handler)
        cells = numpy.random.default_rng(0).choice((-1, 1), size=(100, 100, 100)).astype("int8")
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            engram.store(cells, threads=1)
            print("finished", time.monotonic() - start)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start)
        net = engram.store(cells[:2, :4, :4])
        print("alive", net.units)
    """, preexec_fn=lambda: signal.signal(signal.SIGINT, inherited))
    assert done.returncode == 0, done.stderr
    verdict, seconds = done.stdout.split("\n")[0].split()
    assert verdict == "interrupted" and float(seconds) < 2.0
    assert "alive 16" in done.stdout


def test_an_interrupted_save_leaves_the_old_file_and_no_temporary(tmp_path):
    (tmp_path / "w.hop").write_text("the old weights\n")
    done = run_python(f"""
        import signal, numpy, engram
        class Alarm(Exception):
            pass
        def ring(number, frame):
            raise Alarm()
        signal.signal(signal.SIGALRM, ring)
        cells = numpy.random.default_rng(0).choice((-1, 1), size=(4, 60, 60)).astype("int8")
        net = engram.store(cells, rule="correlation")
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        try:
            net.save({str(tmp_path / "w.hop")!r}, threads=1)
            print("saved")
        except Alarm:
            print("interrupted")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "interrupted"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.hop"]
    assert (tmp_path / "w.hop").read_text() == "the old weights\n"


def saving(pid, folder):
    """Whether the process's save has made its new file: one named beside the
    old one, or one open without a name in folder."""
    if len(os.listdir(folder)) > 1:
        return True
    hidden = os.path.join(os.path.realpath(folder), "#")
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if target.startswith(hidden) and target.endswith(" (deleted)"):
            return True
    return False


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_a_save_ended_by_a_signal_leaves_no_temporary_file(tmp_path, number):
    """The module holds no signal back: the save's new file has no name until
    it is whole, so that nothing is left of it (it was up to 69 MB)."""
    try:
        os.close(os.open(tmp_path, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        pytest.skip("the file system of the test's folder makes no unnamed files")
    (tmp_path / "w.hop").write_text("the old weights\n")
    # the signal's default action, whatever the suite was started with (nohup ignores SIGHUP)
    default = "" if number == signal.SIGKILL else f"signal.signal({int(number)}, signal.SIG_DFL)"
    script = textwrap.dedent(f"""
        import numpy, signal, engram
        {default}
        cells = numpy.random.default_rng(0).choice((-1, 1), size=(4, 60, 60)).astype("int8")
        net = engram.store(cells, rule="correlation")
        for _ in range(20):
            net.save({str(tmp_path / "w.hop")!r}, threads=1)
    """)
    process = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + 60
        while process.poll() is None and not saving(process.pid, tmp_path):
            assert time.monotonic() < deadline
        process.send_signal(number)
        assert process.wait(timeout=60) == -number
    finally:
        process.kill()
        process.wait()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.hop"]
    text = (tmp_path / "w.hop").read_bytes()
    assert text == b"the old weights\n" or text.startswith(b"3600 60 60 0\r\n") and text.endswith(b"\r\n")


def test_a_signal_handler_that_raises_stops_a_load(tmp_path):
    done = run_python(f"""
        import signal, numpy, engram
        class Alarm(Exception):
            pass
        def ring(number, frame):
            raise Alarm()
        cells = numpy.random.default_rng(0).choice((-1, 1), size=(4, 60, 60)).astype("int8")
        engram.store(cells, rule="correlation").save({str(tmp_path / "w.hop")!r})
        signal.signal(signal.SIGALRM, ring)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        try:
            engram.load({str(tmp_path / "w.hop")!r}, threads=1)
            print("loaded")
        except Alarm:
            print("interrupted")
        print(engram.load({str(tmp_path / "w.hop")!r}).units)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "3600"]


def test_the_version_is_the_projects():
    text = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
    assert f"project(engram VERSION {engram.__version__} " in text
