"""Every failure the program reports is raised with the program's message
(without its "Error NAME:" framing) and the right class; bad arguments raise
ValueError; the interpreter goes on after each."""

import numpy
import pytest

import engram

LETTER = "2 2\nA\n+-\n-+\n"


def program_message(run):
    """The message of a failed run: its stderr without the framing."""
    assert run.status == 1
    assert run.stderr.startswith("\nError engram: ") and run.stderr.endswith("\n\n")
    return run.stderr[len("\nError engram: "):-2]


def still_alive():
    net = engram.store(numpy.array([[[1, -1], [-1, 1]]]))
    assert engram.recall(net, numpy.ones((2, 2)), random=engram.Random(1)).changes == 2


# (name, files, program words, module call, class, file and line it names)
FILE_CASES = [
    ("missing pattern file", {}, ["-p", "none.txt"],
     lambda d: engram.read_patterns(d / "none.txt"), engram.FileError, ("none.txt", 0)),
    ("bad header", {"p.txt": "# c\n5\n"}, ["-p", "p.txt"],
     lambda d: engram.read_patterns(d / "p.txt"), engram.FileError, ("p.txt", 2)),
    ("bad cell", {"p.txt": "3 1\nA\n+x+\n"}, ["-p", "p.txt"],
     lambda d: engram.read_patterns(d / "p.txt"), engram.FileError, ("p.txt", 3)),
    ("short picture", {"p.txt": "3 2\nA\n+++\n"}, ["-p", "p.txt"],
     lambda d: engram.read_patterns(d / "p.txt"), engram.FileError, ("p.txt", 0)),
    ("zero width", {"p.txt": "0 3\n"}, ["-p", "p.txt"],
     lambda d: engram.read_patterns(d / "p.txt"), engram.Error, None),
    ("too many units", {"p.txt": "200 200\n"}, ["-p", "p.txt"],
     lambda d: engram.read_patterns(d / "p.txt"), engram.FileError, ("p.txt", 1)),
    ("missing weight file", {}, ["-w", "none.hop"],
     lambda d: engram.load(d / "none.hop"), engram.FileError, ("none.hop", 0)),
    ("bad weight header", {"w.hop": "4 2 2\n"}, ["-w", "w.hop"],
     lambda d: engram.load(d / "w.hop"), engram.FileError, ("w.hop", 1)),
    ("short weight file", {"w.hop": "4 2 2 0\n0\n1\n"}, ["-w", "w.hop"],
     lambda d: engram.load(d / "w.hop"), engram.FileError, ("w.hop", 0)),
    ("weights that do not match", {"w.hop": "5 2 2 0\n"}, ["-w", "w.hop"],
     lambda d: engram.load(d / "w.hop"), engram.FileError, ("w.hop", 1)),
    ("a weight beyond the float range", {"w.hop": "1 1 1 0\n# big\n1e39\n"}, ["-w", "w.hop"],
     lambda d: engram.load(d / "w.hop"), engram.FileError, ("w.hop", 3)),
    ("missing seed file", {"p.txt": LETTER}, ["-p", "p.txt", "-s", "none.txt"],
     lambda d: engram.read_seed(d / "none.txt", 2, 2), engram.FileError, ("none.txt", 0)),
    ("bad seed row", {"p.txt": LETTER, "s.txt": "++\n+\n"}, ["-p", "p.txt", "-s", "s.txt"],
     lambda d: engram.read_seed(d / "s.txt", 2, 2), engram.FileError, ("s.txt", 2)),
    ("label not found", {"p.txt": LETTER}, ["-p", "p.txt", "-t", "a"],
     lambda d: engram.initial_state(engram.store(engram.read_patterns(d / "p.txt")), "a",
                                    random=engram.Random(0)), engram.Error, None),
]


@pytest.mark.parametrize("name, files, words, call, kind, where", FILE_CASES,
                         ids=[c[0] for c in FILE_CASES])
def test_raises_the_programs_message(program, tmp_path, name, files, words, call, kind, where):
    for file_name, text in files.items():
        (tmp_path / file_name).write_text(text)
    expected = program_message(program(words, files))
    with pytest.raises(kind) as raised:
        call(tmp_path)
    assert str(raised.value) == expected.replace(words[1], str(tmp_path / words[1])) or \
        str(raised.value).replace(str(tmp_path) + "/", "") == expected
    if where is not None:
        assert isinstance(raised.value, engram.FileError)
        assert (raised.value.file.rsplit("/", 1)[-1], raised.value.line) == where
    still_alive()


def test_more_pictures_than_the_table_holds_run_out_of_memory(program, tmp_path):
    """The program's table holds 4,032 pictures; the 4,033rd is "Out of memory!"."""
    text = "1 1\n" + "p\n+\n" * 4033
    (tmp_path / "p.txt").write_text(text)
    assert program_message(program(["-p", "p.txt"], {"p.txt": text})) == "Out of memory!"
    with pytest.raises(MemoryError, match="^Out of memory!$"):
        engram.read_patterns(tmp_path / "p.txt")
    still_alive()


def test_a_label_without_patterns_is_missing_its_pattern_file():
    net = engram.Network.from_weights(numpy.zeros((4, 4), numpy.float32), 2, 2)
    with pytest.raises(engram.Error, match='^Missing patternfile for "E"$'):
        engram.initial_state(net, "E", random=engram.Random(0))
    still_alive()


