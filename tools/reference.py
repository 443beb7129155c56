#!/usr/bin/env python3
"""Independent reference model of one engram run, used to work out the
expected outputs of the golden cases (tests/cases/*.case).

Command line, run in a directory holding the input files:

    python3 tools/reference.py --time T [--columns C] [--argv0 NAME] -- WORDS...

prints what engram would write to stdout and stderr, exits with engram's
status and writes "_weights.hop" as engram would.  As a module, run() does
the same on a dict of file contents and returns the results.

Arithmetic is exact: every value is a Fraction, and every rounding point is an
explicit call of f32() (IEEE single) or ext() (x87 extended, 64-bit
significand).  Infinities and NaN appear only as Python floats, and only in
recall and energy sums over loaded weights near the float range.  Signed
zeros are not modelled: no stored weight, running sum or field becomes -0.0
(x + -x and +0 + -0 give +0, and nothing underflows to zero); the one -0.0
that matters, the energy -0.5 * (+0.0), is handled where it is printed.
"""

import os
import re
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engram_io  # noqa: E402  (the data line reader only)

BLANKS = b' \t\n\x0b\x0c\r'
WEIGHT_FILE = b'_weights.hop'
MAX_UNITS = 16383
INF = float('inf')


# ---------------------------------------------------------------- rounding

def round_binary(x, precision, emin, emax):
    """x rounded to nearest (ties to even) in a binary format with the given
    significand bits and normal exponent range; subnormals below 2**emin,
    overflow to an infinity."""
    if isinstance(x, float):            # inf or nan pass through
        return x
    x = Fraction(x)
    if x == 0:
        return x
    num, den = abs(x.numerator), x.denominator
    e = num.bit_length() - den.bit_length()     # 2**e <= |x| < 2**(e+1)
    if (num << -e if e < 0 else num) < (den << e if e > 0 else den):
        e -= 1
    q = max(e, emin) - (precision - 1)          # exponent of the last place
    if q <= 0:
        m, rem = divmod(num << -q, den)
    else:
        m, rem = divmod(num, den << q)
        den = den << q
    if 2 * rem > den or (2 * rem == den and m & 1):
        m += 1
    if m.bit_length() + q > emax + 1:           # |result| >= 2**(emax+1)
        return INF if x > 0 else -INF
    r = Fraction(m << q) if q >= 0 else Fraction(m, 1 << -q)
    return r if x > 0 else -r


def f32(x):
    return round_binary(x, 24, -126, 127)


def ext(x):
    return round_binary(x, 64, -16382, 16383)


def add(a, b):
    """Exact sum, or IEEE float arithmetic once an infinity or NaN is met."""
    if isinstance(a, float) or isinstance(b, float):
        return float(a) + float(b)
    return a + b


def format_f(x):
    """C's "%f" of a float widened to double."""
    if isinstance(x, float) and x != x:
        return b'-nan'          # the default NaN of inf - inf has its sign set
    return b'%f' % float(x)


# ------------------------------------------------------------------ errors

class Fatal(Exception):
    """A fatal error: the message that goes between "Error NAME: " and the
    closing empty line."""


class Usage(Exception):
    pass


USAGE = (b'\nDiscrete Hopfield Network\n\n'
         b'Syntax: %s -p string | -w string [-s string | -t string]\n'
         b'\t\t[-n int] [-c] [-m]\n\n'
         b'-p : patternfile\n'
         b'-w : weightfile\n'
         b'-s : seedfile\n'
         b'-t : label of testpattern\n'
         b'-n : random noise percentage: 0 - 100\n'
         b'-c : use correlation-recording\n'
         b'-m : no mirror images\n\n')


def program_name(argv0):
    word = argv0.lstrip(b' ')
    cut = max(word.rfind(b'/'), word.rfind(b'\\'))
    if cut >= 0:
        name = word[cut + 1:]
    elif len(word) >= 2 and word[1:2] == b':' and word[0:1].isalpha():
        name = word[2:]
    else:
        name = word
    dot = name.rfind(b'.')
    if dot >= 0:
        name = name[:dot]
    return name[:8]


# ------------------------------------------------------------ number syntax

