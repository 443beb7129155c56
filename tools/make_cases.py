#!/usr/bin/env python3
"""Works out the expected sections of golden cases with the reference model.

    python3 tools/make_cases.py tests/cases/NAME.case > new.case

Reads a case file (the format of tests/golden.py), and for every case that
has no "--- " line yet appends stdout, stderr, status and the written weight
file as the reference model computes them. Cases that already have expected
sections are copied unchanged, so hand-written expectations (links to
/dev/full, terminal widths) stay as they are. Check what it writes against
the program's documented behaviour by hand before committing it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import golden  # noqa: E402
import reference  # noqa: E402


def expected_sections(case):
    files = {}
    for name, kind, content in case.inputs:
        if kind == "dir":
            files[name] = None
        elif kind == "file":
            files[name] = content
        else:
            raise SystemExit(f"case {case.name!r}: links need hand-written expectations")
    out, err, status, written = reference.run(case.words, time=case.time,
                                              argv0=case.argv0, files=files)
    lines = []
    if out:
        lines += ["--- stdout"] + golden.show(out)
    if err:
        lines += ["--- stderr"] + golden.show(err)
    lines.append(f"--- status {status}")
    for name, content in written.items():
        crlf = content.endswith(b"\r\n") and b"\n" not in content.replace(b"\r\n", b"")
        body = content.replace(b"\r\n", b"\n") if crlf else content
        lines += [f"--- file {name}" + (" crlf" if crlf else "")] + golden.show(body)
    return lines


def main(path):
    cases = {case.name: case for case in golden.parse_cases(path, require_expected=False)}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    output, current, has_expected = [], None, False

    def finish():
        if current is not None and not has_expected:
            while output and output[-1] == "":
                output.pop()
            output.extend(expected_sections(cases[current]))
            output.append("")

    for line in lines:
        if line.startswith("=== "):
            finish()
            current, has_expected = line[4:].strip(), False
        elif line.startswith("--- "):
            has_expected = True
        output.append(line)
    finish()
    while output and output[-1] == "":
        output.pop()
    sys.stdout.write("\n".join(output) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
