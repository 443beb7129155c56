#!/usr/bin/env python3
"""Checks of the reference model against worked examples computed by hand.

Run: python3 tools/reference_test.py
"""

import os
import sys
import unittest
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference as ref  # noqa: E402

THIRD = Fraction(11184811, 2 ** 25)     # float(1/3) = 0.333333343...


def model(words=(), files=None, units=0, width=1, height=1, columns=80):
    """A bare Run for exercising one operation."""
    run = ref.Run([w.encode() for w in words], 0, columns, b'engram',
                  files or {})
    run.units, run.width, run.height = units, width, height
    return run


def weight_lines(text):
    lines = text.split(b'\r\n')
    assert lines[-1] == b''
    return lines[:-1]


class Rounding(unittest.TestCase):
    def test_single_precision(self):
        self.assertEqual(ref.f32(Fraction(1, 3)), THIRD)
        self.assertEqual(ref.f32(1 + Fraction(1, 2 ** 24)), 1)         # tie, even
        self.assertEqual(ref.f32(1 + Fraction(3, 2 ** 24)), 1 + Fraction(1, 2 ** 22))
        self.assertEqual(ref.f32(-1 - Fraction(3, 2 ** 25)), -1 - Fraction(1, 2 ** 23))
        self.assertEqual(ref.f32(Fraction(1, 2 ** 150)), 0)             # tie to 0
        self.assertEqual(ref.f32(Fraction(3, 2 ** 151)), Fraction(1, 2 ** 149))
        self.assertEqual(ref.f32(Fraction(3, 2 ** 150)), Fraction(2, 2 ** 149))
        top = (2 - Fraction(1, 2 ** 23)) * 2 ** 127
        self.assertEqual(ref.f32(top), top)
        self.assertEqual(ref.f32(top + 2 ** 103), float('inf'))        # tie goes up
        self.assertEqual(ref.f32(-(top + 2 ** 102)), -top)

    def test_extended_precision(self):
        self.assertEqual(ref.ext(1 + Fraction(1, 2 ** 64)), 1)
        self.assertEqual(ref.ext(1 + Fraction(3, 2 ** 64)), 1 + Fraction(1, 2 ** 62))
        third = ref.ext(Fraction(1, 3))
        self.assertEqual(third, Fraction((2 ** 65 + 1) // 3, 2 ** 65))
        self.assertNotEqual(third, Fraction(1 / 3))        # double differs

    def test_percent_f(self):
        self.assertEqual(ref.format_f(Fraction(1, 4)), b'0.250000')
        self.assertEqual(ref.format_f(Fraction(-1, 16)), b'-0.062500')
        self.assertEqual(ref.format_f(THIRD), b'0.333333')
        self.assertEqual(ref.format_f(Fraction(1, 128)), b'0.007812')  # tie, even
        self.assertEqual(ref.format_f(float('-inf')), b'-inf')


class CommandLine(unittest.TestCase):
    def test_program_name(self):
        for argv0, name in [(b'C:\\BIN\\PROG.EXE', b'PROG'), (b'..\\a.b.c', b'a.b'),
                            (b'  /usr/bin/engram', b'engram'), (b'D:tool.x', b'tool'),
                            (b'verylongname.exe', b'verylong'), (b'.hidden', b''),
                            (b'1:x', b'1:x')]:
            self.assertEqual(ref.program_name(argv0), name, argv0)

    def test_usage_and_errors(self):
        out, err, status, _ = ref.run([], argv0='/bin/hop.exe')
        self.assertEqual((out, status), (b'', 1))
        self.assertTrue(err.startswith(b'\nDiscrete Hopfield Network\n\nSyntax: hop -p'))
        self.assertTrue(err.endswith(b'-m : no mirror images\n\n'))
        for words, message in [
                (['-t', 'A'], b'Missing weightfile or patternfile'),
                (['pat'], b'Illegal argument "pat"'),
                ([''], b'Illegal argument ""'),
                (['-P'], b"Illegal option '-P'"),
                (['/'], b"Illegal option '/'"),
                (['-p'], b"Argument missing for '-p'"),
                (['-n', '101', '-x'], b'Illegal value for noise'),
                (['-n-1'], b'Illegal value for noise'),
                (['-n', '1000000'], b'Illegal value for noise'),
                (['-cm', '-p', 'none'], b'File "none" not found')]:
            _, err, status, _ = ref.run(words)
            self.assertEqual((err, status), (b'\nError engram: ' + message + b'\n\n', 1))

    def test_option_values(self):
        for value, noise in [('+7', 7), ('50%', 50), ('abc', 0), (' 100', 100), ('0', 0)]:
            run = model(['-n', value])
            run.parse_options()
            self.assertEqual(run.noise, noise)
        run = model(['-pa', '/p', 'b', '-s', '-w', '-correlation'])
        run.parse_options()
        self.assertEqual((run.pattern_file, run.seed_file, run.correlation, run.no_mirror),
                         (b'b', b'-w', True, 0))

    def test_random_source(self):
        run = model()
        run.random_state = 0
        draws = [run.random_int() for _ in range(3)]
        # 0*22695477+1 = 1 -> 0; 22695478 -> 346; 22695478*22695477+1 mod 2^32
        third = (22695478 * 22695477 + 1) % 2 ** 32
        self.assertEqual(draws, [0, 346, (third >> 16) & 0x7FFF])


class DataFiles(unittest.TestCase):
    def reader(self, data):
        run = model(files={b'f': data})
        return run, run.open_file(b'f')

    def test_line_reader(self):
        run, reader = self.reader(b'# one\n   # two\n\n  + - +  \r\nlast')
        self.assertEqual(run.next_data_line(reader, True), b'+ - +')
        self.assertEqual(run.line_number, 4)
        self.assertEqual(run.next_data_line(reader, False), b'last')
        self.assertIsNone(run.next_data_line(reader, False))
        with self.assertRaises(ref.Fatal) as caught:
            run.next_data_line(reader, True)
        self.assertEqual(caught.exception.args[0], b'Unexpected end of file in "f"')

    def test_long_lines_nul_sub_and_high_bytes(self):
        run, reader = self.reader(b'x' * 3000 + b'\n' + b'y' * 2047 + b'\nab\0cd\n'
                                  b'\xa0z\x0c\n\x1aafter\n')
        self.assertEqual(len(run.next_data_line(reader, True)), 2047)
        self.assertEqual(len(run.next_data_line(reader, True)), 953)
        self.assertEqual(len(run.next_data_line(reader, True)), 2047)
        self.assertEqual(run.next_data_line(reader, True), b'ab')   # line feed piece skipped
        self.assertEqual(run.line_number, 5)
        self.assertEqual(run.next_data_line(reader, True), b'\xa0z')
        self.assertIsNone(run.next_data_line(reader, False))

    def test_header_integers(self):
        for text, values in [(b'5 3 word', [5, 3]), (b'0x10 010', [16, 8]), (b'5', [5]),
                             (b'5,3', [5]), (b'08', [0, 8]), (b'0x 5', [0]),
                             (b'- 5 3', []), (b'+4-2', [4, -2]),
                             (b'99999999999999999999 -99999999999999999999',
                              [2 ** 63 - 1, -2 ** 63])]:
            self.assertEqual(ref.scan_ints(text, 2), values, text)

    def test_weight_text(self):
        for text, value in [(b'0.5 and more', Fraction(1, 2)), (b'word', 0), (b'-.25', Fraction(-1, 4)),
                            (b'1e-3', ref.f32(Fraction(1 / 1000))), (b'2e', 2), (b'0x10', 0),
                            (b'inf', 0), (b'1e39', float('inf'))]:
            self.assertEqual(ref.text_to_weight(text), value, text)

    def test_cell_syntax(self):
        run = model(width=3)
        for line in [b'+-+', b'+ - +', b'101', b'+-+ any text', b'\t1 0\t1x']:
            self.assertEqual(run.read_cells(line, b'f'), [1, -1, 1], line)
        for line in [b'+-', b'+-x+', b'+\x0b-+']:
            self.assertRaises(ref.Fatal, run.read_cells, line, b'f')


class Storing(unittest.TestCase):
    ABA = b'2 2\nA\n++\n++\nB\n++\n+-\nC\n++\n++\n'

    def test_projection_worked_example(self):
        out, err, status, written = ref.run(['-p', 'p'], files={'p': self.ABA})
        self.assertEqual((err, status), (b'', 0))
        self.assertTrue(out.startswith(b'\nStoring patterns: Using Projection-Recording\n'
                                       b'Storing vector A...ok\nStoring vector B...ok\n'
                                       b'Storing vector C...FAILED\n\n'
                                       b'Weights saved in file "_weights.hop"\n\n'))
        run = model(['-p', 'p'], files={b'p': self.ABA})
        run.parse_options()
        run.load_patterns()
        run.store_patterns()
        W = run.weights
        for k in range(4):
            for l in range(4):
                expected = THIRD if k != l and k < 3 and l < 3 else 0
                self.assertEqual(W[k][l], expected, (k, l))
        self.assertEqual(weight_lines(written['_weights.hop']),
                         [b'4 2 2 0', b'0.000000', b'0.333333', b'0.333333', b'0.000000',
                          b'0.000000', b'0.333333', b'0.000000', b'0.000000', b'0.000000',
                          b'0.000000'])

    def test_correlation_worked_example(self):
        out, _, _, written = ref.run(['-c', '-p', 'p'], files={'p': self.ABA})
        self.assertTrue(out.startswith(b'\nStoring patterns: Using Correlation-Recording\n'
                                       b'...\n\nWeights saved'))
        self.assertEqual(weight_lines(written['_weights.hop'])[1:],
                         [b'0.000000', b'0.750000', b'0.750000', b'0.250000', b'0.000000',
                          b'0.750000', b'0.250000', b'0.000000', b'0.250000', b'0.000000'])

    def test_one_pattern_both_rules(self):
        for words in (['-p', 'p'], ['-c', '-p', 'p']):
            run = model(words, files={b'p': b'3 1\nA\n+-+\n'})
            run.parse_options()
            run.load_patterns()
            run.store_patterns()
            self.assertEqual(run.weights, [[0, -THIRD, THIRD], [-THIRD, 0, -THIRD],
                                           [THIRD, -THIRD, 0]])

    def test_no_patterns(self):
        out, _, _, written = ref.run(['-p', 'p'], files={'p': b'2 1\n'})
        self.assertTrue(out.startswith(b'\nStoring patterns: Using Projection-Recording\n'
                                       b'\nWeights saved'))
        self.assertEqual(written['_weights.hop'], b'2 2 1 0\r\n' + b'0.000000\r\n' * 3)
        out, _, _, _ = ref.run(['-c', '-p', 'p'], files={'p': b'2 1\n'})
        self.assertTrue(out.startswith(b'\nStoring patterns: Using Correlation-Recording\n'
                                       b'\n\nWeights saved'))

    def test_negation_with_and_without_bias_unit(self):
        files = {'p': b'2 1\nA\n+-\nB\n-+\n'}
        out, _, _, _ = ref.run(['-p', 'p'], files=files)
        self.assertIn(b'Storing vector B...FAILED\n', out)
        out, _, _, written = ref.run(['-m', '-p', 'p'], files=files)
        self.assertIn(b'Storing vector B...ok\n', out)
        self.assertTrue(written['_weights.hop'].startswith(b'3 2 1 1\r\n'))


class Recall(unittest.TestCase):
    def test_energy_sum_17(self):
        run = model(units=1)
        run.weights = [[Fraction(17)]]
        run.state = [1]
        run.print_energy()
        self.assertEqual(bytes(run.out), b'-8.500000\n\n')

    def test_zero_energy_is_negative_zero(self):
        run = model(units=2)
        run.weights = [[Fraction(0)] * 2] * 2
        run.state = [1, -1]
        run.print_energy()
        self.assertEqual(bytes(run.out), b'-0.000000\n\n')

    def test_energy_leaves_out_bias_unit(self):
        run = model(units=2)
        run.no_mirror = 1
        run.weights = [[Fraction(2), Fraction(5)], [Fraction(5), Fraction(7)]]
        run.state = [1, 1]
        run.print_energy()
        self.assertEqual(bytes(run.out), b'-1.000000\n\n')

    def test_stable_start(self):
        files = {'p': b'3 1\nA\n+-+\n', 's': b'+-+\n'}
        out, _, status, _ = ref.run(['-p', 'p', '-s', 's'], files=files)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(b'\n\n-1.000000\n\n@.@\n\n-1.000000\n\n'))

    def test_noise_100_inverts_and_test_beats_seed(self):
        files = {'p': b'3 1\nA\n+-+\n'}
        out, _, status, _ = ref.run(['-p', 'p', '-t', 'A', '-s', 'missing', '-n', '100'],
                                    files=files)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(b'\n\n-1.000000\n\n.@.\n\n-1.000000\n\n'))

    def test_bias_unit_inverts_picture(self):
        # one picture unit, bias weight -1: the bias field is -state[0] - ...
        files = {'w': b'2 1 1 1\n0\n-1\n0\n'}
        out, _, status, _ = ref.run(['-w', 'w', '-s', 's'],
                                    files=dict(files, s=b'+\n'))
        # picture unit 0: h = -1 (bias) -> goes to -1; or bias: h = -1 -> inversion
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(b'@\n.\n\n-0.000000\n\n'))

    def test_recall_that_does_not_settle_stops_at_10_changes_a_unit(self):
        files = {'w': b'1 1 1 0\n-1\n', 's': b'+\n'}
        out, err, status, _ = ref.run(['-w', 'w', '-s', 's'], files=files)
        self.assertEqual(status, 1)
        self.assertEqual(err, b'\nError engram: Recall does not settle after 10 changes\n\n')
        # the initial '@' and 10 changes, then the end of the display
        self.assertEqual(out.count(b'@\n'), 6)
        self.assertEqual(out.count(b'.\n'), 5)
        self.assertTrue(out.endswith(b'@\n\n'))