def scan_ints(text, count):
    """Up to count integers read like scanf "%i %i ...": blanks, optional
    sign, 0x hex / leading-0 octal / decimal; values saturate to 64 bits.
    Returns the integers converted before the first failure."""
    values, pos = [], 0
    for _ in range(count):
        while pos < len(text) and text[pos] in BLANKS:
            pos += 1
        sign = 1
        if text[pos:pos + 1] in (b'+', b'-'):
            sign = -1 if text[pos:pos + 1] == b'-' else 1
            pos += 1
        if not text[pos:pos + 1].isdigit():
            break
        if (text[pos:pos + 2] in (b'0x', b'0X') and
                re.match(rb'[0-9a-fA-F]', text[pos + 2:pos + 3])):
            digits = re.match(rb'[0-9a-fA-F]+', text[pos + 2:]).group()
            pos, value = pos + 2 + len(digits), int(digits, 16)
        elif text[pos:pos + 1] == b'0':
            digits = re.match(rb'[0-7]*', text[pos + 1:]).group()
            pos, value = pos + 1 + len(digits), int(b'0' + digits, 8)
        else:
            digits = re.match(rb'[0-9]+', text[pos:]).group()
            pos, value = pos + len(digits), int(digits)
        values.append(max(-2 ** 63, min(2 ** 63 - 1, sign * value)))
    return values


NUMBER = re.compile(rb'[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?')


def text_to_weight(text):
    """Longest decimal prefix, to double, then to the nearest float; a line
    without a number gives 0.0."""
    match = NUMBER.match(text)
    if not match:
        return Fraction(0)
    value = float(match.group())        # correctly rounded, like strtod
    return value if value in (INF, -INF) else f32(Fraction(value))


# -------------------------------------------------------------------- run

