"""Reading and writing engram's files and reports, shared by the tools.

Pure Python (no third-party packages), so that every tool can at least parse.

Pictures are lists of rows; a row is a string of '+' (active) and '-'
(inactive) cells. engram itself shows a picture with '@' and '.'.
"""

import os
import re
import sys
from pathlib import Path

BLANKS = " \t\n\v\f\r"
MAX_LINE = 2047  # longest line piece engram reads at once


class FormatError(Exception):
    """A file or report that does not have the expected form."""


def default_engram():
    """build/engram of the checkout this script belongs to."""
    return Path(__file__).resolve().parent.parent / "build" / "engram"


def find_engram(path=None):
    """The engram binary: the given path, or the checkout's build/engram."""
    candidate = Path(path) if path else default_engram()
    if not (candidate.is_file() and os.access(candidate, os.X_OK)):
        hint = "" if path else " (build it with 'make', or give --engram PATH)"
        raise FormatError(f"no engram binary at {candidate}{hint}")
    return candidate.resolve()


def engram_module():
    """The engram Python module: from the interpreter's path, else from the
    .venv of this checkout that make python fills (built for Debian's
    python3, the interpreter the tools run on). ImportError when neither has it."""
    try:
        import engram
        return engram
    except ImportError:
        pass
    checkout = Path(__file__).resolve().parent.parent
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    site = checkout / ".venv" / "lib" / version / "site-packages"
    if site.is_dir() and str(site) not in sys.path:
        sys.path.append(str(site))
    try:
        import engram
        return engram
    except ImportError:
        raise ImportError("the engram Python module is missing: 'make python' builds it into .venv") from None


# ---------------------------------------------------------------- data lines

def data_lines(text):
    """(line number, text) of each data line, as engram's reader takes them:
    CR dropped, SUB ends the file, long lines in pieces of 2,047 bytes,
    blanks trimmed at both ends, blank and '#' lines skipped."""
    text = text.replace("\r", "")
    sub = text.find("\x1a")
    if sub >= 0:
        text = text[:sub]
    number = 0
    for physical in text.split("\n") if text else []:
        pieces = [physical[i:i + MAX_LINE] for i in range(0, len(physical), MAX_LINE)] or [""]
        for piece in pieces:
            number += 1
            piece = piece.split("\0", 1)[0].strip(BLANKS)
            if piece and not piece.startswith("#"):
                yield number, piece


def scan_c_int(text):
    """One "%i" conversion: (value, rest) or None. Optional sign, 0x hex,
    leading 0 octal, decimal otherwise; leading blanks skipped."""
    m = re.match(r"[ \t\n\v\f\r]*([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)", text)
    if not m:
        return None
    digits = m.group(2)
    if digits[:2] in ("0x", "0X"):
        value = int(digits[2:], 16)
    elif digits.startswith("0"):
        value = int(digits, 8)
    else:
        value = int(digits)
    return (-value if m.group(1) == "-" else value), text[m.end():]


def scan_ints(text, count):
    """count "%i" conversions separated by optional blanks, or None."""
    values = []
    for _ in range(count):
        got = scan_c_int(text)
        if got is None:
            return None
        value, text = got
        values.append(value)
    return values


def read_cells(line, width):
    """One picture row by engram's cell syntax: '+'/'1' active, '-'/'0'
    inactive, spaces and tabs skipped, the rest after width cells ignored."""
    cells = []
    for ch in line:
        if len(cells) == width:
            break
        if ch in " \t":
            continue
        if ch in "+1":
            cells.append("+")
        elif ch in "-0":
            cells.append("-")
        else:
            return None
    return "".join(cells) if len(cells) == width else None


# ------------------------------------------------------------- pattern files

