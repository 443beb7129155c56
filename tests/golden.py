#!/usr/bin/env python3
r"""Golden-case runner: runs the real engram binary on small files and compares
its standard output, standard error, exit status and files byte for byte.

    tests/golden.py [--binary build-test/engram] [--shim build-test/libtime_shim.so] [-k TEXT]
                    [--emulator "qemu-aarch64 -L /usr/aarch64-linux-gnu"] [FILE.case ...]

Without case files it runs every file in tests/cases; -k TEXT runs only the
cases whose name ("file: case name") holds TEXT, e.g. -k "crlf line ends".

A case file holds a group of cases:

    # comment
    === case name                        starts a case
    $ -p pat.txt -n 20                   command-line words, split like a POSIX shell
    @time 65537                          the value time() returns (default 0)
    @argv0 C:\BIN\ENGRAM.EXE           first command-line word, verbatim (default engram)
    @env ENGRAM_THREADS= 4               an environment variable, its value verbatim after '='
    <<< pat.txt [crlf]                   an input file; its body follows
    <<< name dir  /  <<< name link TARGET   a directory / a symbolic link
    --- stdout  /  --- stderr            expected output (an omitted one must be empty)
    --- status 1                         expected exit status (required)
    --- file NAME [crlf]  /  --- nofile NAME    a file left in the case directory, or none
    |body line                           escapes \\ \t \r \n \xHH \0; a final \c drops the line end
    *1000|@\n.                           a body line repeated: here 1000 times "@", ".", each a line

Each case runs in a fresh temporary directory, in a new session (no controlling
terminal, so the console width is the default of 80 columns), with standard input
from /dev/null and the clock pinned by the time shim (LD_PRELOAD).

A program built for another machine runs under qemu-user, given by --emulator:
it gets the case's first word through qemu's -0 and the shim through -E, so
that only the guest preloads it (the host's loader would refuse a library of
another machine).
"""
import argparse
import dataclasses
import difflib
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 60
BODY_LINE = re.compile(r"\*(\d+)\||\|")   # "|text", or "*N|text": the line N times
MAX_DIFF_LINES = 60


class CaseError(Exception):
    """A malformed case file."""


@dataclasses.dataclass
class Case:
    name: str
    words: list = None             # None until the "$" line is seen
    time: int = 0
    argv0: str = "engram"
    env: dict = dataclasses.field(default_factory=dict)       # variables set for the run
    inputs: list = dataclasses.field(default_factory=list)    # (name, kind, bytes or link target)
    stdout: bytes = b""
    stderr: bytes = b""
    status: int = None
    files: dict = dataclasses.field(default_factory=dict)     # name -> bytes, or None: must not exist


def unescape(text, where):
    """Turns one body line (without its '|') into bytes; returns (bytes, keep_line_end)."""
    raw = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    simple = {ord("\\"): b"\\", ord("t"): b"\t", ord("r"): b"\r", ord("n"): b"\n", ord("0"): b"\0"}
    while i < len(raw):
        byte = raw[i]
        if byte != ord("\\"):
            out.append(byte)
            i += 1
            continue
        if i + 1 >= len(raw):
            raise CaseError(f"{where}: lone backslash at the end of a line")
        code = raw[i + 1]
        if code in simple:
            out += simple[code]
            i += 2
        elif code == ord("x"):
            digits = raw[i + 2:i + 4].decode("ascii", "replace")
            try:
                if len(digits) != 2:
                    raise ValueError
                out.append(int(digits, 16))
            except ValueError:
                raise CaseError(f"{where}: \\x needs two hex digits") from None
            i += 4
        elif code == ord("c") and i + 2 == len(raw):
            return bytes(out), False
        else:
            raise CaseError(f"{where}: unknown escape \\{chr(code)}")
    return bytes(out), True


