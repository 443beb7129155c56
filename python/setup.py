"""Builds the engram module through the project's own CMake build, so that
the module gets the program's flags and objects (make python runs this with
pip, without build isolation and without an index)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(engram VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures ROOT with ENGRAM_PYTHON and builds the _engram target."""

    def build_extension(self, ext):
        build = Path(os.environ.get("ENGRAM_PYTHON_BUILD", ROOT / "build-python"))
        jobs = os.environ.get("ENGRAM_JOBS", "4")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DENGRAM_PYTHON=ON", "-DBUILD_TESTING=OFF",
                        f"-DPYTHON_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_engram", "-j", jobs], check=True)
        built = next((build / "python").glob("_engram*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="engram",
    version=project_version(),
    description="A discrete Hopfield network on text pictures, with the engram program's exact bits",
    license="MIT",
    packages=["engram"],
    ext_modules=[Extension("engram._engram", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