def parse_patterns(text, name="pattern file"):
    """(width, height, [(label, rows)]) of a pattern file."""
    lines = list(data_lines(text))
    if not lines:
        raise FormatError(f"{name}: no header line")
    number, header = lines[0]
    size = scan_ints(header, 2)
    if size is None or size[0] < 1 or size[1] < 1:
        raise FormatError(f"{name}, line {number}: bad header {header!r}")
    width, height = size
    patterns = []
    i = 1
    while i < len(lines):
        label = lines[i][1]
        rows = []
        for k in range(height):
            if i + 1 + k >= len(lines):
                raise FormatError(f"{name}: ends inside the picture {label!r}")
            number, line = lines[i + 1 + k]
            row = read_cells(line, width)
            if row is None:
                raise FormatError(f"{name}, line {number}: not a row of {width} cells")
            rows.append(row)
        patterns.append((label, rows))
        i += 1 + height
    return width, height, patterns


def read_patterns(path):
    return parse_patterns(Path(path).read_text(encoding="latin-1"), str(path))


def parse_seed(text, width, height, name="seed file"):
    """The rows of a seed file of the given size."""
    rows = []
    for number, line in data_lines(text):
        if len(rows) == height:
            break
        row = read_cells(line, width)
        if row is None:
            raise FormatError(f"{name}, line {number}: not a row of {width} cells")
        rows.append(row)
    if len(rows) < height:
        raise FormatError(f"{name}: fewer than {height} rows")
    return rows


def format_patterns(width, height, patterns, comment=None):
    """Text of a pattern file."""
    out = []
    if comment:
        out += ["# " + line for line in comment.splitlines()]
    out.append(f"{width} {height}")
    for label, rows in patterns:
        if not label or label != label.strip(BLANKS) or label.startswith("#"):
            raise FormatError(f"label {label!r} cannot stand on a label line")
        out.append(label)
        out += rows
    return "\n".join(out) + "\n"


def format_seed(rows, comment=None):
    out = ["# " + line for line in comment.splitlines()] if comment else []
    return "\n".join(out + list(rows)) + "\n"


def shown_to_cells(row):
    """'@'/'.' (as engram shows a picture) to '+'/'-'."""
    return row.replace("@", "+").replace(".", "-")


def cells_to_shown(row):
    return row.replace("+", "@").replace("-", ".")


def negate(rows):
    return ["".join("-" if c == "+" else "+" for c in row) for row in rows]


def hamming(a, b):
    return sum(x != y for ra, rb in zip(a, b) for x, y in zip(ra, rb))


# -------------------------------------------------------------- weight files

def parse_weights(text, name="weight file"):
    """(units, width, height, no_mirror, matrix as a list of rows) of a weight
    file; the matrix is filled symmetrically from the upper triangle."""
    lines = data_lines(text)
    try:
        number, header = next(lines)
    except StopIteration:
        raise FormatError(f"{name}: no header line") from None
    values = scan_ints(header, 4)
    if values is None:
        raise FormatError(f"{name}, line {number}: bad header {header!r}")
    units, width, height, flag = values
    if units < 1 or width < 1 or height < 1:
        raise FormatError(f"{name}: bad sizes in the header")
    number_re = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
    matrix = [[0.0] * units for _ in range(units)]
    for i in range(units):
        for j in range(i, units):
            try:
                _, line = next(lines)
            except StopIteration:
                raise FormatError(f"{name}: ends before the last weight") from None
            m = number_re.match(line)
            value = float(m.group(0)) if m else 0.0
            matrix[i][j] = matrix[j][i] = value
    return units, width, height, flag != 0, matrix


def read_weights(path):
    return parse_weights(Path(path).read_text(encoding="latin-1"), str(path))


# ------------------------------------------------------------- recall report

ENERGY_RE = re.compile(r"^-?\d+\.\d{6}$")
SHOWN_RE = re.compile(r"^[@.]+(  [@.]+)*$")


class Report:
    """A parsed recall report: the pictures shown ('+'/'-' rows), the
    energies, and whether the report is complete (ends with the final
    energy) or stops after the pictures (recall did not settle)."""

    def __init__(self, width, height, frames, initial_energy, final_energy):
        self.width = width
        self.height = height
        self.frames = frames
        self.initial_energy = initial_energy
        self.final_energy = final_energy

    @property
    def complete(self):
        return self.final_energy is not None


