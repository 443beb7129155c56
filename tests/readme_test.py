#!/usr/bin/python3
"""The README's and the manual page's commands, run as written.

    tests/readme_test.py --source . --binary build/engram --build build [--emulator COMMAND]

In a copy of the checkout (its tracked files, the program as build/engram):
every ```sh block of the README runs in order in bash from the copy's root,
leaving out the lines that run make; the demo's command from the Makefile
prints the README's worked example exactly; and nothing is written but in
try/, which git ignores. Then the build is installed under a temporary
prefix and the installed manual page's EXAMPLES run from a home directory
of their own, with the installed program first on PATH, writing nothing
into the installed examples; the commands in the installed examples'
comments name the installed program and files, and run. Exit status 0 when all of it holds, 1
otherwise, 77 (skipped) without git or the tools' Python packages.

A program of another machine (--emulator, a qemu-user command) is run through
a small script in its place, named engram as well, that hands qemu the name it
was called by; the faketime example is left out there, since faketime's
library is the host's.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

DEMO_SEED_LINE = re.compile(r"^demo:.*\n\t(.+)$", re.M)


def fail(message):
    print("FAIL:", message)
    return 1


def run_bash(script, cwd, env):
    return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=600)


def files_under(root):
    return {str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file()}


def sh_blocks(markdown):
    return re.findall(r"^```sh\n(.*?)^```\n", markdown, re.M | re.S)


def worked_example(markdown):
    section = markdown.split("## A worked example", 1)[1]
    return re.search(r"^```\n(.*?)^```\n", section, re.M | re.S).group(1)


def environment(extra=None):
    """The caller's environment without a seed of its own; a sanitizer build
    must not report the blocks a finished process still holds, nor refuse
    faketime's preloaded library."""
    env = {k: v for k, v in os.environ.items() if k != "ENGRAM_SEED"}
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0:verify_asan_link_order=0"
    env.update(extra or {})
    return env


