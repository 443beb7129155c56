"""The type stubs (engram/__init__.pyi, with py.typed) say what the module
has: mypy's stubtest holds every public name, parameter and default against
the installed module, and mypy takes the example program as typed."""

import subprocess
import sys

import pytest

from conftest import ROOT

ALLOWLIST = ROOT / "python" / "tests" / "stubtest_allowlist.txt"


def mypy(words, folder):
    pytest.importorskip("mypy", reason="mypy is missing (Debian: python3-mypy; make test installs it)")
    # Run outside the checkout (its cache there too), so that engram is the
    # installed package.
    return subprocess.run([sys.executable, "-m", *words], cwd=folder, capture_output=True, text=True,
                          timeout=300)


def test_the_stubs_match_the_module(tmp_path):
    done = mypy(["mypy.stubtest", "engram", "--allowlist", str(ALLOWLIST)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_example_program_type_checks(tmp_path):
    done = mypy(["mypy", str(ROOT / "examples" / "python" / "letters.py")], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
