"""The module and the program agree: for each workload, run by the program
with its clock pinned at T and by the module with Random(T & 0xFFFF), the
same storing report, the same energies, the same pictures change by change
(so the same changed units in the same order), the same final state and the
same weight file, byte for byte, at 1, 2 and all threads."""

import re

import numpy
import pytest

import engram
import engram_io

LETTERS = "letters.txt"


def random_patterns(width, height, count, seed):
    rng = numpy.random.default_rng(seed)
    cells = rng.choice((-1, 1), size=(count, height, width))
    rows = [(f"p{i}", ["".join("+" if v > 0 else "-" for v in row) for row in picture])
            for i, picture in enumerate(cells)]
    return engram_io.format_patterns(width, height, rows)


ONE_UNIT = "1 1\non\n+\noff\n-\n"
# The third is the first again: its residual is exactly zero ("FAILED").
REPEATED = "2 2\nA\n++\n++\nB\n++\n+-\nC\n++\n++\n"

# (name, files, words, clock times): files name an example or give a text.
WORKLOADS = [
    ("projection", [LETTERS], ["-p", LETTERS, "-t", "E", "-n", "20"], [0, 70001]),
    ("correlation", [LETTERS], ["-p", LETTERS, "-t", "E", "-n", "20", "-c"], [0, 12345]),
    ("no mirror", ["no-mirror.txt"], ["-p", "no-mirror.txt", "-t", "plus", "-n", "100", "-m"], [0, 9]),
    ("no mirror noisy", [LETTERS], ["-p", LETTERS, "-t", "O", "-n", "40", "-m"], [3, 65535]),
    ("seed file", [LETTERS, "half-e.txt"], ["-p", LETTERS, "-s", "half-e.txt"], [0, 4242]),
    ("seed file noisy -c", [LETTERS, "half-e.txt"], ["-p", LETTERS, "-s", "half-e.txt", "-n", "10", "-c"], [77]),
    ("no source", [LETTERS], ["-p", LETTERS, "-n", "30"], [5]),
    ("noise 0", ["digits.txt"], ["-p", "digits.txt", "-t", "3", "-n", "0"], [0]),
    ("noise 20", ["digits.txt"], ["-p", "digits.txt", "-t", "3", "-n", "20"], [1, 2, 3]),
    ("noise 100", ["digits.txt"], ["-p", "digits.txt", "-t", "3", "-n", "100"], [8]),
    ("one row", ["one-row.txt"], ["-p", "one-row.txt", "-t", "stripes", "-n", "20"], [0, 31]),
    ("one unit", [("one.txt", ONE_UNIT)], ["-p", "one.txt", "-t", "on", "-n", "50"], [0, 1, 2]),
    ("FAILED", [("rep.txt", REPEATED)], ["-p", "rep.txt", "-t", "B", "-n", "50"], [6]),
    ("dependent", ["dependent.txt"], ["-p", "dependent.txt", "-t", "lower", "-n", "10"], [0, 11]),
    ("correlated", ["correlated.txt"], ["-p", "correlated.txt", "-t", "Q", "-n", "10"], [0]),
    ("large", [("big.txt", random_patterns(40, 40, 30, 1))], ["-p", "big.txt", "-t", "p7", "-n", "15"], [21]),
    ("large -c -m", [("big.txt", random_patterns(40, 40, 30, 2))],
     ["-p", "big.txt", "-t", "p3", "-n", "10", "-c", "-m"], [22]),
]


def words_of(words):
    """The options of a command line, as the program takes them."""
    options = {"noise": 0, "correlation": False, "bias": False}
    i = 0
    while i < len(words):
        word = words[i]
        if word in ("-c", "-m"):
            options["correlation" if word == "-c" else "bias"] = True
        else:
            options[word] = words[i + 1]
            i += 1
        i += 1
    options["noise"] = int(options.pop("-n", 0))
    return options


def shown(picture):
    return ["".join("+" if v > 0 else "-" for v in row) for row in picture]


