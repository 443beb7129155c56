"""recall_steps(..., energies=True): every state's energy as the program
prints it, and as energy() gives it, bit for bit; also for a recall that
does not settle."""

import numpy
import pytest

import engram
import engram_io

LETTERS = "letters.txt"


def rows_of(picture):
    return "".join("".join("+" if v > 0 else "-" for v in row) + "\n" for row in picture)


def printed(energy):
    return float(f"{energy:f}")


# (name, program words after -p FILE, options of the module's store and start)
WORKLOADS = [
    ("projection", ["-t", "E", "-n", "25"], dict(rule="projection", bias=False, start="E", noise=25), 2026),
    ("correlation", ["-t", "X", "-n", "30", "-c"], dict(rule="correlation", bias=False, start="X", noise=30), 7),
    ("no mirror", ["-t", "O", "-n", "40", "-m"], dict(rule="projection", bias=True, start="O", noise=40), 3),
]


@pytest.mark.parametrize("name, words, options, time", WORKLOADS, ids=[w[0] for w in WORKLOADS])
def test_every_steps_energy_is_what_the_program_prints_for_that_state(program, examples, name, words, options,
                                                                        time):
    text = (examples / LETTERS).read_text()
    run = program(["-p", LETTERS] + words, {LETTERS: text}, time=time)
    assert run.status == 0, run.stderr
    report = engram_io.parse_report(run.stdout, 8, 8)
    pats = engram.read_patterns(examples / LETTERS)
    net = engram.store(pats, rule=options["rule"], bias=options["bias"])
    rng = engram.Random(time & 0xFFFF)
    start = engram.initial_state(net, options["start"], noise=options["noise"], random=rng)
    plain = list(engram.recall_steps(net, start, random=rng.copy()))
    steps = list(engram.recall_steps(net, start, random=rng, energies=True))
    assert len(steps) > 3
    assert [(u, s.tolist()) for u, s, _ in steps] == [(u, s.tolist()) for u, s in plain]
    assert printed(engram.energy(net, start)) == report.initial_energy
    assert printed(steps[-1][2]) == report.final_energy
    for unit, state, energy in steps:
        assert energy == engram.energy(net, state), f"{name}, after unit {unit}"
    # Each state as a seed file: the program prints its energy first.
    flags = (["-c"] if options["rule"] == "correlation" else []) + (["-m"] if options["bias"] else [])
    for unit, state, energy in steps[::3] + steps[-1:]:
        seeded = program(["-p", LETTERS, "-s", "seed.txt"] + flags, {LETTERS: text, "seed.txt": rows_of(state)})
        assert seeded.status == 0, seeded.stderr
        assert printed(energy) == engram_io.parse_report(seeded.stdout, 8, 8).initial_energy, f"after unit {unit}"


def test_a_recall_that_does_not_settle_yields_its_energies_then_raises():
    w = numpy.array([[0, -1], [1, 0]], numpy.float32)  # the first follows the second, which opposes it
    net = engram.Network.from_weights(w, 2, 1)
    seen = []
    with pytest.raises(engram.DoesNotSettle):
        for unit, state, energy in engram.recall_steps(net, numpy.array([[1, -1]]), random=engram.Random(3),
                                                       energies=True):
            seen.append(energy == engram.energy(net, state))
    assert len(seen) == 20 and all(seen)


def test_energies_on_any_threads_are_the_same():
    cells = numpy.random.default_rng(4).choice((-1, 1), size=(6, 40, 40)).astype(numpy.int8)
    net = engram.store(cells, threads=2)
    rng = engram.Random(11)
    start = engram.initial_state(net, cells[2], noise=20, random=rng)
    runs = [[e for _, _, e in engram.recall_steps(net, start, random=rng.copy(), threads=threads, energies=True)]
            for threads in (1, 3, 16, 0)]
    assert len(runs[0]) > 128 and runs[0] == runs[1] == runs[2] == runs[3]


@pytest.mark.parametrize("update, extra", [("synchronous", {}), ("stochastic", dict(temperature=0.3, sweeps=4))])
def test_the_other_rules_steps_carry_their_states_energies(examples, update, extra):
    pats = engram.read_patterns(examples / LETTERS)
    net = engram.store(pats)
    start = engram.initial_state(net, "E", noise=30, random=engram.Random(5))
    plain = list(engram.recall_steps(net, start, random=engram.Random(9), update=update, **extra))
    steps = list(engram.recall_steps(net, start, random=engram.Random(9), update=update, energies=True, **extra))
    assert steps and len(steps) == len(plain)
    for (units, state), (units_e, state_e, energy) in zip(plain, steps):
        assert units.tolist() == units_e.tolist() and state.tolist() == state_e.tolist()
        assert energy == engram.energy(net, state)
