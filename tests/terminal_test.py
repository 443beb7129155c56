#!/usr/bin/env python3
"""Console width: runs engram in a real pseudo-terminal and checks that the
blocks of a multi-row recall follow the terminal's width.

    python3 tests/terminal_test.py --binary build/engram [--emulator "qemu-aarch64 -L ..."]

The run stores one 3 x 35 picture with every cell active and starts from a
seed with 51 active cells of 105. Each active cell has a negative field, and
so has each inactive one, so recall makes exactly 51 changes, one a pass: 52
pictures of width 3, whatever the update order. At a console of C columns a
block holds (C + 1) div 5 of them.

Each run is a session of its own, and the pty's window size is set before
the start. The width may reach the program through any one of its standard
streams, or only through the pty as its controlling terminal. Prints one PASS
or FAIL line a check and exits non-zero when any check fails.
"""
import argparse
import errno
import fcntl
import os
import select
import shlex
import struct
import subprocess
import sys
import tempfile
import termios

WIDTH, HEIGHT, ACTIVE = 3, 35, 51
PICTURES = ACTIVE + 1
TIMEOUT_SECONDS = 60


def pattern_file():
    return "%d %d\nall\n" % (WIDTH, HEIGHT) + ("+" * WIDTH + "\n") * HEIGHT


def seed_cells():
    """The start: the first ACTIVE cells in row-major order are active."""
    cells = "+" * ACTIVE + "-" * (WIDTH * HEIGHT - ACTIVE)
    return [cells[r * WIDTH:(r + 1) * WIDTH] for r in range(HEIGHT)]


