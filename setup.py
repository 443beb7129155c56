"""Builds the Python module engram through the project's own CMake build, so
that the module gets the program's flags and objects. pip runs it:

    pip install .                                   # the build requirements from the index
    pip install --no-build-isolation --no-index .   # Debian's: python3-setuptools, python3-wheel,
                                                    # python3-pybind11, cmake

The build writes nothing into the source tree: its files go to
ENGRAM_BUILD_DIR when that is set, and are kept there so that the next build
only redoes what changed (make python uses build-python/), else to a
temporary folder removed when the build ends. ENGRAM_JOBS sets the build's
parallel jobs (by default the usable CPUs, at most 4).
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

ROOT = Path(__file__).resolve().parent
_temporary = []


def build_folder():
    """ENGRAM_BUILD_DIR, or a temporary folder outside the source tree, made once."""
    given = os.environ.get("ENGRAM_BUILD_DIR")
    if given:
        return Path(given).resolve()
    if not _temporary:
        _temporary.append(Path(tempfile.mkdtemp(prefix="engram-build-")))
        atexit.register(shutil.rmtree, _temporary[0], True)
    return _temporary[0]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(engram VERSION ([0-9.]+)", text).group(1)


def jobs():
    if os.environ.get("ENGRAM_JOBS"):
        return os.environ["ENGRAM_JOBS"]
    return str(max(1, min(4, len(os.sched_getaffinity(0)))))


class Build(build):
    """The build's files in the build folder, not in build/ of the source tree."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = str(build_folder())


class EggInfo(egg_info):
    """The package's metadata in the build folder, not beside its sources."""

    def initialize_options(self):
        super().initialize_options()
        self.egg_base = str(build_folder())


class CMakeBuild(build_ext):
    """Configures the project with ENGRAM_PYTHON and builds the _engram target."""

    def build_extension(self, ext):
        folder = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                     "-DENGRAM_PYTHON=ON", "-DBUILD_TESTING=OFF", f"-DPYTHON_EXECUTABLE={sys.executable}"]
        try:
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks for pybind11's own files (Debian: pybind11-dev)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(folder), "--target", "_engram", "-j", jobs()], check=True)
        built = next((folder / "python").glob("_engram*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("engram._engram", sources=[])],
    cmdclass={"build": Build, "egg_info": EggInfo, "build_ext": CMakeBuild},
)