def test_a_failed_save_raises_and_leaves_nothing(tmp_path):
    net = engram.store(numpy.array([[[1, -1], [-1, 1]]]))
    (tmp_path / "folder").mkdir()
    for target in (tmp_path / "folder", tmp_path / "none" / "w.hop"):
        with pytest.raises(engram.FileError, match=f'^Unable to create file "{target}"$') as raised:
            net.save(target)
        assert (raised.value.file, raised.value.line) == (str(target), 0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder"]
    assert list((tmp_path / "folder").iterdir()) == []
    still_alive()


def cycling_network():
    """Two units, the first following the second and the second opposing the
    first: no state is stable."""
    w = numpy.array([[0, -1], [1, 0]], numpy.float32)
    return engram.Network.from_weights(w, 2, 1)


def test_a_recall_that_does_not_settle_raises_and_python_goes_on():
    net = cycling_network()
    start = numpy.array([[1, -1]])
    with pytest.raises(engram.DoesNotSettle, match="^Recall does not settle after 20 changes$") as raised:
        engram.recall(net, start, random=engram.Random(3))
    assert raised.value.changes == 20
    assert raised.value.state.shape == (1, 2)
    steps = engram.recall_steps(net, start, random=engram.Random(3))
    seen = []
    with pytest.raises(engram.DoesNotSettle):
        for unit, state in steps:
            seen.append((unit, state.tolist()))
    assert len(seen) == 20 and seen[-1][1] == raised.value.state.tolist()
    still_alive()


BAD_ARGUMENTS = [
    ("a cell of 0", lambda: engram.store(numpy.array([[[1, 0], [1, 1]]])), "must hold \\+1 and -1 only"),
    ("a cell of 2", lambda: engram.store(numpy.array([[1, 2, 1]]), width=3, height=1), "\\+1 and -1"),
    ("one picture without P", lambda: engram.store(numpy.array([1, -1])), "\\(P, height, width\\)"),
    ("width x height not units", lambda: engram.store(numpy.ones((2, 6)), width=4, height=2), "width \\* height"),
    ("more than 16,383 units", lambda: engram.store(numpy.ones((1, 128, 128)), bias=True), "16383"),
    ("a rule", lambda: engram.store(numpy.ones((1, 2, 2)), rule="hebb"), "projection"),
    ("negative threads", lambda: engram.store(numpy.ones((1, 2, 2)), threads=-1), "threads"),
    ("a seed beyond 16 bits", lambda: engram.Random(65536), "0..65535"),
    ("a negative seed", lambda: engram.Random(-1), "0..65535"),
    ("noise above 100", lambda: engram.initial_state(engram.store(numpy.ones((1, 2, 2))), None, noise=101,
                                                     random=engram.Random(0)), "0..100"),
    ("noise as a share", lambda: engram.initial_state(engram.store(numpy.ones((1, 2, 2))), None, noise=0.2,
                                                      random=engram.Random(0)), "percentage"),
    ("a seed for a source", lambda: engram.recall(engram.store(numpy.ones((1, 2, 2))), numpy.ones((2, 2)),
                                                  random=7), "engram.Random"),
    ("a state of another shape", lambda: engram.recall(engram.store(numpy.ones((1, 2, 2))), numpy.ones((3, 2)),
                                                       random=engram.Random(0)), "\\(2, 2\\)"),
    ("a state with a 0", lambda: engram.energy(engram.store(numpy.ones((1, 2, 2))), numpy.zeros((2, 2))),
     "\\+1 and -1"),
    ("weights of integers", lambda: engram.Network.from_weights(numpy.zeros((4, 4), int), 2, 2),
     "real floating type"),
    ("weights of complex numbers", lambda: engram.Network.from_weights(numpy.zeros((4, 4), complex), 2, 2),
     "real floating type"),
    ("weights of another shape", lambda: engram.Network.from_weights(numpy.zeros((5, 4), numpy.float32), 2, 2),
     "\\(4, 4\\)"),
    ("adding to loaded weights", lambda: engram.Network.from_weights(numpy.zeros((4, 4), numpy.float32), 2, 2)
     .add(numpy.ones((1, 2, 2))), "only to a network made by store"),
    ("adding pictures of another size", lambda: engram.store(numpy.ones((1, 2, 2))).add(numpy.ones((1, 3, 2))),
     "do not fit"),
]


@pytest.mark.parametrize("name, call, message", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_value_error(name, call, message):
    with pytest.raises(ValueError, match=message):
        call()
    still_alive()


def test_the_library_checks_what_the_bindings_hand_on():
    """The checks below the Python layer: the same errors from the bindings."""
    from engram import _engram
    with pytest.raises(ValueError, match="elements"):
        _engram.store(numpy.ones(3, numpy.int8), 1, 2, 2, False, False, 1)
    with pytest.raises(ValueError, match="\\+1 and -1"):
        _engram.store(numpy.zeros(4, numpy.int8), 1, 2, 2, False, False, 1)
    with pytest.raises(ValueError, match="16383"):
        _engram.store(numpy.ones(0, numpy.int8), 0, 16384, 1, False, False, 1)
    net = engram.store(numpy.ones((1, 2, 2)))
    with pytest.raises(ValueError, match="elements"):
        _engram.energy(net, numpy.ones(3, numpy.int16), 1)
    with pytest.raises(ValueError, match="\\+1 and -1"):
        _engram.recall(net, numpy.zeros(4, numpy.int16), engram.Random(0), 1)
    still_alive()