def module_run(folder, options, time, threads):
    """The run the options describe, through the module: the storing
    report's FAILED flags, the weight file, the pictures and energies."""
    path = folder / options["-p"]
    pats = engram.read_patterns(path)
    report = []
    net = engram.store(pats, rule="correlation" if options["correlation"] else "projection",
                       bias=options["bias"], threads=threads, report=report.append)
    net.report = "".join(report)
    net.save(folder / "module.hop", threads=threads)
    rng = engram.Random(time & 0xFFFF)
    if "-t" in options:
        start = options["-t"]
    elif "-s" in options:
        start = engram.read_seed(folder / options["-s"], pats.width, pats.height)
    else:
        start = None
    s0 = engram.initial_state(net, start, noise=options["noise"], random=rng, patterns=pats)
    steps = list(engram.recall_steps(net, s0, random=rng.copy(), threads=threads))
    result = engram.recall(net, s0, random=rng, threads=threads)
    return pats, net, s0, steps, result, (folder / "module.hop").read_bytes()


@pytest.mark.parametrize("threads", [1, 2, 0], ids=["1 thread", "2 threads", "all threads"])
@pytest.mark.parametrize("name, inputs, words, times", WORKLOADS, ids=[w[0] for w in WORKLOADS])
def test_module_gives_the_programs_bits(program, examples, tmp_path, name, inputs, words, times,
                                        threads):
    files = {}
    for item in inputs:
        name_, text = item if isinstance(item, tuple) else (item, (examples / item).read_text())
        files[name_] = text
        (tmp_path / name_).write_text(text)
    options = words_of(words)
    for time in times:
        run = program(words, files, time=time, threads=threads or None)
        assert run.status == 0, run.stderr
        pats, net, s0, steps, result, hop = module_run(tmp_path, options, time, threads)
        # The storing report: the program's text, "FAILED" where stored is False.
        assert run.stdout.startswith(net.report + '\nWeights saved in file "_weights.hop"\n')
        failed = re.findall(r"Storing vector (.*?)\.\.\.(ok|FAILED)", run.stdout)
        if not options["correlation"]:
            assert [verdict == "ok" for _, verdict in failed] == list(net.stored)
        assert hop == run.weights
        report = engram_io.parse_report(run.stdout, pats.width, pats.height)
        frames = [shown(s0)] + [shown(state) for _, state in steps]
        assert frames == report.frames
        assert report.final_energy is not None
        assert float(f"{engram.energy(net, s0):f}") == report.initial_energy
        assert float(f"{engram.energy(net, result.state):f}") == report.final_energy
        assert [unit for unit, _ in steps] == list(result.changed)
        assert result.changes == len(steps)
        assert shown(result.state) == report.frames[-1]


def test_a_loaded_weight_file_recalls_as_minus_w(program, examples, tmp_path):
    """-w with -t: the weights the file gives (rounded to six digits), not
    those stored, and the state and draws as the run makes them."""
    text = (examples / LETTERS).read_text()
    stored = program(["-p", LETTERS], {LETTERS: text})
    (tmp_path / "w.hop").write_bytes(stored.weights)
    (tmp_path / LETTERS).write_text(text)
    run = program(["-w", "w.hop", "-p", LETTERS, "-t", "X", "-n", "25"],
                  {LETTERS: text, "w.hop": stored.weights.decode("latin-1")}, time=99)
    net = engram.load(tmp_path / "w.hop")
    assert (net.units, net.width, net.height, net.bias) == (64, 8, 8, False)
    assert list(net.stored) == [] and not net.can_add
    pats = engram.read_patterns(tmp_path / LETTERS)
    rng = engram.Random(99)
    s0 = engram.initial_state(net, "X", noise=25, random=rng, patterns=pats)
    frames = [shown(s0)] + [shown(s) for _, s in engram.recall_steps(net, s0, random=rng)]
    assert frames == engram_io.parse_report(run.stdout, 8, 8).frames
    net.save(tmp_path / "again.hop")
    assert (tmp_path / "again.hop").read_bytes() == stored.weights
