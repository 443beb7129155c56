"""The package as pip's users get it: an sdist that holds everything its build
needs, built into a wheel with Debian's packages (no index, no build
isolation) without writing into the tree it is built from, and installed
into a new venv, where the module imports and gives the program's weights."""

import os
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

from conftest import ROOT


def tree(folder):
    """Every file and folder under folder, with its size and time of change."""
    return {str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns) for p in folder.rglob("*")}


def run(words, **how):
    done = subprocess.run([str(w) for w in words], capture_output=True, text=True, **how)
    assert done.returncode == 0, f"{words}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done


def test_the_sdist_builds_a_wheel_that_installs_into_a_new_venv(program, examples, tmp_path):
    dist = tmp_path / "dist"
    before = sorted(os.listdir(ROOT)), tree(ROOT / "python")
    run([sys.executable, "-c", f"from setuptools import build_meta; build_meta.build_sdist({str(dist)!r})"],
        cwd=ROOT)
    assert (sorted(os.listdir(ROOT)), tree(ROOT / "python")) == before
    [sdist] = dist.glob("engram-*.tar.gz")
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path / "unpacked")
    [source] = (tmp_path / "unpacked").iterdir()
    for needed in ("pyproject.toml", "setup.py", "CMakeLists.txt", "include/engram/engram.h",
                   "src/engram.cpp", "src/kernels/fast_store.cpp", "python/CMakeLists.txt",
                   "python/_engram.cpp", "python/engram/__init__.py", "python/engram/__init__.pyi",
                   "python/engram/py.typed", "cmake/engram-config.cmake.in"):
        assert (source / needed).is_file(), needed

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    python = venv / "bin" / "python"
    assert subprocess.run([python, "-c", "import engram"], capture_output=True).returncode != 0
    unpacked = tree(source)
    run([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "-w", dist, source])
    assert tree(source) == unpacked  # the build went elsewhere
    [wheel] = dist.glob("engram-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    for needed in ("engram/__init__.py", "engram/__init__.pyi", "engram/py.typed"):
        assert needed in names, needed
    assert any(n.startswith("engram/_engram.") and n.endswith(".so") for n in names)
    run([python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", wheel])

    expected = program(["-p", "letters.txt"], {"letters.txt": (examples / "letters.txt").read_text()})
    done = run([python, "-c", textwrap.dedent(f"""
        import engram, sys
        net = engram.store(engram.read_patterns({str(examples / "letters.txt")!r}))
        net.save({str(tmp_path / "w.hop")!r})
        print(engram.__file__)
    """)], cwd=tmp_path)
    assert Path(done.stdout.strip()).is_relative_to(venv)
    assert (tmp_path / "w.hop").read_bytes() == expected.weights


def test_the_tests_build_the_program_they_compare_with(tmp_path):
    """Run as the README says, with no build of the program yet, the module's
    tests build the program and its time shim first."""
    folder = tmp_path / "build"
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(ROOT / "python" / "tests" / "test_errors.py"), "-k", "missing and pattern",
                           "--engram-build", str(folder)], capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert " passed" in done.stdout
    assert (folder / "engram").is_file() and (folder / "libtime_shim.so").is_file()