class Run:
    def __init__(self, words, time, columns, argv0, files):
        self.words = words
        self.time = time
        self.columns = columns
        self.argv0 = argv0
        self.files = files          # name -> bytes, or None for a directory
        self.written = {}
        self.out = bytearray()
        self.random_state = 0
        self.line_number = 0
        # options
        self.pattern_file = self.weight_file = None
        self.seed_file = self.test_label = None
        self.noise = 0
        self.correlation = False
        # network
        self.no_mirror = 0
        self.units = self.width = self.height = 0
        self.weights = None
        self.patterns = []          # [label, vector] in file order

    # random source
    def random_int(self):
        self.random_state = (self.random_state * 22695477 + 1) & 0xFFFFFFFF
        return (self.random_state >> 16) & 0x7FFF

    # the command line
    def parse_options(self):
        words = self.words
        if not words:
            raise Usage()
        i = 0
        while i < len(words):
            word = words[i]
            if word[:1] not in (b'-', b'/'):
                raise Fatal(b'Illegal argument "%s"' % word)
            letter = word[1:2]
            if letter == b'c':
                self.correlation = True
            elif letter == b'm':
                self.no_mirror = 1
            elif letter in (b'n', b'p', b's', b't', b'w'):
                if len(word) > 2:
                    value = word[2:]
                elif i == len(words) - 1:
                    raise Fatal(b"Argument missing for '%s'" % word)
                else:
                    i += 1
                    value = words[i]
                if letter == b'n':
                    self.noise = self.parse_noise(value)
                else:
                    attr = {b'p': 'pattern_file', b's': 'seed_file',
                            b't': 'test_label', b'w': 'weight_file'}[letter]
                    setattr(self, attr, value)
            else:
                raise Fatal(b"Illegal option '%s'" % word)
            i += 1

    @staticmethod
    def parse_noise(value):
        match = re.match(rb'[ \t\n\x0b\x0c\r]*([+-]?)([0-9]*)', value)
        number = int(match.group(2) or b'0')
        if match.group(1) == b'-':
            number = -number
        if not 0 <= number <= 100:
            raise Fatal(b'Illegal value for noise')
        return number

    # the data line reader: the piece rules are those of the tools' reader,
    # tools/engram_io.py, written from the same rules and checked against the
    # program by every run of this model
    def open_file(self, name):
        if name not in self.files:
            raise Fatal(b'File "%s" not found' % name)
        data = self.files[name]             # None: a directory, whose reads fail
        self.line_number = 0
        lines = None if data is None else engram_io.data_line_bytes(data)
        return [lines, name]

    def next_data_line(self, reader, required):
        lines, name = reader
        if lines is None:
            raise Fatal(b'Unable to read file "%s"' % name)
        for number, text in lines:
            self.line_number = number
            return text
        if required:
            raise Fatal(b'Unexpected end of file in "%s"' % name)
        return None

    def line_error(self, name):
        return Fatal(b'File "%s", line %d' % (name, self.line_number))

    def read_cells(self, line, name):
        """One picture row of width cells: +/1 active, -/0 inactive,
        blanks and tabs skipped, the rest after the last cell ignored."""
        cells = []
        for ch in line:
            if len(cells) == self.width:
                break
            if ch in b' \t':
                continue
            if ch in b'+1':
                cells.append(1)
            elif ch in b'-0':
                cells.append(-1)
            else:
                raise self.line_error(name)
        if len(cells) < self.width:
            raise self.line_error(name)
        return cells

    # the pattern file
    def load_patterns(self):
        name = self.pattern_file
        reader = self.open_file(name)
        header = scan_ints(self.next_data_line(reader, True), 2)
        if len(header) < 2:
            raise self.line_error(name)
        width, height = header
        if self.weight_file is not None:
            if width != self.width:
                raise Fatal(b'Illegal value for width in file "%s"' % name)
            if height != self.height:
                raise Fatal(b'Illegal value for height in file "%s"' % name)
        else:
            if width < 1:
                raise Fatal(b'Illegal value for width')
            if height < 1:
                raise Fatal(b'Illegal value for height')
            if width * height + self.no_mirror > MAX_UNITS:
                raise Fatal(b'File "%s", line %d: picture size %d x %d exceeds'
                            b' the limit of 16383 units'
                            % (name, self.line_number, width, height))
            self.width, self.height = width, height
            self.units = width * height + self.no_mirror
        while True:
            label = self.next_data_line(reader, False)
            if label is None:
                return
            if len(self.patterns) == 4032:
                raise Fatal(b'Out of memory!')
            vector = [Fraction(-1)] * self.units
            if self.no_mirror:
                vector[self.units - 1] = Fraction(1)
            for r in range(self.height):
                line = self.next_data_line(reader, True)
                for c, cell in enumerate(self.read_cells(line, name)):
                    vector[r * self.width + c] = Fraction(cell)
            self.patterns.append([label, vector])

    # the weight file
    def load_weights(self):
        name = self.weight_file
        reader = self.open_file(name)
        header = scan_ints(self.next_data_line(reader, True), 4)
        if len(header) < 4:
            raise self.line_error(name)
        units, width, height, flag = header
        bias = 1 if flag != 0 else 0
        if units > MAX_UNITS:
            raise Fatal(b'File "%s", line %d: units %d exceed the limit of 16383'
                        % (name, self.line_number, units))
        if (units < 1 or width < 1 or height < 1 or width > MAX_UNITS or
                height > MAX_UNITS or units != width * height + bias):
            raise Fatal(b'File "%s", line %d: units %d do not match width %d'
                        b' and height %d%s'
                        % (name, self.line_number, units, width, height,
                           b' with the bias unit' if bias else b''))
        self.units, self.width, self.height = units, width, height
        self.no_mirror = bias
        n = units
        self.weights = [[Fraction(0)] * n for _ in range(n)]
        for i in range(n):
            for j in range(i, n):
                line = self.next_data_line(reader, True)
                value = text_to_weight(line)
                if isinstance(value, float):
                    raise Fatal(b'File "%s", line %d: weight %s is beyond the float range'
                                % (name, self.line_number, NUMBER.match(line).group()))
                self.weights[i][j] = self.weights[j][i] = value

    def save_weights(self):
        if self.files.get(WEIGHT_FILE, b'') is None:
            raise Fatal(b'Unable to create file "%s"' % WEIGHT_FILE)
        n, w = self.units, self.weights
        text = [b'%d %d %d %d\r\n' % (n, self.width, self.height,
                                      1 if self.no_mirror else 0)]
        for i in range(n):
            for j in range(i, n):
                text.append(format_f(w[i][j]) + b'\r\n')
        self.files[WEIGHT_FILE] = self.written[WEIGHT_FILE] = b''.join(text)
        self.out += b'\nWeights saved in file "%s"\n' % WEIGHT_FILE

    # storing
    def store_patterns(self):
        n = self.units
        self.weights = [[Fraction(0)] * n for _ in range(n)]
        if self.correlation:
            self.record_correlation()
        else:
            self.record_projection()
        for k in range(n):
            self.weights[k][k] = Fraction(0)

    def record_projection(self):
        n, W = self.units, self.weights
        self.out += b'\nStoring patterns: Using Projection-Recording\n'
        residuals, norms = [], []
        for label, p in self.patterns:
            self.out += b'Storing vector %s...' % label
            r = list(p)
            for rj, nj in zip(residuals, norms):
                if nj == 0:
                    continue
                dot = Fraction(0)
                for l in range(n):
                    dot = f32(ext(ext(p[l] * rj[l]) + dot))
                c = f32(ext(dot / nj))
                for l in range(n):
                    r[l] = f32(ext(r[l] - ext(rj[l] * c)))
            ni = Fraction(0)
            for l in range(n):
                ni = f32(ext(ext(r[l] * r[l]) + ni))
            residuals.append(r)
            norms.append(ni)
            if ni == 0:
                self.out += b'FAILED\n'
                continue
            d = []
            for k in range(n):
                s = Fraction(0)
                for l in range(n):
                    s = f32(ext(ext(W[k][l] * p[l]) + s))
                d.append(s)
            d = [f32(ext(p[k] - d[k])) for k in range(n)]
            for k in range(n):
                row = W[k]
                for l in range(n):
                    row[l] = f32(ext(ext(ext(r[l] * d[k]) / ni) + row[l]))
            self.out += b'ok\n'

    def record_correlation(self):
        n, W = self.units, self.weights
        self.out += b'\nStoring patterns: Using Correlation-Recording\n'
        for _, p in self.patterns:
            self.out += b'.'
            for j in range(n):
                for k in range(n):
                    W[j][k] = f32(ext(ext(ext(p[j] * p[k]) / n) + W[j][k]))
        self.out += b'\n'

    # the initial state
    def set_initial_state(self):
        n = self.units
        if self.test_label is not None:
            if self.pattern_file is None:
                raise Fatal(b'Missing patternfile for "%s"' % self.test_label)
            for label, vector in self.patterns:
                if label == self.test_label:
                    self.state = [int(v) for v in vector]
                    break
            else:
                raise Fatal(b'Testpattern "%s" not found' % self.test_label)
        elif self.seed_file is not None:
            self.state = [-1] * n
            reader = self.open_file(self.seed_file)
            for r in range(self.height):
                line = self.next_data_line(reader, True)
                for c, cell in enumerate(self.read_cells(line, self.seed_file)):
                    self.state[r * self.width + c] = cell
        else:
            self.state = [-1] * n
        for i in range(n):
            if self.random_int() % 100 < self.noise:
                self.state[i] = -self.state[i]
        if self.no_mirror:
            self.state[n - 1] = 1
        self.order = list(range(n))

    # the display
    def init_display(self):
        self.rows = [b''] * self.height if self.height > 1 else None

    def picture_row(self, r):
        w = self.width
        return b''.join(b'@' if s > 0 else b'.'
                        for s in self.state[r * w:(r + 1) * w])

    def show_state(self):
        if self.height == 1:
            self.out += self.picture_row(0) + b'\n'
            return
        if self.width > self.columns:       # too wide for a row buffer
            if self.rows[0]:
                self.flush_rows()
            for r in range(self.height):
                self.out += self.picture_row(r) + b'\n'
            self.out += b'\n'
            return
        if len(self.rows[0]) + self.width + 2 >= self.columns:
            self.flush_rows()
        gap = b'  ' if self.rows[0] else b''
        self.rows = [row + gap + self.picture_row(r)
                     for r, row in enumerate(self.rows)]

    def flush_rows(self):
        for row in self.rows:
            self.out += row + b'\n'
        self.rows = [b''] * self.height
        self.out += b'\n'

    def end_display(self):
        if self.height > 1 and self.rows[0]:
            self.flush_rows()
        if self.height == 1:
            self.out += b'\n'

    # recall and energy
    def recall(self):
        n, W, state, order = self.units, self.weights, self.state, self.order
        limit = 10 * n              # a recall that does not settle stops here
        changes = 0
        changed = True
        while changed:
            changed = False
            for k in range(n - 1, 0, -1):
                j = self.random_int() % (k + 1)
                order[j], order[k] = order[k], order[j]
            for u in order:
                h = Fraction(0)
                for j in range(n):
                    h = f32(ext(add(h, state[j] * W[j][u])))
                new = 1 if h > 0 else -1 if h < 0 else state[u]
                if new == state[u]:
                    continue
                if changes == limit:
                    self.end_display()
                    raise Fatal(b'Recall does not settle after %d changes' % limit)
                state[u] = new
                changes += 1
                changed = True
                if self.no_mirror and u == n - 1:
                    state[:] = [-s for s in state]
                self.show_state()
                break

    def print_energy(self):
        m = self.units - 1 if self.no_mirror else self.units
        W, state = self.weights, self.state
        s = Fraction(0)
        for i in range(m):
            for j in range(m):
                s = f32(ext(add(s, state[i] * W[i][j] * state[j])))
        energy = f32(ext(s * Fraction(-1, 2)) if not isinstance(s, float)
                     else s * -0.5)
        if not isinstance(energy, float) and energy == 0:
            energy = -0.0 if s >= 0 else 0.0        # -0.5 * +0.0 is -0.0
        self.out += format_f(energy) + b'\n\n'

    # the whole run
    def main(self):
        self.parse_options()
        self.random_state = self.time & 0xFFFF
        if self.weight_file is None and self.pattern_file is None:
            raise Fatal(b'Missing weightfile or patternfile')
        if self.weight_file is not None:
            self.load_weights()
        if self.pattern_file is not None:
            self.load_patterns()
        if self.weight_file is None:
            self.store_patterns()
            self.save_weights()
        self.set_initial_state()
        self.init_display()
        self.out += b'\n'
        self.print_energy()
        self.show_state()
        self.recall()
        self.end_display()
        self.print_energy()


