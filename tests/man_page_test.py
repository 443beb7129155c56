#!/usr/bin/python3
"""The man page renders without a single warning and has its sections, its
options and its environment variables.

    tests/man_page_test.py --man docs/engram.1

Exit status 0 when it passes, 1 when it fails, 77 (skipped) without groff.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS",
            "ENVIRONMENT", "EXAMPLES", "NOTES"]
OPTIONS = ["-p", "-w", "-s", "-t", "-n", "-c", "-m"]
ENVIRONMENT = ["ENGRAM_SEED", "ENGRAM_THREADS"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--man", required=True, help="the man page source")
    args = parser.parse_args()
    groff = shutil.which("groff")
    if groff is None:
        print("skipped: groff is not installed (Debian package groff-base)")
        return 77

    source = Path(args.man).read_text()
    failures = []
    # -ww turns on every warning; any text on standard error is one.
    done = subprocess.run([groff, "-man", "-Tutf8", "-ww", args.man],
                          capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    if done.returncode != 0:
        failures.append(f"groff ended with status {done.returncode}")
    if done.stderr.strip():
        failures.append("groff warned:\n" + done.stderr.rstrip())

    headings = re.findall(r'^\.SH\s+"?([^"\n]+?)"?\s*$', source, re.M)
    for section in SECTIONS:
        if section not in headings:
            failures.append(f"no section {section}")
    if headings[:2] != ["NAME", "SYNOPSIS"]:
        failures.append(f"the page must begin with NAME and SYNOPSIS, not {headings[:2]}")
    if not re.search(r'^\.TH\s+ENGRAM\s+1\s.*"engram \d+\.\d+\.\d+"', source, re.M):
        failures.append(".TH line without the program's version")

    # Rendered text, overstriking removed: the name line and every option.
    text = re.sub(r".\x08", "", done.stdout)
    if not re.search(r"^\s+engram \S+ ", text, re.M):
        failures.append("the NAME line does not render as 'engram - ...'")
    options = text.split("OPTIONS", 1)[-1].split("FILES", 1)[0]
    for option in OPTIONS:
        if not re.search(r"^\s+" + re.escape(option) + r"\b", options, re.M):
            failures.append(f"option {option} is not described under OPTIONS")

    environment = text.split("ENVIRONMENT", 1)[-1].split("EXAMPLES", 1)[0]
    for variable in ENVIRONMENT:
        if not re.search(r"^\s+" + variable + r"\s*$", environment, re.M):
            failures.append(f"{variable} is not described under ENVIRONMENT")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {args.man} renders cleanly with {len(headings)} sections")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