def parse_cases(path, require_expected=True):
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "surrogateescape").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    cases, case = [], None
    i = 0
    while i < len(lines):
        line, where = lines[i], f"{path}:{i + 1}"
        i += 1
        # The body of a header: the '|' lines right after it.
        body_start = i
        while i < len(lines) and BODY_LINE.match(lines[i]):
            i += 1
        body_lines = lines[body_start:i]

        def body(crlf):
            data = bytearray()
            for n, text in enumerate(body_lines):
                repeat, text = BODY_LINE.match(text).group(1), text[text.index("|") + 1:]
                content, keep_end = unescape(text, f"{path}:{body_start + n + 1}")
                data += (content + ((b"\r\n" if crlf else b"\n") if keep_end else b"")) * int(repeat or 1)
            return bytes(data)

        if line == "" or line.startswith("#"):
            if body_lines:
                raise CaseError(f"{where}: body lines without a header")
            continue
        if line.startswith("=== "):
            case = Case(name=line[4:].strip())
            if any(c.name == case.name for c in cases):
                raise CaseError(f"{where}: case name {case.name!r} used twice")
            cases.append(case)
            continue
        if case is None:
            raise CaseError(f"{where}: text before the first '=== ' line")
        if line == "$" or line.startswith("$ "):
            case.words = shlex.split(line[2:])
        elif line.startswith("@time"):
            case.time = int(line[5:].strip())
        elif line.startswith("@argv0"):
            case.argv0 = line[7:]          # verbatim, leading blanks included
        elif line.startswith("@env "):
            name, equals, value = line[5:].partition("=")
            if not equals:
                raise CaseError(f"{where}: @env needs NAME=VALUE")
            case.env[name] = value
        elif line.startswith("<<< "):
            parts = line[4:].split()
            name, flags = parts[0], parts[1:]
            if flags[:1] == ["dir"]:
                case.inputs.append((name, "dir", None))
            elif flags[:1] == ["link"] and len(flags) == 2:
                case.inputs.append((name, "link", flags[1]))
            elif flags in ([], ["crlf"]):
                case.inputs.append((name, "file", body(flags == ["crlf"])))
            else:
                raise CaseError(f"{where}: unknown input flags {flags}")
        elif line == "--- stdout":
            case.stdout = body(False)
        elif line == "--- stderr":
            case.stderr = body(False)
        elif line.startswith("--- status "):
            case.status = int(line[11:])
        elif line.startswith("--- file "):
            parts = line[9:].split()
            if parts[1:] not in ([], ["crlf"]):
                raise CaseError(f"{where}: unknown file flags {parts[1:]}")
            case.files[parts[0]] = body(parts[1:] == ["crlf"])
        elif line.startswith("--- nofile "):
            case.files[line[11:].strip()] = None
        else:
            raise CaseError(f"{where}: unknown line {line!r}")
        takes_body = line.startswith(("--- stdout", "--- stderr", "--- file ")) or \
            line.startswith("<<< ") and case.inputs[-1][1] == "file"
        if body_lines and not takes_body:
            raise CaseError(f"{where}: this line takes no body")
    for case in cases:
        if case.words is None or (case.status is None and require_expected):
            raise CaseError(f"{path}: case {case.name!r} needs a '$' line and a '--- status' line")
    return cases


def show(data):
    """Renders bytes as body lines of the case format, non-printable bytes escaped."""
    rendered = []
    for line in data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n"):
        text = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else
                       {0x5C: "\\\\", 0x09: "\\t", 0x0D: "\\r", 0x00: "\\0"}.get(b, f"\\x{b:02x}")
                       for b in line)
        rendered.append("|" + text)
    if data and not data.endswith(b"\n"):
        rendered[-1] += "\\c"
    return rendered


def difference(what, expected, actual):
    diff = list(difflib.unified_diff(show(expected), show(actual), "expected " + what,
                                     "actual " + what, lineterm="", n=2))
    if len(diff) > MAX_DIFF_LINES:
        diff = diff[:MAX_DIFF_LINES] + [f"... ({len(diff) - MAX_DIFF_LINES} more diff lines)"]
    return "\n".join("    " + d for d in diff)


def engram_environment(shim, time, extra_env=None):
    """The environment of a run with time() pinned; the sanitizer build is
    told not to report the leaks of a process that exits. An ENGRAM_SEED of
    the caller's would override the pinned clock, so only extra_env sets one."""
    env = {k: v for k, v in os.environ.items() if k != "ENGRAM_SEED"}
    env.update(LD_PRELOAD=shim, ENGRAM_FAKE_TIME=str(time), **(extra_env or {}))
    asan = "verify_asan_link_order=0:detect_leaks=0"
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":" + asan if env.get("ASAN_OPTIONS") else asan
    return env


