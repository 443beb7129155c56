"""Reading and writing engram's files and reports, shared by the tools.

Pure Python (no third-party packages), so that every tool can at least parse.

Pictures are lists of rows; a row is a string of '+' (active) and '-'
(inactive) cells. engram itself shows a picture with '@' and '.'.
"""

import os
import re
import sys
import warnings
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
#
# The files are bytes and the reader's rules are rules on bytes (a piece is
# at most 2,047 bytes, not characters); the text of a data line is decoded
# as UTF-8 afterwards, bytes that are no UTF-8 kept as surrogate escapes so
# that they are written back unchanged.

ENCODING = "utf-8"
ERRORS = "surrogateescape"


def data_line_bytes(data):
    """(line number, bytes) of each data line, as engram's reader takes them:
    carriage returns dropped, a SUB byte ends the file, a line is read in
    pieces of at most 2,047 bytes (its line feed included) and each piece
    counts as a line; a piece's text ends at its first NUL and is trimmed of
    blanks at both ends; blank pieces and those starting with '#' are
    skipped."""
    sub = data.find(b"\x1a")
    if sub >= 0:
        data = data[:sub]
    data = data.replace(b"\r", b"")
    blanks = BLANKS.encode("ascii")
    number, position = 0, 0
    while position < len(data):
        end = data.find(b"\n", position)
        end = len(data) if end < 0 else end + 1
        end = min(end, position + MAX_LINE)
        piece, position = data[position:end], end
        number += 1
        text = piece.split(b"\0", 1)[0].strip(blanks)
        if text and not text.startswith(b"#"):
            yield number, text


def decode(data):
    """Bytes of a file as text: UTF-8, other bytes kept as surrogate escapes."""
    return data.decode(ENCODING, ERRORS)


def encode(text):
    return text.encode(ENCODING, ERRORS)


def data_lines(data):
    """(line number, text) of each data line of a file's bytes (or of text,
    taken as its UTF-8 bytes); see data_line_bytes."""
    if isinstance(data, str):
        data = encode(data)
    for number, line in data_line_bytes(data):
        yield number, decode(line)


def read_text(path):
    """A whole file (or standard input for '-') as text."""
    data = sys.stdin.buffer.read() if str(path) == "-" else Path(path).read_bytes()
    return decode(data)


def write_text(path, text):
    """Writes text as UTF-8 to a file, or to standard output for None or '-'."""
    if path in (None, "-"):
        sys.stdout.flush()
        sys.stdout.buffer.write(encode(text))
        sys.stdout.buffer.flush()
    else:
        Path(path).write_bytes(encode(text))


