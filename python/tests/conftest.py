"""Shared fixtures of the module's tests: the program built beside it, run
in a fresh directory with its clock pinned (tests/time_shim.c), so that its
bytes can be compared with the module's."""

import dataclasses
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))


def pytest_addoption(parser):
    parser.addoption("--engram-build", default=str(ROOT / "build-test"),
                     help="the build folder with engram and libtime_shim.so")


@dataclasses.dataclass
class Run:
    stdout: str
    stderr: str
    status: int
    weights: bytes  # _weights.hop as the run left it, or b"" for none


@pytest.fixture(scope="session")
def build(request):
    folder = Path(request.config.getoption("--engram-build")).resolve()
    binary, shim = folder / "engram", folder / "libtime_shim.so"
    for path in (binary, shim):
        if not path.exists():
            pytest.fail(f"{path} is missing: build the program and its tests first (make test)")
    return binary, shim


@pytest.fixture
def program(build, tmp_path):
    """program(words, files={name: text}, time=T, threads=N) runs engram in a
    fresh directory and gives its Run."""
    binary, shim = build
    counter = iter(range(1000))

    def run(words, files=None, time=0, threads=None):
        directory = tmp_path / f"run{next(counter)}"
        directory.mkdir()
        for name, text in (files or {}).items():
            (directory / name).write_text(text)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ENGRAM_")}
        env.update(LD_PRELOAD=str(shim), ENGRAM_FAKE_TIME=str(time))
        if threads:
            env["ENGRAM_THREADS"] = str(threads)
        done = subprocess.run([str(binary)] + words, cwd=directory, env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, start_new_session=True, timeout=120)
        hop = directory / "_weights.hop"
        return Run(done.stdout.decode("latin-1"), done.stderr.decode("latin-1"), done.returncode,
                   hop.read_bytes() if hop.exists() else b"")
    return run


@pytest.fixture
def examples():
    return ROOT / "examples"