class Display(unittest.TestCase):
    def pictures(self, width, count, height=2, columns=80):
        run = model(units=width * height, width=width, height=height, columns=columns)
        run.state = [1] * (width * height)
        run.init_display()
        for _ in range(count):
            run.show_state()
        run.end_display()
        return bytes(run.out)

    def test_sixteen_pictures_a_block(self):
        out = self.pictures(3, 17)
        lines = out.split(b'\n')
        self.assertEqual(lines[0], b'  '.join([b'@@@'] * 16))
        self.assertEqual(len(lines[0]), 78)
        self.assertEqual(lines[1:6], [lines[0], b'', b'@@@', b'@@@', b''])

    def test_block_sizes(self):
        for width, per_block in [(5, 11), (10, 6), (25, 3), (38, 2), (39, 1)]:
            out = self.pictures(width, per_block + 1)
            first = out.split(b'\n')[0]
            self.assertEqual(len(first), per_block * (width + 2) - 2, width)

    def test_widths_near_the_console(self):
        for width in (78, 79, 80):
            out = self.pictures(width, 2)
            row = b'@' * width
            self.assertEqual(out, b'\n\n\n' + (row + b'\n') * 2 + b'\n' + (row + b'\n') * 2 + b'\n')

    def test_wider_than_console(self):
        out = self.pictures(3, 1, columns=4) + self.pictures(5, 2, columns=4)
        self.assertEqual(out, b'\n\n\n@@@\n@@@\n\n' + b'@@@@@\n@@@@@\n\n' * 2)

    def test_one_row(self):
        self.assertEqual(self.pictures(100, 2, height=1), b'@' * 100 + b'\n' + b'@' * 100 + b'\n\n')


if __name__ == '__main__':
    unittest.main()