def write_emulated(path, emulator, binary):
    """A script at path that runs binary under emulator as the program would
    run, with the name the script was called by."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#!/bin/sh\nexec {shlex.join(emulator)} -0 "$0" {shlex.quote(str(binary))} "$@"\n')
    path.chmod(0o755)


def check_readme(source, binary, scratch, emulator):
    failures = 0
    copy = scratch / "checkout"
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=source, capture_output=True,
                             check=True).stdout.decode().split("\0")
    for name in filter(None, tracked):
        if (source / name).is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source / name, copy / name)
    (copy / "build").mkdir(exist_ok=True)
    if emulator:
        write_emulated(copy / "build" / "engram", emulator, binary)
    else:
        shutil.copy2(binary, copy / "build" / "engram")
    before = files_under(copy)
    readme = (copy / "README.md").read_text()
    env = environment()

    # The demo: the Makefile's command prints the README's run, byte for byte.
    demo = DEMO_SEED_LINE.search((copy / "Makefile").read_text()).group(1)
    done = run_bash(demo, copy, env)
    if done.returncode != 0 or done.stdout != worked_example(readme):
        failures += fail(f"make demo's command ({demo}) does not print the worked example:\n"
                         f"{done.stdout}{done.stderr}")

    for block in sh_blocks(readme):
        script = "\n".join(line for line in block.splitlines()
                           if not line.lstrip().startswith("make"))
        done = run_bash(script, copy, env)
        if done.returncode != 0:
            failures += fail(f"README block failed (status {done.returncode}):\n{block}"
                             f"{done.stderr}")
    made = files_under(copy) - before - {"build/engram"}
    stray = sorted(name for name in made if not name.startswith("try/"))
    if stray:
        failures += fail(f"README commands wrote outside try/: {stray}")
    changed = [name for name in before if name.startswith("examples/") and
               (copy / name).read_bytes() != (source / name).read_bytes()]
    if changed:
        failures += fail(f"README commands changed {changed}")
    ignored = subprocess.run(["git", "check-ignore", "-q", "try/x"], cwd=source).returncode == 0
    if not ignored:
        failures += fail("git does not ignore try/")
    print(f"README: {len(sh_blocks(readme))} blocks run, {len(made)} files made in try/")
    return failures


def roff_text(text):
    """The text of a roff .nf block, as a reader would type it."""
    for code, plain in (("\\-", "-"), ("\\&", ""), ("\\(aq", "'"), ("\\e", "\\")):
        text = text.replace(code, plain)
    return text


def check_man_page(build, scratch, emulator):
    failures = 0
    prefix = scratch / "inst"
    subprocess.run([os.environ.get("CMAKE", "cmake"), "--install", str(build), "--prefix",
                    str(prefix)], check=True, capture_output=True)
    page = (prefix / "share" / "man" / "man1" / "engram.1").read_text()
    examples = prefix / "share" / "engram" / "examples"
    if "/usr/local/share/engram/examples" in page or str(examples) not in page:
        failures += fail("the installed manual page does not name the installed examples")
    installed = sorted(p.name for p in examples.iterdir())
    if installed != ["correlated.txt", "dependent.txt", "digits.txt", "half-e.txt",
                     "letters.txt", "no-mirror.txt", "one-row.txt"]:
        failures += fail(f"installed examples: {installed}")
    # The installed examples' comments name the program on the PATH and the
    # installed files, and every command they give runs there.
    tried = []
    for name in installed:
        text = (examples / name).read_text()
        if any(word in text for word in ("../", "build/", "try/", "checkout")):
            failures += fail(f"the installed {name} names the checkout: "
                             f"{[line for line in text.splitlines() if '../' in line or 'try/' in line]}")
        tried += [line[1:].strip() for line in text.splitlines() if re.match(r"#\s+engram ", line)]
    programs = prefix / "bin"  # the program on the PATH, or the script that runs it emulated
    if emulator:
        programs = scratch / "emulated"
        write_emulated(programs / "engram", emulator, prefix / "bin" / "engram")
    runs = scratch / "examples-run"
    runs.mkdir()
    seeded = environment({"PATH": f"{programs}:{os.environ['PATH']}", "ENGRAM_SEED": "25024"})
    for command in tried:
        done = run_bash(command, runs, seeded)
        if done.returncode != 0 or "Storing patterns" not in done.stdout:
            failures += fail(f"the installed examples' command failed: {command}\n{done.stderr}")
    if len(tried) < len(installed):
        failures += fail(f"the installed examples give {len(tried)} commands, fewer than one a file")
    section = page.split(".SH EXAMPLES", 1)[1].split(".SH ", 1)[0]
    commands = [roff_text(b) for b in re.findall(r"^\.nf\n(.*?)^\.fi\n", section, re.M | re.S)]
    if any("../build" in c or "tools/" in c for c in commands):
        failures += fail("the installed manual page runs ../build or tools/")
    home = scratch / "home"
    home.mkdir()
    env = environment({"HOME": str(home), "PATH": f"{programs}:{os.environ['PATH']}"})
    before = files_under(examples)
    done = run_bash("\n".join(commands), scratch, env)
    if done.returncode != 0:
        failures += fail(f"the manual page's examples failed:\n{done.stderr}")
    elif "\n-28.999632\n" not in done.stdout.split("Storing patterns", 2)[1]:
        failures += fail("the manual page's first example did not end at -28.999632")
    if files_under(examples) != before:
        failures += fail("the manual page's examples wrote into the installed examples")
    if shutil.which("faketime") and not emulator:
        note = roff_text(re.search(r"^\.nf\n(TZ=UTC faketime.*?)^\.fi\n", page,
                                   re.M | re.S).group(1))
        done = run_bash(f"ex={examples}\n{note}", home, env)
        if "\n-28.999632\n" not in done.stdout or "-10.053812" not in done.stdout:
            failures += fail(f"the faketime example is not the worked example:\n{done.stderr}")
    print(f"manual page: {len(commands)} example blocks and {len(tried)} commands of the installed "
          "examples run in an install")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--binary", required=True, help="the engram program")
    parser.add_argument("--build", required=True, help="the build directory to install")
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs a program of another machine")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator or "")
    source = Path(args.source).resolve()
    try:
        import numpy, matplotlib, PIL  # noqa: F401,E401  (the README runs the tools)
    except ImportError as error:
        print(f"skipped: the tools need Debian's python3 packages ({error})")
        return 77
    if not shutil.which("git") or not (source / ".git").exists():
        print("skipped: not a git checkout")
        return 77
    with tempfile.TemporaryDirectory(prefix="readme-test-") as directory:
        scratch = Path(directory)
        failures = check_readme(source, Path(args.binary).resolve(), scratch, emulator)
        failures += check_man_page(Path(args.build).resolve(), scratch, emulator)
    print("ok" if not failures else f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