def utf8_stdio():
    """Standard output and error in UTF-8 whatever the locale, so that a
    label such as "É grand" is printed as it stands in its file."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(encoding=ENCODING, errors=ERRORS)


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
    """(width, height, [(label, rows)]) of a pattern file (its bytes or text)."""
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
    return parse_patterns(Path(path).read_bytes(), str(path))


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
    return parse_weights(Path(path).read_bytes(), str(path))


NUMBER_BYTES = b"0123456789.+-eE\r\n"


_NUMBERS = None  # the text that _parse_span's worker processes read, inherited by fork


def _parse_span(span):
    """The numbers of _NUMBERS[start:end], each rounded from double to float."""
    import numpy
    start, end = span
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = numpy.fromstring(_NUMBERS[start:end], dtype=numpy.float64, sep=" ")
    return values.astype(numpy.float32)


def _parse_numbers(body):
    """Every number of body (numbers and line ends only), as float32: a big
    text is cut at line ends and read by several processes at once."""
    global _NUMBERS
    import numpy
    workers = min(8, len(os.sched_getaffinity(0)), max(1, len(body) >> 24))
    spans, start = [], 0
    for k in range(1, workers + 1):
        end = len(body) if k == workers else body.find(b"\n", len(body) * k // workers) + 1
        if end <= start:
            continue
        spans.append((start, end))
        start = end
    if len(spans) < 2:
        _NUMBERS = body
        return _parse_span((0, len(body)))
    import multiprocessing
    _NUMBERS = body
    try:
        with multiprocessing.get_context("fork").Pool(len(spans)) as pool:
            parts = pool.map(_parse_span, spans)
    finally:
        _NUMBERS = None
    return numpy.concatenate(parts)


def read_weight_matrix(path):
    """(units, width, height, no_mirror, matrix) of a weight file, the matrix
    a units x units numpy float32 array, each weight rounded to single
    precision as engram loads it. A file as engram writes it (one number a
    line, nothing else) is read in one numpy pass, 100 x 100 cells in a few
    seconds; any other goes through the line-by-line reader."""
    import numpy
    data = Path(path).read_bytes()
    name = str(path)
    # The header from the start alone: the reader's rules over the whole file
    # would copy all of it first.
    cut = data.rfind(b"\n", 0, 1 << 16) + 1      # a line end: the same pieces before it
    head = next(data_line_bytes(data[:cut]), None) if cut else None
    try:
        number, header = head or next(data_line_bytes(data))
    except StopIteration:
        raise FormatError(f"{name}: no header line") from None
    values = scan_ints(decode(header), 4)
    if values is None:
        raise FormatError(f"{name}, line {number}: bad header {decode(header)!r}")
    units, width, height, flag = values
    if units < 1 or width < 1 or height < 1:
        raise FormatError(f"{name}: bad sizes in the header")
    count = units * (units + 1) // 2
    first = data.find(b"\n")
    body = data[first + 1:] if first >= 0 and data[:first].strip() == header else b""
    triangle = None
    # Nothing but number bytes and line ends (a CR only before an LF), and as
    # many numbers as lines: then every line holds one number and no blank
    # line stands between them, so each number is a line's weight.
    if body and not body.translate(None, NUMBER_BYTES) and \
            body.count(b"\r") == body.count(b"\r\n"):
        line_count = body.count(b"\n") + (not body.endswith(b"\n"))
        if line_count == count:
            triangle = _parse_numbers(body)
            if triangle.size != count:
                triangle = None
    if triangle is None:
        rows = parse_weights(data, name)[4]
        return units, width, height, flag != 0, numpy.array(rows, dtype=numpy.float32)
    matrix = numpy.zeros((units, units), dtype=numpy.float32)
    start = 0
    for i in range(units):
        matrix[i, i:] = triangle[start:start + units - i]
        start += units - i
    # The lower triangle from the upper one, a band of rows at a time.
    band = 512
    for i in range(0, units, band):
        end = min(units, i + band)
        matrix[i:end, :i] = matrix[:i, i:end].T
        square = matrix[i:end, i:end]
        square += numpy.triu(square, 1).T
    return units, width, height, flag != 0, matrix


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


# ---------------------------------------------------------------- the noise

def flip_exactly(cells, flips, rng):
    """A copy of cells (a sequence of +1/-1, or '+'/'-' rows) with exactly
    flips of them negated, chosen without repetition by
    rng.choice(len(cells), size=flips, replace=False) of a numpy Generator:
    the noise of tools/capacity's starts and of 'picture noisy', so the same
    generator seed gives the same start in both. A numpy array (any shape)
    comes back as a numpy array, flipped in the order of its cells."""
    if hasattr(cells, "flat"):
        flipped = cells.copy()
        if not 0 <= flips <= flipped.size:
            raise FormatError(f"cannot flip {flips} of {flipped.size} cells")
        flipped.flat[rng.choice(flipped.size, size=flips, replace=False)] *= -1
        return flipped
    rows = isinstance(cells[0], str)
    vector = [1 if c == "+" else -1 for row in cells for c in row] if rows else list(cells)
    if not 0 <= flips <= len(vector):
        raise FormatError(f"cannot flip {flips} of {len(vector)} cells")
    for index in rng.choice(len(vector), size=flips, replace=False):
        vector[int(index)] = -vector[int(index)]
    if not rows:
        return vector
    width = len(cells[0])
    return ["".join("+" if v > 0 else "-" for v in vector[r:r + width])
            for r in range(0, len(vector), width)]


# ---------------------------------------------------------- energy, overlap

def state_vector(rows):
    """A picture's cells as +1.0/-1.0 in unit order (row by row)."""
    return [1.0 if c == "+" else -1.0 for row in rows for c in row]