def _one_cell_steps(lines):
    """True when every line differs from the one before in exactly one cell,
    or is its negation: the steps of a one-row recall."""
    for a, b in zip(lines, lines[1:]):
        if len(a) != len(b):
            return False
        d = sum(x != y for x, y in zip(a, b))
        if d != 1 and d != len(a):
            return False
    return True


def parse_report(text, width=None, height=None):
    """Parse engram's standard output. width and height may be given (from
    the pattern file); otherwise they are inferred from the layout."""
    lines = text.replace("\r", "").split("\n")
    while lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise FormatError("empty report")
    end = len(lines)
    final_energy = None
    if ENERGY_RE.match(lines[-1]):
        final_energy = float(lines[-1])
        end -= 1
    # Walk back over the pictures and empty lines to the initial energy.
    start = end
    while start > 0 and (lines[start - 1] == "" or SHOWN_RE.match(lines[start - 1])):
        start -= 1
    if start == 0 or not ENERGY_RE.match(lines[start - 1]):
        raise FormatError("no energy line before the pictures: not a recall report")
    initial_energy = float(lines[start - 1])
    region = lines[start:end]
    if final_energy is not None and not any(SHOWN_RE.match(l) for l in region):
        raise FormatError("a report without pictures")
    # Runs of non-empty lines.
    runs, run = [], []
    for line in region:
        if line:
            run.append(line)
        elif run:
            runs.append(run)
            run = []
    if run:
        runs.append(run)
    if not runs:
        raise FormatError("a report without pictures")
    if height is None:
        multi = any("  " in line for r in runs for line in r)
        height = len(runs[0])
        if len(runs) == 1 and not multi:
            # One picture a line and one run: a one-row recall, or a single
            # taller picture. A one-row recall steps one cell at a time (or
            # inverts in no-mirror mode), and a change that is no inversion
            # changes the energy; a single picture never changes it.
            lines_ = runs[0]
            unchanged = final_energy is not None and final_energy == initial_energy
            inversions_only = all(sum(x != y for x, y in zip(a, b)) == len(a)
                                  for a, b in zip(lines_, lines_[1:]))
            if len(lines_) == 1 or (_one_cell_steps(lines_)
                                    and not (unchanged and not inversions_only)):
                height = 1
    frames = []
    if height == 1:
        for r in runs:
            for line in r:
                if "  " in line:
                    raise FormatError("a one-row report with pictures side by side")
                frames.append([shown_to_cells(line)])
    else:
        for r in runs:
            if len(r) != height:
                raise FormatError(f"a block of {len(r)} lines, not {height}")
            split = [line.split("  ") for line in r]
            count = len(split[0])
            if any(len(s) != count for s in split):
                raise FormatError("a block whose rows hold different numbers of pictures")
            for k in range(count):
                frames.append([shown_to_cells(split[row][k]) for row in range(height)])
    w = len(frames[0][0])
    if width is not None and w != width:
        raise FormatError(f"pictures of width {w}, not {width}")
    if any(len(row) != w for f in frames for row in f):
        raise FormatError("pictures of different widths")
    return Report(w, height, frames, initial_energy, final_energy)


def looks_like_report(text):
    return any(ENERGY_RE.match(l.strip("\r")) for l in text.split("\n"))


def parse_shown_picture(text):
    """Rows of an '@'/'.' picture pasted as text (blank and '#' lines skipped);
    when several pictures stand side by side, the last one."""
    rows = []
    for _, line in data_lines(text):
        if not SHOWN_RE.match(line):
            raise FormatError(f"not a picture row of '@' and '.': {line!r}")
        rows.append(shown_to_cells(line.split("  ")[-1]))
    if not rows or any(len(r) != len(rows[0]) for r in rows):
        raise FormatError("rows of different widths, or none")
    return rows