def program_command(binary, argv, env, emulator=()):
    """What runs binary with argv (argv[0] as given) and env: (the command's
    words, its executable, its environment). Under emulator, the words of a
    qemu-user command, argv[0] is passed with -0 and LD_PRELOAD with -E, so
    that the guest alone has it."""
    if not emulator:
        return argv, binary, env
    host = dict(env)
    preload = host.pop("LD_PRELOAD", None)
    words = list(emulator) + ["-0", argv[0]] + (["-E", "LD_PRELOAD=" + preload] if preload else [])
    return words + [binary] + list(argv[1:]), shutil.which(emulator[0]) or emulator[0], host


def emulator_words(text):
    """The --emulator option's text as command words (none for a native program)."""
    return shlex.split(text) if text else []


def run_engram(binary, shim, directory, argv, time, extra_env=None, emulator=()):
    """Runs the program as a user would, in directory, with time() pinned."""
    argv, executable, env = program_command(binary, argv, engram_environment(shim, time, extra_env), emulator)
    return subprocess.run(argv, executable=executable, cwd=directory, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          start_new_session=True, timeout=TIMEOUT_SECONDS)


def lay_out_inputs(case, directory):
    """Creates the case's input files, directories and links in directory."""
    for name, kind, content in case.inputs:
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "link":
            os.symlink(content, path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def run_case(case, binary, shim, emulator=()):
    """Runs one case; returns a list of problems (empty when the case passes)."""
    with tempfile.TemporaryDirectory(prefix="engram-case-") as directory:
        lay_out_inputs(case, directory)
        try:
            result = run_engram(binary, shim, directory, [case.argv0] + case.words, case.time,
                                case.env, emulator)
        except subprocess.TimeoutExpired:
            return [f"  timed out after {TIMEOUT_SECONDS} s"]
        problems = []
        if result.returncode != case.status:
            problems.append(f"  status: expected {case.status}, actual {result.returncode}")
        for what, expected, actual in (("stdout", case.stdout, result.stdout),
                                       ("stderr", case.stderr, result.stderr)):
            if expected != actual:
                problems.append(f"  {what} differs:\n" + difference(what, expected, actual))
        for name, expected in case.files.items():
            path = os.path.join(directory, name)
            if expected is None:
                if os.path.lexists(path):
                    problems.append(f"  file {name} exists but must not")
            elif not os.path.isfile(path):
                problems.append(f"  file {name} is missing")
            else:
                with open(path, "rb") as f:
                    actual = f.read()
                if actual != expected:
                    problems.append(f"  file {name} differs:\n" + difference(name, expected, actual))
        return problems


def run_all(named_cases, binary, shim, emulator=()):
    """Runs (label, case) pairs, prints the report; returns the process exit status."""
    passed = failed = 0
    for label, case in named_cases:
        problems = run_case(case, binary, shim, emulator)
        print(("FAIL " if problems else "PASS ") + label)
        for problem in problems:
            print(problem)
        passed, failed = passed + (not problems), failed + bool(problems)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def main():
    checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Run engram golden cases.")
    parser.add_argument("--binary", default=os.path.join(checkout, "build-test", "engram"),
                        help="the engram program to test (default: build-test/engram)")
    parser.add_argument("--shim", default=os.path.join(checkout, "build-test", "libtime_shim.so"),
                        help="the time() preload library (default: build-test/libtime_shim.so)")
    parser.add_argument("-k", dest="keyword", metavar="TEXT",
                        help="run only the cases whose name holds TEXT")
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs a program of another machine")
    parser.add_argument("case_files", nargs="*", metavar="FILE.case",
                        help="the case files (default: every file in tests/cases)")
    args = parser.parse_args()
    case_files = args.case_files or sorted(glob.glob(os.path.join(checkout, "tests", "cases", "*.case")))
    named_cases = []
    try:
        for path in case_files:
            stem = os.path.splitext(os.path.basename(path))[0]
            named_cases += [(f"{stem}: {case.name}", case) for case in parse_cases(path)]
    except CaseError as error:
        print(f"malformed case file: {error}")
        return 2
    if args.keyword is not None:
        named_cases = [(label, case) for label, case in named_cases if args.keyword in label]
        if not named_cases:
            print(f"no case name holds {args.keyword!r}")
            return 2
    return run_all(named_cases, os.path.abspath(args.binary), os.path.abspath(args.shim),
                   emulator_words(args.emulator))


if __name__ == "__main__":
    sys.exit(main())