def _bytes(x):
    return x if isinstance(x, bytes) else os.fsencode(x)


def run(words, time=0, columns=80, argv0='engram', files=None):
    """One engram run.  files maps names to contents (None: a directory).
    Returns (stdout bytes, stderr bytes, exit status, {name: written bytes})."""
    files = {_bytes(k): v for k, v in (files or {}).items()}
    model = Run([_bytes(w) for w in words], time, columns, _bytes(argv0),
                files)
    out, err, status, written = run_model(model)
    return out, err, status, {os.fsdecode(k): v for k, v in written.items()}


class DiskFiles(dict):
    """The files of the current directory, read when first asked for."""

    def __contains__(self, name):
        return dict.__contains__(self, name) or os.path.exists(name)

    def __missing__(self, name):
        if os.path.isdir(name):
            return None
        with open(name, 'rb') as f:
            return f.read()

    def get(self, name, default=None):
        return self[name] if name in self else default


def main(argv):
    time, columns, argv0 = 0, 80, 'engram'
    i = 0
    while i < len(argv) and argv[i] != '--':
        if argv[i] in ('--time', '--columns', '--argv0') and i + 1 < len(argv):
            if argv[i] == '--time':
                time = int(argv[i + 1])
            elif argv[i] == '--columns':
                columns = int(argv[i + 1])
            else:
                argv0 = argv[i + 1]
            i += 2
        else:
            sys.exit('usage: reference.py --time T [--columns C] '
                     '[--argv0 NAME] -- WORDS...')
    words = [os.fsencode(w) for w in argv[i + 1:]]
    model = Run(words, time, columns, os.fsencode(argv0), DiskFiles())
    out, err, status, written = run_model(model)
    for name, content in written.items():
        with open(name, 'wb') as f:
            f.write(content)
    sys.stdout.buffer.write(out)
    sys.stderr.buffer.write(err)
    return status


def run_model(model):
    err, status = b'', 0
    try:
        model.main()
    except Usage:
        err, status = USAGE % program_name(model.argv0), 1
    except Fatal as error:
        err = b'\nError %s: %s\n\n' % (program_name(model.argv0), error.args[0])
        status = 1
    return bytes(model.out), err, status, model.written


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