def exact_energy(matrix, rows):
    """-1/2 s^T W s over the picture's cells, in double from the weights (a
    numpy matrix; a bias unit after the cells is left out, as engram leaves
    it out of the energy it prints)."""
    return exact_energies(matrix, [rows])[0]


def exact_energies(matrix, frames):
    """exact_energy of every picture of a recall, the first in full and each
    later one from the cells it changed, two columns of W a cell:
    s'^T W s' = s^T W s - 2 s_k ((W s)_k + (W^T s)_k) + 4 W_kk when s_k
    flips. Runs of 100 x 100 cells take seconds, not hours."""
    import numpy
    s = numpy.array(state_vector(frames[0]), dtype=numpy.float64)
    n = len(s)
    w = matrix[:n, :n]
    ws, wts = numpy.zeros(n), numpy.zeros(n)   # W s and W^T s
    for i in range(0, n, 512):                  # in double, a band of rows at a time
        band = w[i:i + 512].astype(numpy.float64)
        ws[i:i + 512] = band @ s
        wts += s[i:i + 512] @ band
    total = float(s @ ws)
    energies = [-0.5 * total]
    for before, after in zip(frames, frames[1:]):
        width = len(after[0])
        for r, c in changed_cells(before, after):
            k = r * width + c
            column = w[:, k].astype(numpy.float64)
            row = w[k].astype(numpy.float64)
            total += -2.0 * s[k] * (ws[k] + wts[k]) + 4.0 * float(w[k, k])
            ws -= 2.0 * s[k] * column
            wts -= 2.0 * s[k] * row
            s[k] = -s[k]
        energies.append(-0.5 * total)
    return energies


def printed_energy(matrix, rows):
    """The energy engram prints for this picture: the terms s[i] W[i][j] s[j]
    added one at a time in single precision, i then j ascending, then times
    -0.5 (each sum of two floats rounded through the extended type is their
    float sum, so a float running sum is the same chain)."""
    import numpy
    s = numpy.array(state_vector(rows), dtype=numpy.float32)
    n = len(s)
    w = matrix[:n, :n]
    total = numpy.float32(0.0)
    # cumsum adds in order, one term at a time (numpy.sum would pair them).
    block = max(1, (1 << 22) // n)
    for i in range(0, n, block):
        terms = (w[i:i + block] * s[None, :]) * s[i:i + block, None]
        chain = numpy.cumsum(numpy.concatenate(([total], terms.ravel())), dtype=numpy.float32)
        total = chain[-1]
    energy = numpy.float32(total * numpy.float32(-0.5))
    return float(energy)


def overlap(rows, pattern):
    """(1/N) sum of s[i] p[i] over the N cells: 1 on the pattern, -1 on its
    negation, near 0 for an unrelated picture."""
    a, b = state_vector(rows), state_vector(pattern)
    return sum(x * y for x, y in zip(a, b)) / len(a)


def changed_cells(before, after):
    """(row, column) of every cell that differs between two pictures."""
    return [(r, c) for r, (ra, rb) in enumerate(zip(before, after))
            for c, (x, y) in enumerate(zip(ra, rb)) if x != y]


def report_rule(text):
    """The recording rule a report names, or None (weights loaded with -w)."""
    if "Using Projection-Recording" in text:
        return "projection"
    if "Using Correlation-Recording" in text:
        return "correlation"
    return None


def find_weights(path, width, height):
    """The weight file to use for a report of width x height pictures: path
    when given, else _weights.hop of the current directory when it exists
    and fits; None otherwise."""
    candidate = Path(path) if path else Path("_weights.hop")
    if not candidate.is_file():
        if path:
            raise FormatError(f"{path}: no such weight file")
        return None
    with open(candidate, "rb") as f:
        head = f.readline()
    values = scan_ints(decode(head), 4)
    if values is None or (values[1], values[2]) != (width, height):
        if path:
            raise FormatError(f"{path}: not a weight file of {width} x {height} pictures")
        return None
    return candidate