def open_terminal(columns):
    """A pty pair with the window size set and no output processing, so the
    bytes read from the master are those the program wrote."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    return master, slave


def read_all(master, process):
    """Everything the child writes to the terminal, until it has exited and
    no process holds the slave any more."""
    data = bytearray()
    while True:
        ready, _, _ = select.select([master], [], [], TIMEOUT_SECONDS)
        if not ready:
            process.kill()
            raise RuntimeError("timed out reading the terminal")
        try:
            chunk = os.read(master, 65536)
        except OSError as error:
            if error.errno == errno.EIO:  # the slave side is closed
                break
            raise
        if not chunk:
            break
        data += chunk
    return bytes(data)


def environment():
    """The caller's environment; a sanitizer build must not report the blocks
    that the program leaves to the end of the process."""
    env = dict(os.environ)
    quiet = "detect_leaks=0"
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":" + quiet if env.get("ASAN_OPTIONS") else quiet
    return env


def run(command, mode, columns=None):
    """Runs one recall; returns (standard output, standard error or terminal
    text, exit status). Modes:
      tty       stdin, stdout and stderr are the pty
      file      stdout goes to a file; stdin and stderr are the pty
      ctty      stdin /dev/null, stdout and stderr files; the pty is only the
                controlling terminal
      stderr    stderr alone is the pty, and no controlling terminal
      stdin     stdin alone is the pty, and no controlling terminal
      none      no terminal at all; stdin /dev/null, stdout a file, stderr a pipe
    """
    with tempfile.TemporaryDirectory(prefix="engram-terminal-") as directory:
        with open(os.path.join(directory, "pat.txt"), "w") as f:
            f.write(pattern_file())
        with open(os.path.join(directory, "seed.txt"), "w") as f:
            f.write("\n".join(seed_cells()) + "\n")
        argv = command + ["-p", "pat.txt", "-s", "seed.txt"]
        out_path = os.path.join(directory, "stdout.txt")
        err_path = os.path.join(directory, "stderr.txt")

        if mode == "none":
            with open(out_path, "wb") as out:
                result = subprocess.run(argv, cwd=directory, env=environment(),
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.PIPE, start_new_session=True,
                                        timeout=TIMEOUT_SECONDS)
            with open(out_path, "rb") as f:
                return f.read(), result.stderr, result.returncode

        master, slave = open_terminal(columns)
        try:
            def take_terminal():
                # A session leader (start_new_session) adopts the pty.
                if mode in ("tty", "file", "ctty"):
                    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                streams = {
                    "tty": (slave, slave, slave),
                    "file": (slave, out, slave),
                    "ctty": (subprocess.DEVNULL, out, err),
                    "stderr": (subprocess.DEVNULL, out, slave),
                    "stdin": (slave, out, err),
                }[mode]
                process = subprocess.Popen(argv, cwd=directory, env=environment(),
                                           stdin=streams[0], stdout=streams[1],
                                           stderr=streams[2], start_new_session=True,
                                           pass_fds=(slave,), preexec_fn=take_terminal)
            os.close(slave)
            slave = -1
            terminal = read_all(master, process)
            status = process.wait(timeout=TIMEOUT_SECONDS)
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)
        with open(out_path, "rb") as f:
            out_text = f.read()
        with open(err_path, "rb") as f:
            err_text = f.read()
        if mode == "tty":
            return terminal, b"", status
        if mode in ("file", "stderr"):
            return out_text, terminal, status
        return out_text, err_text, status


def expected_block_sizes(columns):
    """Pictures in each block written at a console of the given width; 0
    stands for the empty block that a first picture of C - 2 to C cells
    flushes before it."""
    if WIDTH > columns:             # too wide: every picture written at once
        return [1] * PICTURES
    if WIDTH >= columns - 2:        # every picture flushes first
        return [0] + [1] * PICTURES
    per_block = (columns + 1) // (WIDTH + 2)
    sizes = [per_block] * (PICTURES // per_block)
    if PICTURES % per_block:
        sizes.append(PICTURES % per_block)
    return sizes


def check_layout(out, columns):
    """Returns a list of problems of the recall report for a console of the
    given width (empty when it is right)."""
    text = out.decode("ascii", "replace")
    marker = 'Weights saved in file "_weights.hop"\n\n'
    if marker not in text:
        return ["no weight file line in the output: %r" % text[:200]]
    lines = text.split(marker, 1)[1].split("\n")
    problems = []
    if len(lines) < 2 or lines[1] != "":
        return ["no initial energy line"]
    expected_blocks = expected_block_sizes(columns)
    pictures, blocks, i = [], [], 2
    # Only the first block may be empty: HEIGHT empty lines and one more.
    while i < len(lines) and (lines[i][:1] in ("@", ".") or i == 2 and lines[i] == ""):
        rows = lines[i:i + HEIGHT]
        if len(rows) < HEIGHT or i + HEIGHT >= len(lines) or lines[i + HEIGHT] != "":
            return problems + ["block at line %d is not %d rows and an empty line" % (i, HEIGHT)]
        length = len(rows[0])
        if any(len(row) != length for row in rows):
            problems.append("block at line %d has rows of different lengths" % i)
        count = (length + 2) // (WIDTH + 2)
        if length and count * (WIDTH + 2) - 2 != length:
            problems.append("block at line %d: length %d is no whole number of pictures" % (i, length))
        if length > max(columns - 1, WIDTH):
            problems.append("block at line %d: %d characters at %d columns" % (i, length, columns))
        for p in range(count):
            start = p * (WIDTH + 2)
            if p and any(row[start - 2:start] != "  " for row in rows):
                problems.append("block at line %d: no two blanks before picture %d" % (i, p))
            pictures.append([row[start:start + WIDTH] for row in rows])
        blocks.append(count)
        i += HEIGHT + 1
    if blocks != expected_blocks:
        problems.append("pictures a block %s, expected %s" % (blocks, expected_blocks))
    start = [row.replace("+", "@").replace("-", ".") for row in seed_cells()]
    if not pictures or pictures[0] != start:
        problems.append("the first picture is not the seed")
    for a, b in zip(pictures, pictures[1:]):
        changed = sum(x != y for ra, rb in zip(a, b) for x, y in zip(ra, rb))
        if changed != 1:
            problems.append("two successive pictures differ in %d cells" % changed)
            break
    if pictures and any(set(row) != {"."} for row in pictures[-1]):
        problems.append("the last picture is not all inactive")
    tail = lines[i:]
    if len(tail) != 3 or not tail[0] or tail[1:] != ["", ""]:
        problems.append("the report does not end in the final energy and an empty line: %r" % tail[:4])
    return problems


def main():
    parser = argparse.ArgumentParser(description="Check engram's console width in a pseudo-terminal.")
    parser.add_argument("--binary", required=True, help="the engram program to test")
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs a program of another machine")
    args = parser.parse_args()
    command = shlex.split(args.emulator or "") + [os.path.abspath(args.binary)]

    checks = [
        ("terminal of 40 columns", "tty", 40, 40),
        ("terminal of 80 columns", "tty", 80, 80),
        ("terminal of 132 columns", "tty", 132, 132),
        ("terminal of 6 columns: one picture a block", "tty", 6, 6),
        ("terminal of 5 columns: an empty block first", "tty", 5, 5),
        ("terminal of 3 columns: an empty block first", "tty", 3, 3),
        ("terminal of 2 columns: pictures wider than the console", "tty", 2, 2),
        ("terminal of 1 column: pictures wider than the console", "tty", 1, 1),
        ("stdout to a file, stdin and stderr the terminal of 40 columns", "file", 40, 40),
        ("stdout to a file, stdin and stderr the terminal of 132 columns", "file", 132, 132),
        ("only the controlling terminal of 40 columns", "ctty", 40, 40),
        ("only the controlling terminal of 132 columns", "ctty", 132, 132),
        ("only stderr the terminal of 40 columns, none controlling", "stderr", 40, 40),
        ("only stdin the terminal of 132 columns, none controlling", "stdin", 132, 132),
        ("terminal of 300 columns is taken as 255", "tty", 300, 255),
        ("terminal of 65535 columns is taken as 255", "tty", 65535, 255),
        ("terminal of 0 columns falls back to 80", "tty", 0, 80),
        ("controlling terminal of 0 columns falls back to 80", "ctty", 0, 80),
        ("no terminal at all gives 80 columns", "none", None, 80),
    ]
    failures = 0
    for name, mode, columns, effective in checks:
        try:
            out, err, status = run(command, mode, columns)
            problems = check_layout(out, effective)
            if status != 0:
                problems.append("exit status %d" % status)
            if err:
                problems.append("unexpected error output %r" % err[:200])
        except (OSError, RuntimeError, subprocess.SubprocessError) as error:
            problems = ["could not run: %s" % error]
        print(("FAIL " if problems else "PASS ") + name)
        for problem in problems:
            print("  " + problem)
        failures += bool(problems)
    print("%d passed, %d failed" % (len(checks) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
