"""Shared fixtures of the module's tests: the program built beside it (in
build-test/, or --engram-build; built there when missing), run in a fresh
directory with its clock pinned (tests/time_shim.c), so that its bytes can be
compared with the module's."""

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
                     help="the build folder of engram and libtime_shim.so, which are built there "
                          "where missing (configured first where the folder is new)")


@dataclasses.dataclass
class Run:
    stdout: str
    stderr: str
    status: int
    weights: bytes  # _weights.hop as the run left it, or b"" for none


def build_helpers(folder):
    """Builds the program and its time shim in folder, a CMake build of the
    checkout (configured first where the folder is new or empty): up to date
    in a second when they are. False where folder is something else."""
    if not (folder / "CMakeCache.txt").exists():
        if folder.exists() and any(folder.iterdir()):
            return False
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, capture_output=True)
    jobs = str(min(4, len(os.sched_getaffinity(0))))
    done = subprocess.run(["cmake", "--build", str(folder), "-j", jobs, "--target", "engram", "time_shim"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"building engram and its time shim in {folder} failed:\n{done.stdout[-3000:]}"
                    f"{done.stderr[-3000:]}")
    return True


@pytest.fixture(scope="session")
def build(request):
    """The program and its time shim, built where they are missing or out of date."""
    folder = Path(request.config.getoption("--engram-build")).resolve()
    binary, shim = folder / "engram", folder / "libtime_shim.so"
    if not build_helpers(folder):
        for path in (binary, shim):
            if not path.exists():
                pytest.fail(f"{path} is missing, and {folder} is no build of the checkout to make it in")
    return binary, shim


@pytest.fixture
def program(build, tmp_path):
    """program(words, files={name: text or bytes}, time=T, threads=N) runs
    engram in a fresh directory and gives its Run."""
    binary, shim = build
    counter = iter(range(1000))

    def run(words, files=None, time=0, threads=None):
        directory = tmp_path / f"run{next(counter)}"
        directory.mkdir()
        for name, text in (files or {}).items():
            if isinstance(text, bytes):
                (directory / name).write_bytes(text)
            else:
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
