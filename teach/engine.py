"""The teaching page's one door to the engine: every call into the engram module
is in this file, so that its API is met in one place. The server hands in
checked, plain values (lists of '+'/'-' rows) and gets plain values back.

Nothing here computes an energy, a weight or a step: those come from the
module bit for bit. What is computed here are integer counts over +1/-1
pictures (the overlaps, from which the server counts Hamming distances) and
text.
"""
import base64
import os
import tempfile

import numpy

import engram

Error = engram.Error


def rows_to_cells(rows):
    """'+'/'-' rows -> (height, width) int8 array of +1/-1."""
    return numpy.array([[1 if c == "+" else -1 for c in row] for row in rows], dtype=numpy.int8)


def cells_to_rows(cells):
    """(height, width) array of +1/-1 -> '+'/'-' rows."""
    return ["".join("+" if v > 0 else "-" for v in row) for row in numpy.asarray(cells)]


def read_pattern_file(path, shown_name):
    """Reads a pattern file the way the program does; -> (width, height, [(label, rows)]).
    An engine error is raised with the file's path replaced by shown_name."""
    try:
        patterns = engram.read_patterns(path)
    except engram.Error as error:
        raise engram.Error(str(error).replace(path, shown_name)) from None
    pictures = [(label, cells_to_rows(cells)) for label, cells in zip(patterns.labels, patterns.cells)]
    return patterns.width, patterns.height, pictures


def read_pattern_text(text, shown_name):
    """read_pattern_file on text handed in (an uploaded file), through a private temporary file."""
    with tempfile.TemporaryDirectory(prefix="engram-teach-") as folder:
        path = os.path.join(folder, "patterns.txt")
        with open(path, "wb") as out:
            out.write(text)
        return read_pattern_file(path, shown_name)


class Stored:
    """A network stored from the shelf, with what the page shows of it."""

    def __init__(self, width, height, pictures, rule, bias):
        self.width, self.height, self.rule, self.bias = width, height, rule, bias
        self.pictures = pictures                      # [(label, rows)]
        cells = numpy.stack([rows_to_cells(rows) for _, rows in pictures]) if pictures else \
            numpy.zeros((0, height, width), dtype=numpy.int8)
        self.cells = cells
        self.net = engram.store(cells, rule=rule, bias=bias, threads=0)
        self.stored = [bool(s) for s in self.net.stored]
        # The pictures as rows of +1/-1 over the picture cells: the overlaps are
        # exact integer dot products with them.
        self.flat = cells.reshape(len(pictures), width * height).astype(numpy.int32)

    @property
    def units(self):
        return int(self.net.units)

    def report(self):
        """The storing report as the program prints it, line by line."""
        if self.rule == "correlation":
            return ["", "Storing patterns: Using Correlation-Recording", "." * len(self.pictures)]
        lines = ["", "Storing patterns: Using Projection-Recording"]
        for (label, _), stored in zip(self.pictures, self.stored):
            lines.append(f"Storing vector {label}..." + ("ok" if stored else "FAILED"))
        return lines

    def marks(self):
        """Each picture's mark in the report: "ok", "FAILED" or "."."""
        if self.rule == "correlation":
            return ["."] * len(self.pictures)
        return ["ok" if s else "FAILED" for s in self.stored]

    def residuals(self):
        """Projection recording: each picture's residual's squared norm (0 where
        "FAILED"), what it held that the pictures before it did not; [] otherwise."""
        return [float(r) for r in self.net.residuals]

    def weights_base64(self):
        """The weight matrix, row after row, as little-endian float32 bytes in base64."""
        weights = numpy.ascontiguousarray(self.net.weights, dtype="<f4")
        return base64.b64encode(weights.tobytes()).decode("ascii")

    def energy(self, state):
        """The energy of state as the program prints it: (value, "%f" text)."""
        value = float(engram.energy(self.net, state))
        return value, "%f" % value

    def rows(self, state):
        """The picture cells of a state (the bias unit left out) as '+'/'-' rows."""
        flat = numpy.asarray(state).reshape(-1)[: self.width * self.height]
        return cells_to_rows(flat.reshape(self.height, self.width))

    def overlaps(self, state):
        """sum(state * picture) over the cells, for each picture: integers."""
        picture = numpy.asarray(state, dtype=numpy.int32).reshape(-1)[: self.width * self.height]
        return [int(v) for v in self.flat @ picture]

    def initial(self, start_rows, noise, seed):
        """The start of a run with the program's source seeded by seed:
        -> (state, random source to go on with)."""
        source = engram.Random(seed)
        state = engram.initial_state(self.net, rows_to_cells(start_rows), noise=noise, random=source)
        return state, source

    def recall(self, state, source):
        """Recall from state, change by change: -> (changed units, the local field
        of each changed unit before its change (the value the rule compared),
        states' energies with their texts, overlaps of each state, final state,
        and None or, when it did not settle, the message and the changes it was
        stopped at). Index 0 of the per-state lists is the start."""
        energy = self.energy(state)
        energies, texts = [energy[0]], [energy[1]]
        overlaps = [self.overlaps(state)]
        changed, fields = [], []
        final = state
        unsettled = None
        try:
            # each state's energy from the terms its change touched, with energy()'s bits
            for unit, after, value in engram.recall_steps(self.net, state, random=source, energies=True):
                changed.append(int(unit))
                fields.append(float(engram.local_field(self.net, final, int(unit))))
                energies.append(float(value))
                texts.append("%f" % float(value))
                overlaps.append(self.overlaps(after))
                final = numpy.array(after, copy=True)
        except engram.DoesNotSettle as error:
            unsettled = (str(error), int(error.changes))
        return changed, fields, energies, texts, overlaps, final, unsettled
