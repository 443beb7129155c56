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
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))
import engram_io  # noqa: E402

ENGRAM = None  # set from --engram in main()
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
    done = subprocess.run([str(ENGRAM), *args], cwd=cwd, capture_output=True, text=True)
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

    @needs("PIL")
    def test_strip_marks_first_and_last(self):
        frames = [ARROW, CORNER, engram_io.negate(ARROW)]
        report = "\n-1.000000\n\n" + "\n".join(
            "  ".join(engram_io.cells_to_shown(f[r]) for f in frames) for r in range(4)) + \
            "\n\n-2.000000\n\n"
        self.write("r.txt", report)
        tool("picture", "strip", self.dir / "r.txt", "--scale", "2", "--columns", "2",
             "-o", self.dir / "strip.png")
        from PIL import Image
        with Image.open(self.dir / "strip.png") as image:
            rgb = image.convert("RGB")
            # Two pictures a line, so two lines; the border pixel at the top
            # left of each picture shows its mark.
            self.assertGreater(rgb.height, 2 * 4 * 2)
            first = rgb.getpixel((6, 6))
            cell_w, cell_h = 6 * 2 + 4 + 6, 4 * 2 + 4 + 6 + 12
            second = rgb.getpixel((6 + cell_w, 6))
            last = rgb.getpixel((6, 6 + cell_h))
        self.assertEqual(first, (0, 140, 0))
        self.assertEqual(second, (190, 190, 190))
        self.assertEqual(last, (200, 0, 0))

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
    args, rest = parser.parse_known_args()
    ENGRAM = Path(args.engram).resolve()
    if not ENGRAM.is_file():
        sys.exit(f"tools_test: no engram binary at {ENGRAM}")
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
