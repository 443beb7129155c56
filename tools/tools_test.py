#!/usr/bin/python3
"""Tests of the tools picture, analyse and capacity on small fixtures.

    /usr/bin/python3 tools/tools_test.py --engram build/engram

Tests that need python3-numpy, python3-matplotlib or python3-pil are skipped
where those are missing; when every test is skipped so, the exit status is
77 (skipped), not 0.
"""

import argparse
import csv
import importlib.machinery
import importlib.util
import os
import shlex
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))
import engram_io  # noqa: E402

ENGRAM = None  # the words that run engram, set from --engram and --emulator in main()
MISSING = "missing package: "


def available(module):
    return importlib.util.find_spec(module) is not None


def needs(*modules):
    packages = {"PIL": "python3-pil", "numpy": "python3-numpy", "matplotlib": "python3-matplotlib"}
    absent = [packages[m] for m in modules if not available(m)]
    return unittest.skipIf(bool(absent), MISSING + ", ".join(absent))


def tool(name, *args, cwd=None, stdin=None):
    """Run a tool; its standard output, or a test failure with its stderr."""
    done = subprocess.run([sys.executable, str(TOOLS / name), *map(str, args)], cwd=cwd,
                          input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{name} {' '.join(map(str, args))} failed:\n{done.stderr}")
    return done.stdout


def engram(*args, cwd):
    done = subprocess.run([*ENGRAM, *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"engram {' '.join(args)} failed:\n{done.stderr}")
    return done.stdout


# A 6 x 4 picture with every kind of neighbourhood, and a second one.
ARROW = ["--++--", "-++++-", "++++++", "--++--"]
CORNER = ["++----", "+-----", "------", "-----+"]


class Fixture(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tools-test-")
        self.dir = Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, text):
        path = self.dir / name
        path.write_text(text)
        return path


class PictureTest(Fixture):
    def save_image(self, rows, scale, name, mode="L", dark=0, light=255):
        from PIL import Image
        image = Image.new(mode, (len(rows[0]) * scale, len(rows) * scale))
        image.putdata([dark if rows[y // scale][x // scale] == "+" else light
                       for y in range(image.height) for x in range(image.width)])
        path = self.dir / name
        image.save(path)
        return path

    @needs("PIL")
    def test_image_to_pattern_and_back(self):
        # Scaled down from 5 pixels a cell, then drawn again at 5 pixels a cell:
        # the image comes back pixel for pixel.
        png = self.save_image(ARROW, 5, "arrow.png")
        pattern = tool("picture", "to-pattern", png, "--size", "6x4", "--label", "arrow")
        width, height, patterns = engram_io.parse_patterns(pattern)
        self.assertEqual((width, height, patterns), (6, 4, [("arrow", ARROW)]))
        self.write("arrow.txt", pattern)
        tool("picture", "to-image", self.dir / "arrow.txt", "--scale", "5",
             "-o", self.dir / "back.png")
        from PIL import Image
        with Image.open(png) as a, Image.open(self.dir / "back.png") as b:
            self.assertEqual(list(a.convert("L").getdata()), list(b.convert("L").getdata()))

    @needs("PIL")
    def test_image_formats_threshold_and_invert(self):
        # Gray levels on both sides of the threshold, a PGM and a PBM, a
        # white-on-black image read with --invert, an image with transparency.
        cases = [
            ("gray.pgm", "L", 90, 160, []),
            ("bits.pbm", "1", 0, 255, []),
            ("negative.png", "L", 255, 0, ["--invert"]),
            ("clear.png", "RGBA", (0, 0, 0, 255), (0, 0, 0, 0), []),
        ]
        for name, mode, dark, light, extra in cases:
            with self.subTest(name):
                image = self.save_image(CORNER, 3, name, mode, dark, light)
                out = tool("picture", "to-pattern", image, "--size", "6x4", *extra)
                self.assertEqual(engram_io.parse_patterns(out)[2], [(Path(name).stem, CORNER)])
        # The same gray image read with a threshold below its dark level is empty.
        out = tool("picture", "to-pattern", self.dir / "gray.pgm", "--size", "6x4",
                   "--threshold", "0.3")
        self.assertEqual(engram_io.parse_patterns(out)[2][0][1], ["------"] * 4)

    @needs("PIL")
    def test_to_pattern_appends_with_labels(self):
        a = self.save_image(ARROW, 2, "a.png")
        b = self.save_image(CORNER, 2, "b.png")
        pattern = self.dir / "set.txt"
        tool("picture", "to-pattern", a, "--size", "6x4", "-o", pattern)
        tool("picture", "to-pattern", b, "--size", "6x4", "--label", "corner one",
             "--append", pattern)
        self.assertEqual(engram_io.read_patterns(pattern)[2],
                         [("a", ARROW), ("corner one", CORNER)])

    @needs("PIL")
    def test_seed_files_engram_accepts(self):
        # A seed from an image, from a shown '@'/'.' picture and from a recall
        # report: engram starts from exactly that picture.
        pattern = self.write("p.txt", engram_io.format_patterns(6, 4, [("arrow", ARROW),
                                                                       ("corner", CORNER)]))
        report = engram("-p", "p.txt", "-t", "corner", "-n", "0", cwd=self.dir)
        self.write("report.txt", report)
        shown = self.write("shown.txt", "# pasted from a run\n" +
                           "\n".join(engram_io.cells_to_shown(r) for r in ARROW) + "\n")
        image = self.save_image(ARROW, 4, "arrow.png")
        for source, extra, expected in [(image, ["--size", "6x4"], ARROW),
                                        (shown, [], ARROW),
                                        (self.dir / "report.txt", [], CORNER),
                                        (pattern, ["--label", "arrow"], ARROW)]:
            with self.subTest(source.name):
                tool("picture", "to-seed", source, *extra, "-o", self.dir / "seed.txt")
                out = engram("-p", "p.txt", "-s", "seed.txt", cwd=self.dir)
                self.assertEqual(engram_io.parse_report(out, 6, 4).frames[0], expected)

    # The strip's layout: pictures at x = GAP + slot * (w * scale + 2 * BORDER + GAP),
    # y = TOP + line * (h * scale + 2 * BORDER + GAP + CAPTION).
    GAP, BORDER, TOP, CAPTION = 6, 2, 18, 24

    def strip_report(self, frames):
        return "\n-1.000000\n\n" + "\n".join(
            "  ".join(engram_io.cells_to_shown(f[r]) for f in frames) for r in range(len(frames[0]))) + \
            "\n\n-2.000000\n\n"

    @needs("PIL")
    def test_strip_marks_first_last_and_the_changed_cell(self):
        # ARROW, then the cell at row 1, column 0 switched on, then the negation.
        second = ["--++--", "+++++-", "++++++", "--++--"]
        frames = [ARROW, second, engram_io.negate(second)]
        self.write("r.txt", self.strip_report(frames))
        tool("picture", "strip", self.dir / "r.txt", "--scale", "4", "--columns", "2",
             "-o", self.dir / "strip.png")
        from PIL import Image
        cell_w = 6 * 4 + 2 * self.BORDER + self.GAP
        cell_h = 4 * 4 + 2 * self.BORDER + self.GAP + self.CAPTION
        with Image.open(self.dir / "strip.png") as image:
            rgb = image.convert("RGB")
            x0, y0 = self.GAP, self.TOP
            # The border pixel at the top left of each picture shows its mark.
            self.assertEqual(rgb.getpixel((x0, y0)), (0, 140, 0))
            self.assertEqual(rgb.getpixel((x0 + cell_w, y0)), (190, 190, 190))
            self.assertEqual(rgb.getpixel((x0, y0 + cell_h)), (200, 0, 0))
            # In the second picture the changed cell (row 1, column 0) is
            # outlined in red, one pixel outside the cell; the cell itself is
            # drawn black (active) inside the outline.
            cx, cy = x0 + cell_w + self.BORDER, y0 + self.BORDER + 1 * 4
            self.assertEqual(rgb.getpixel((cx + 4, cy + 1)), (230, 0, 0))
            self.assertEqual(rgb.getpixel((cx + 1, cy + 1)), (0, 0, 0))
            # An inversion (the last picture) marks no single cell.
            self.assertNotIn((230, 0, 0), set(rgb.crop((x0, y0 + cell_h, x0 + cell_w,
                                                         y0 + 2 * cell_h)).getdata()))

    @needs("PIL")
    def test_strip_frames_every_and_size_cap(self):
        frames = [ARROW, CORNER, engram_io.negate(ARROW), engram_io.negate(CORNER), ARROW]
        self.write("r.txt", self.strip_report(frames))
        from PIL import Image

        def picture_count(*options):
            out = self.dir / "s.png"
            tool("picture", "strip", self.dir / "r.txt", "--scale", "2", "--columns", "16",
                 *options, "-o", out)
            with Image.open(out) as image:
                row = [image.convert("RGB").getpixel((x, self.TOP)) for x in range(image.width)]
            # Count the left edges of the picture borders along the top line.
            return sum(1 for x in range(1, len(row)) if row[x] != (255, 255, 255) and
                       row[x - 1] == (255, 255, 255))
        self.assertEqual(picture_count(), 5)
        self.assertEqual(picture_count("--frames", "1,-1"), 2)
        self.assertEqual(picture_count("--frames", "2,3,-1"), 3)
        self.assertEqual(picture_count("--every", "2"), 3)   # 1, 3, 5
        self.assertEqual(picture_count("--every", "3"), 3)   # 1, 4 and the last, 5
        done = subprocess.run([sys.executable, str(TOOLS / "picture"), "strip",
                               str(self.dir / "r.txt"), "--frames", "1,9", "-o",
                               str(self.dir / "s.png")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no frame 9", done.stderr)
        # A long run of 100 x 100 pictures: capped to a viewable size.
        big = ["+" * 100] * 100
        report = "\n-1.000000\n\n" + "\n".join(
            ("\n".join(engram_io.cells_to_shown(r) for r in big) + "\n") for _ in range(300)) + \
            "\n-2.000000\n\n"
        self.write("big.txt", report)
        done = subprocess.run([sys.executable, str(TOOLS / "picture"), "strip",
                               str(self.dir / "big.txt"), "--height", "100", "-o",
                               str(self.dir / "big.png")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("--every", done.stderr)
        with Image.open(self.dir / "big.png") as image:
            self.assertLessEqual(max(image.size), 4096)

    @needs("numpy")
    def test_noisy_flips_exactly_the_count_asked_for(self):
        import numpy
        pattern = self.write("p.txt", engram_io.format_patterns(6, 4, [("arrow", ARROW),
                                                                       ("corner", CORNER)]))
        out = self.dir / "start.txt"
        tool("picture", "noisy", pattern, "--label", "corner", "--flips", "7", "--seed", "3",
             "-o", out)
        rows = engram_io.parse_seed(out.read_bytes(), 6, 4)
        self.assertEqual(engram_io.hamming(rows, CORNER), 7)
        # The cells are those a fresh numpy generator with that seed chooses,
        # as tools/capacity chooses the flips of its starts.
        chosen = numpy.random.default_rng(3).choice(24, size=7, replace=False)
        flat = "".join(CORNER)
        expected = "".join(("-" if flat[i] == "+" else "+") if i in chosen else flat[i]
                           for i in range(24))
        self.assertEqual("".join(rows), expected)
        # A numpy picture (as tools/capacity holds its pictures) flips the same cells.
        array = numpy.array([[1 if c == "+" else -1 for c in row] for row in CORNER])
        flipped = engram_io.flip_exactly(array, 7, numpy.random.default_rng(3))
        self.assertEqual(["".join("+" if v > 0 else "-" for v in row) for row in flipped], rows)
        self.assertEqual(engram_io.hamming(rows, CORNER), 7)
        # The same seed, the same start; another seed, another.
        again = tool("picture", "noisy", pattern, "--label", "corner", "--flips", "7",
                     "--seed", "3")
        self.assertEqual(engram_io.parse_seed(again, 6, 4), rows)
        other = tool("picture", "noisy", pattern, "--label", "corner", "--flips", "7",
                     "--seed", "4")
        self.assertNotEqual(engram_io.parse_seed(other, 6, 4), rows)
        for flips, expected_rows in ((0, CORNER), (24, engram_io.negate(CORNER))):
            text = tool("picture", "noisy", pattern, "--label", "corner", "--flips", flips)
            self.assertEqual(engram_io.parse_seed(text, 6, 4), expected_rows)
        done = subprocess.run([sys.executable, str(TOOLS / "picture"), "noisy", str(pattern),
                               "--label", "corner", "--flips", "25"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot flip 25 of 24 cells", done.stderr)
        # engram starts from that seed file.
        report = engram("-p", "p.txt", "-s", "start.txt", "-n", "0", cwd=self.dir)
        self.assertEqual(engram_io.parse_report(report, 6, 4).frames[0], rows)

    def test_utf8_labels_and_the_label_list(self):
        # A UTF-8 label is listed, found by --label and printed as it stands,
        # whatever the locale.
        pattern = self.write("p.txt", "# accents\n6 4\nÉ grand\n" + "\n".join(ARROW) +
                             "\nsmall\n" + "\n".join(CORNER) + "\n")
        env = dict(os.environ, LC_ALL="C", LANG="C")
        run = lambda *a: subprocess.run([sys.executable, str(TOOLS / a[0]), *map(str, a[1:])],
                                        capture_output=True, env=env)
        done = run("picture", "labels", pattern)
        self.assertEqual((done.returncode, done.stdout), (0, "É grand\nsmall\n".encode()))
        done = run("picture", "to-seed", pattern, "--label", "É grand")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(engram_io.parse_seed(done.stdout, 6, 4), ARROW)
        report = engram("-p", "p.txt", "-t", "É grand", "-n", "0", cwd=self.dir)
        self.write("r.txt", report)
        done = run("analyse", "-p", pattern, self.dir / "r.txt")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("nearest stored:  'É grand', Hamming distance 0".encode(), done.stdout)

    def test_data_lines_follow_the_readers_piece_rules(self):
        # A piece is at most 2,047 bytes, its line feed included, and counts
        # as a line; CR dropped; text ends at NUL; SUB ends the file; bytes,
        # not characters: 'é' is two of them.
        long = "é" * 1023 + "+"            # 2,047 bytes, then its line feed
        text = ("#c\r\n  a  \r\n" + long + "\nb\0ignored\n\n" + "x" * 2047 + "y\n"
                "c\x1ad\n")
        lines = list(engram_io.data_lines(text.encode()))
        self.assertEqual(lines, [(2, "a"), (3, long), (5, "b"), (7, "x" * 2047), (8, "y"),
                                 (9, "c")])

    @needs("PIL")
    def test_to_pattern_warns_beyond_the_unit_limit(self):
        from PIL import Image
        for side, warned in ((128, True), (127, False)):   # 16,384 and 16,129 cells
            path = self.dir / f"{side}.png"
            Image.new("L", (side, side), 255).save(path)
            done = subprocess.run([sys.executable, str(TOOLS / "picture"), "to-pattern",
                                   str(path), "--size", f"{side}x{side}", "-o",
                                   str(self.dir / "p.txt")], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0)
            self.assertEqual("16,383" in done.stderr, warned, done.stderr)

    @needs("numpy", "matplotlib")
    def test_heatmap_of_a_weight_file(self):
        self.write("p.txt", engram_io.format_patterns(6, 4, [("arrow", ARROW)]))
        engram("-p", "p.txt", "-m", cwd=self.dir)
        units, width, height, no_mirror, matrix = engram_io.read_weights(self.dir / "_weights.hop")
        self.assertEqual((units, width, height, no_mirror), (25, 6, 4, True))
        # One pattern: W[k][l] = p[k] p[l] / N off the diagonal, in six decimals.
        p = [1.0 if c == "+" else -1.0 for c in "".join(ARROW)] + [1.0]
        self.assertEqual(matrix[0][2], round(p[0] * p[2] / 25, 6))
        self.assertEqual(matrix[3][3], 0.0)
        tool("picture", "heatmap", self.dir / "_weights.hop", "-o", self.dir / "heat.png")
        self.assertEqual((self.dir / "heat.png").read_bytes()[:4], b"\x89PNG")
        for option in (["--unit", "24"], ["--cell", "3,5"]):
            tool("picture", "heatmap", self.dir / "_weights.hop", *option,
                 "-o", self.dir / "row.png")
            self.assertEqual((self.dir / "row.png").read_bytes()[:4], b"\x89PNG")

    @needs("numpy")
    def test_weight_matrix_fast_and_line_by_line(self):
        # The one-pass numpy reader and the line reader agree, each weight
        # rounded to single precision; a file with comments, blanks or a
        # line of two numbers takes the line reader's way.
        import numpy
        lines = ["3 3 1 0", "0", "0.1", "-2.5", "0", "16777217", "0.000001"]
        expected = numpy.array([[0, 0.1, -2.5], [0.1, 0, 16777217], [-2.5, 16777217, 0]],
                               dtype=numpy.float64).astype(numpy.float32)
        expected[1, 2] = expected[2, 1] = numpy.float32(16777217.0)
        expected[2, 2] = numpy.float32(0.000001)
        variants = {"as engram writes it": "\r\n".join(lines) + "\r\n",
                    "LF, no last line end": "\n".join(lines),
                    "comments and blanks": "# w\n" + "\n\n".join(lines) + "\n",
                    "text after a number": "\n".join(lines[:2] + ["0.1 junk"] + lines[3:])}
        for name, text in variants.items():
            with self.subTest(name):
                path = self.write("w.hop", text)
                units, width, height, no_mirror, matrix = engram_io.read_weight_matrix(path)
                self.assertEqual((units, width, height, no_mirror), (3, 3, 1, False))
                self.assertEqual(matrix.dtype, numpy.float32)
                self.assertTrue(numpy.array_equal(matrix, expected), matrix)


class AnalyseTest(Fixture):
    PATTERNS = engram_io.format_patterns(3, 2, [("a", ["+-+", "-+-"]), ("b", ["++-", "---"])])

    def analyse(self, report, patterns=PATTERNS):
        self.write("p.txt", patterns)
        self.write("r.txt", report)
        import json
        return json.loads(tool("analyse", "-p", self.dir / "p.txt", self.dir / "r.txt", "--json"))

    def test_blocks_of_pictures_ending_on_a_negation(self):
        # Written by hand as engram lays it out: a block of two pictures, a
        # block of one; the last picture is b with every cell inverted.
        report = ("\nStoring patterns: Using Projection-Recording\n"
                  "Storing vector a...ok\nStoring vector b...ok\n\n"
                  "Weights saved in file \"_weights.hop\"\n\n"
                  "-0.500000\n\n"
                  "@..  ...\n@@@  @@@\n\n"
                  "..@\n@@@\n\n"
                  "-2.250000\n\n")
        result = self.analyse(report)
        self.assertEqual(result["frames"], 3)
        self.assertEqual((result["initial_energy"], result["final_energy"]), (-0.5, -2.25))
        self.assertEqual((result["nearest"], result["negated"], result["distance"],
                          result["exact"], result["settled"]), ("b", True, 0, True, True))

    def test_one_row_report_that_did_not_settle(self):
        # One line a picture, no final energy: the run ended with the message
        # that recall does not settle (on standard error).
        patterns = engram_io.format_patterns(4, 1, [("x", ["+++-"]), ("y", ["+-+-"])])
        report = "\n-1.000000\n\n.@.@\n.@@@\n..@@\n.@@@\n\n"
        result = self.analyse(report, patterns)
        self.assertEqual((result["frames"], result["settled"], result["final_energy"]),
                         (4, False, None))
        self.assertEqual((result["nearest"], result["negated"], result["distance"],
                          result["exact"]), ("y", True, 1, False))
        text = tool("analyse", "-p", self.dir / "p.txt", stdin=report)
        self.assertIn("did not settle", text)
        self.assertIn("ended exactly on it: no", text)

    def test_picture_as_wide_as_the_console(self):
        # Each picture alone in its block, the first flush writing empty rows.
        w = 79
        patterns = engram_io.format_patterns(w, 2, [("wide", ["+" * w, "-" * w])])
        report = ("\n-3.000000\n\n\n\n\n" + "@" * w + "\n" + "." * w + "\n\n" +
                  "@" * (w - 1) + ".\n" + "." * w + "\n\n-4.000000\n\n")
        result = self.analyse(report, patterns)
        self.assertEqual((result["frames"], result["distance"], result["exact"]), (2, 1, False))

    def test_a_run_of_engram_from_a_stable_state(self):
        # Recall from a stored pattern without noise: stored by projection it is
        # stable, so exactly one picture, on the pattern, and the energy is
        # about -(N - P)/2 = -(6 - 2)/2, the same before and after.
        self.write("p.txt", self.PATTERNS)
        report = engram("-p", "p.txt", "-t", "a", "-n", "0", cwd=self.dir)
        result = self.analyse(report)
        self.assertEqual((result["frames"], result["nearest"], result["exact"]), (1, "a", True))
        self.assertEqual(result["initial_energy"], result["final_energy"])
        self.assertAlmostEqual(result["final_energy"], -2.0, places=4)

    def test_reports_that_are_not_reports(self):
        for name, text in [("storing only", "\nStoring patterns: Using Projection-Recording\n"),
                           ("wrong width", "\n-1.000000\n\n@@@@\n....\n\n-1.000000\n\n"),
                           ("empty", "")]:
            with self.subTest(name):
                self.write("p.txt", self.PATTERNS)
                self.write("r.txt", text)
                done = subprocess.run([sys.executable, str(TOOLS / "analyse"), "-p",
                                       str(self.dir / "p.txt"), str(self.dir / "r.txt")],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                self.assertIn("analyse:", done.stderr)


class TraceTest(Fixture):
    """analyse --trace on runs worked out by hand."""

    # W = p p^T / 2 off the diagonal for p = (+, +, -, -) on 2 x 2 cells,
    # loaded with -w so that these are the run's weights exactly.
    WEIGHTS = "4 2 2 0\r\n" + "".join(w + "\r\n" for w in
                                        ["0", "0.5", "-0.5", "-0.5", "0", "-0.5", "-0.5",
                                         "0", "0.5", "0"])
    PATTERNS = "2 2\np\n++\n--\nq\n+-\n+-\n"

    def run_trace(self, weights, patterns, seed, *extra):
        self.write("w.hop", weights)
        self.write("p.txt", patterns)
        self.write("s.txt", seed)
        report = engram("-w", "w.hop", "-p", "p.txt", "-s", "s.txt", cwd=self.dir)
        self.write("r.txt", report)
        import json
        return report, json.loads(tool("analyse", "-p", self.dir / "p.txt", "-w",
                                       self.dir / "w.hop", self.dir / "r.txt", "--trace",
                                       "--json", *extra))

    @needs("numpy")
    def test_every_energy_changed_cell_and_overlap(self):
        # Start s0 = (+, -, -, -). Fields h[u] = sum_j s[j] W[j][u]: h1 = 0.5 +
        # 0.5 + 0.5 = 1.5 flips unit 1 (row 0, column 1); h0 = 0.5, h2 = h3 =
        # -0.5 agree with their states, so that is the one change, and
        # s1 = (+, +, -, -) = p is stable.
        # E(s0) = -sum over pairs i < j of s_i W_ij s_j
        #       = -(-0.5 + 0.5 + 0.5 - 0.5 - 0.5 + 0.5) = 0 (printed -0.0: -0.5 times +0);
        # E(s1) = -(6 x 0.5) = -3.
        # Overlaps (1/4) s.p and (1/4) s.q with q = (+, -, +, -):
        # s0: (1 - 1 + 1 + 1)/4 = 0.5 and (1 + 1 - 1 + 1)/4 = 0.5; s1: 1 and 0.
        report, result = self.run_trace(self.WEIGHTS, self.PATTERNS, "+-\n--\n")
        steps = result["trace"]
        self.assertEqual([s["changed"] for s in steps], [[], [[0, 1]]])
        self.assertEqual([s["exact_energy"] for s in steps], [0.0, -3.0])
        self.assertEqual([s["printed_energy"] for s in steps], [0.0, -3.0])
        self.assertEqual([s["overlaps"] for s in steps], [[0.5, 0.5], [1.0, 0.0]])
        # As engram prints them: the report's own first and last energies.
        self.assertIn("\n-0.000000\n", report)
        self.assertEqual(f"{steps[0]['printed_energy']:f}", "-0.000000")
        self.assertEqual((result["exact_initial_energy"], result["exact_final_energy"]),
                         (0.0, -3.0))
        text = tool("analyse", "-p", self.dir / "p.txt", "-w", self.dir / "w.hop",
                    self.dir / "r.txt", "--trace")
        self.assertIn("final energy:    -3.000000   (exact: -3.000000)", text)
        self.assertRegex(text, r"\n\s+1  row 0 col 1\s+-3\.000000\s+-3\.000000\s+1\.000\s+0\.000\n")

    @needs("numpy")
    def test_printed_energy_is_the_single_precision_chain(self):
        # Three cells in a row, all active, W01 = 2^24, W02 = W12 = 1. The
        # terms in order i, j: 0, 2^24, 1 | 2^24, 0, 1 | 1, 1, 0. In single
        # precision 2^24 + 1 rounds to 2^24 (a tie, to even) and 2^25 + 1 to
        # 2^25, so the sum is 2^25 and engram prints -2^24 = -16777216; the
        # exact sum is 2^25 + 4, energy -16777218. The state is stable (every
        # field positive), so the report has one picture.
        weights = "3 3 1 0\r\n0\r\n16777216\r\n1\r\n0\r\n1\r\n0\r\n"
        report, result = self.run_trace(weights, "3 1\nall\n+++\n", "+++\n")
        self.assertIn("\n-16777216.000000\n", report)
        step = result["trace"][0]
        self.assertEqual((step["printed_energy"], step["exact_energy"]),
                         (-16777216.0, -16777218.0))

    @needs("numpy", "matplotlib")
    def test_plot_and_the_runs_own_weights(self):
        # Without -w, a report that stored a small pattern file: the model
        # stores it again, and its energies are the report's to the digit.
        self.write("p.txt", AnalyseTest.PATTERNS)
        done = subprocess.run([*ENGRAM, "-p", "p.txt", "-t", "a", "-n", "40"],
                              cwd=self.dir, capture_output=True, text=True,
                              env=dict(os.environ, ENGRAM_SEED="11"))
        self.write("r.txt", done.stdout)
        os.remove(self.dir / "_weights.hop")
        import json
        result = json.loads(tool("analyse", "-p", "p.txt", "r.txt", "--trace", "--json",
                                 "--plot", "trace.png", cwd=self.dir))
        self.assertIn("as the run computed them", result["weights"])
        steps = result["trace"]
        self.assertEqual(f"{steps[0]['printed_energy']:f}", f"{result['initial_energy']:f}")
        self.assertEqual(f"{steps[-1]['printed_energy']:f}", f"{result['final_energy']:f}")
        self.assertEqual((self.dir / "trace.png").read_bytes()[:4], b"\x89PNG")
        # Without weights of any kind the trace cannot be made.
        self.write("r.txt", "\n-1.000000\n\n@..\n@@@\n\n-1.000000\n\n")
        done = subprocess.run([sys.executable, str(TOOLS / "analyse"), "-p", "p.txt", "r.txt",
                               "--trace"], cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("need the weights", done.stderr)


class ReportLayoutTest(unittest.TestCase):
    def test_height_inferred_from_the_layout(self):
        # Without the pattern file the picture height comes from the layout.
        cases = [
            ("one-row recall", "\n-1.000000\n\n@@..\n@@.@\n@@@@\n\n-3.000000\n\n", 1, 3),
            ("one tall picture", "\n-2.000000\n\n@@..\n@@.@\n@@@@\n\n-2.000000\n\n", 3, 1),
            ("one-row, did not settle", "\n-1.000000\n\n@@..\n@@.@\n@@..\n\n", 1, 3),
            ("no-mirror inversion", "\n-1.000000\n\n@@.\n..@\n\n-1.000000\n\n", 1, 2),
            ("blocks", "\n-1.000000\n\n@.  @@\n..  ..\n\n@@\n.@\n\n-1.500000\n\n", 2, 3),
        ]
        for name, text, height, frames in cases:
            with self.subTest(name):
                report = engram_io.parse_report(text)
                self.assertEqual((report.height, len(report.frames)), (height, frames))


def engram_available():
    try:
        engram_io.engram_module()
        return True
    except ImportError:
        return False


class CapacityTest(Fixture):
    def load(self):
        loader = importlib.machinery.SourceFileLoader("capacity", str(TOOLS / "capacity"))
        module_spec = importlib.util.spec_from_loader("capacity", loader)
        module = importlib.util.module_from_spec(module_spec)
        loader.exec_module(module)
        return module

    def test_loads_as_a_list_or_a_step(self):
        capacity = self.load()
        self.assertEqual(capacity.pattern_counts(100, [0.05, 0.138, 0.1]), [5, 10, 14])
        self.assertEqual(capacity.pattern_counts(100, None, step=0.1, max_load=0.5), [10, 20, 30, 40, 50])
        # 30 steps up to 0.6 at 32 x 32; a load below one picture is one picture
        self.assertEqual(len(capacity.pattern_counts(1024, None, step=0.02, max_load=0.6)), 30)
        self.assertEqual(capacity.pattern_counts(9, [0.01, 0.02]), [1])

    @needs("numpy")
    def test_flips_are_those_of_picture_noisy(self):
        # The capacity tool's starts and 'picture noisy' flip the same cells for
        # the same generator: a class can share starts with the plots.
        import numpy
        capacity = self.load()
        picture = numpy.array([[1 if c == "+" else -1 for c in row] for row in ARROW], numpy.int8)
        for seed, flips in ((3, 5), (8, 0), (9, 24)):
            ours = capacity.flip_cells(picture, flips, numpy.random.default_rng(seed))
            shared = engram_io.flip_exactly(picture, flips, numpy.random.default_rng(seed))
            self.assertTrue(numpy.array_equal(ours, shared), (seed, flips))

    @needs("numpy")
    @unittest.skipUnless(engram_available(), MISSING + "the engram module (make python)")
    def test_a_trial_is_fixed_by_its_seed_and_flips_the_count_asked_for(self):
        import numpy
        capacity = self.load()
        engram = engram_io.engram_module()
        picture = numpy.ones((4, 5), numpy.int8)
        probe = capacity.flip_cells(picture, 5, numpy.random.default_rng(3))
        self.assertEqual(int((probe != picture).sum()), 5)
        one = capacity.run_trial(engram, numpy, 5, 4, [1, 2, 6], 4, 2, 7)
        self.assertEqual(one, capacity.run_trial(engram, numpy, 5, 4, [1, 2, 6], 4, 2, 7))
        self.assertEqual(sorted(one), [(r, p) for r in ("correlation", "projection") for p in (1, 2, 6)])
        # one picture with 2 of 20 cells wrong comes back under both rules
        self.assertEqual(one[("projection", 1)], (4, 4, 0))
        self.assertEqual(one[("correlation", 1)], (4, 4, 0))

    @needs("numpy", "matplotlib")
    @unittest.skipUnless(engram_available(), MISSING + "the engram module (make python)")
    def test_small_run(self):
        prefix = self.dir / "out" / "cap"
        out = tool("capacity", "--size", "3x3", "--loads", "0.12,0.23,0.34", "--noise", "0",
                   "--trials", "3", "--probes", "2", "--threads", "2", "--out", prefix)
        self.assertIn("capacity: 3 trials of 3 loads, 36 recalls", out)
        with open(str(prefix) + ".csv") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(r["rule"], int(r["patterns"])) for r in rows],
                         [(rule, p) for rule in ("projection", "correlation") for p in (1, 2, 3)])
        self.assertEqual(list(rows[0]), ["rule", "patterns", "load", "recalls", "exact",
                                         "rate", "unsettled"])
        for r in rows:
            self.assertAlmostEqual(float(r["load"]), int(r["patterns"]) / 9, places=6)
            self.assertEqual(int(r["recalls"]), 6)
            self.assertLessEqual(int(r["exact"]), int(r["recalls"]))
            if r["patterns"] == "1":
                # One pattern without noise is a stable state under both rules.
                self.assertEqual(r["exact"], r["recalls"])
                self.assertEqual(float(r["rate"]), 1.0)
        self.assertEqual(Path(str(prefix) + ".png").read_bytes()[:4], b"\x89PNG")

    def test_noise_is_a_percentage(self):
        done = subprocess.run([sys.executable, str(TOOLS / "capacity"), "--noise", "101"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("percentage", done.stderr)


def main():
    global ENGRAM
    parser = argparse.ArgumentParser(description="Tests of the tools.")
    parser.add_argument("--engram", default=str(engram_io.default_engram()),
                        help="the engram binary; default build/engram of the checkout")
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs an engram of another machine")
    args, rest = parser.parse_known_args()
    binary = Path(args.engram).resolve()
    if not binary.is_file():
        sys.exit(f"tools_test: no engram binary at {binary}")
    ENGRAM = shlex.split(args.emulator or "") + [str(binary)]
    # engram keeps its blocks to the end of the process by design; a sanitizer
    # build must not report them as leaks.
    asan = os.environ.get("ASAN_OPTIONS", "")
    if "detect_leaks" not in asan:
        os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=1)
    result = program.result
    skipped_for_packages = [t for t, reason in result.skipped if reason.startswith(MISSING)]
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(skipped_for_packages) == result.testsRun:
        sys.exit(77)


if __name__ == "__main__":
    main()
