#!/usr/bin/env python3
"""Differential test: random small runs of the real engram binary, each
compared byte for byte with the exact reference model (tools/reference.py):
standard output, standard error, exit status and the saved weight file.

    tests/differential.py --binary build-test/engram --shim build-test/libtime_shim.so [--runs N] [--seed S]

Each run stores a random pattern file (projection or correlation, with or
without the bias unit), recalls from a test pattern, a seed file or the
default start with random noise and a random clock, and often loads the saved
weights back with -w for a second recall. A failing run is printed with its
files and command line, ready to become a golden case.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
import reference  # noqa: E402


def random_row(rng, width):
    cells = "".join(rng.choice("+-+-10") for _ in range(width))
    if rng.random() < 0.2:
        cells = " ".join(cells)
    if rng.random() < 0.2:
        cells += rng.choice(["  trailing text", "\t# not a comment", "x"])
    return cells


def random_pattern_file(rng, width, height):
    count = rng.choice([0, 1, 2, 3, 3, 4, 5, 6, 8])
    labels = [f"p{rng.randrange(max(1, count))}" for _ in range(count)]
    lines = ["# random patterns", f"{width} {height}"]
    for label in labels:
        lines.append(label)
        if rng.random() < 0.1:
            lines.append("")
        lines += [random_row(rng, width) for _ in range(height)]
    return ("\n".join(lines) + "\n").encode(), labels


def random_seed_file(rng, width, height):
    rows = [random_row(rng, width) for _ in range(height)]
    if rng.random() < 0.3:
        rows.insert(0, "# seed")
    return ("\r\n".join(rows) + "\r\n").encode()


def random_weight_file(rng, width, height, bias):
    """A hand-written weight file: odd decimal forms, comments, blanks."""
    units = width * height + bias
    forms = ["{:.6f}", "{:.3e}", "{:+.2f}", "  {:.9f}  ", "{:.1f} and text", "{:g}"]
    lines = [f"{units} {width} {height} {bias}"]
    for _ in range(units * (units + 1) // 2):
        if rng.random() < 0.05:
            lines.append("# a comment")
        value = rng.choice([0.0, 1.0, -1.0, rng.uniform(-1, 1), rng.uniform(-1e-6, 1e-6),
                            rng.uniform(-100, 100)])
        lines.append(rng.choice(forms).format(value))
    return ("\n".join(lines) + "\n").encode()


def model(files, words, time):
    out, err, status, written = reference.run(words, time=time, files=dict(files))
    return out, err, status, written.get("_weights.hop", files.get("_weights.hop"))


def compare(args, files, words, time):
    """Runs the program and the model on the same files; returns (None or a
    description of the difference, the program's result)."""
    actual = harness.run_on_files(args.binary, args.shim, files, words, time, emulator=args.emulator)
    expected = model(files, words, time)
    if actual == expected:
        return None, actual
    what = [name for name, a, e in zip(("stdout", "stderr", "status", "_weights.hop"),
                                         actual, expected) if a != e]
    report = [f"differs in {', '.join(what)}", f"  time {time}", f"  words {words}"]
    for name, content in files.items():
        report.append(f"  file {name}:")
        report += ["    |" + line for line in content.decode("latin-1").split("\n")]
    for name, a, e in zip(("stdout", "stderr", "status", "_weights.hop"), actual, expected):
        if a != e:
            report.append(f"  {name} expected: {e!r}"[:4000])
            report.append(f"  {name} actual:   {a!r}"[:4000])
    return "\n".join(report), actual


def one_case(rng, args, index, compare=compare):
    """One random run and often a reload; compare(args, files, words, time)
    runs it and judges it. Returns a problem or None."""
    width, height = rng.randint(1, 5), rng.randint(1, 4)
    if rng.random() < 0.1:
        width, height = rng.randint(6, 12), 1
    bias = int(rng.random() < 0.4)
    patterns, labels = random_pattern_file(rng, width, height)
    files = {"pat.txt": patterns, "seed.txt": random_seed_file(rng, width, height)}
    time = rng.choice([0, 1, 65535, 65536, rng.randrange(1 << 31)])
    noise = rng.choice([0, 0, 10, 25, 50, 100, rng.randrange(101)])

    words = ["-p", "pat.txt", "-n", str(noise)]
    if bias:
        words.append("-m")
    if rng.random() < 0.35:
        words.append("-c")
    start = rng.random()
    if labels and start < 0.5:
        words += ["-t", rng.choice(labels)]
    elif start < 0.8:
        words += ["-s", "seed.txt"]
    problem, first = compare(args, files, words, time)
    if problem or first[2] != 0:
        return problem

    # Load the saved weights back, or a hand-written weight file.
    if rng.random() < 0.3:
        files["_weights.hop"] = random_weight_file(rng, width, height, bias)
    else:
        files["_weights.hop"] = first[3]
    words = ["-w", "_weights.hop", "-n", str(noise)]
    if rng.random() < 0.5:
        words += ["-p", "pat.txt"]
        if labels and rng.random() < 0.6:
            words += ["-t", rng.choice(labels)]
    if rng.random() < 0.4:
        words += ["-s", "seed.txt"]
    problem, _ = compare(args, files, words, rng.randrange(1 << 20))
    return problem


if __name__ == "__main__":
    sys.exit(harness.random_runs(__doc__.split("\n")[0], one_case, runs=300, seed=20261223))
