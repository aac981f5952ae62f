"""Builds patternsweep's compiled core with the project's CMake build and
installs it with the pure-Python pandas layer. Offline: it needs setuptools,
CMake, a C++20 compiler, pybind11 and the tool's own dependencies, nothing
from a package index (pip install --no-build-isolation ./python)."""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(patternsweep VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures the project with the Python module on and builds it alone."""

    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPATTERNSWEEP_BUILD_TESTS=OFF",
            "-DPATTERNSWEEP_BUILD_PYTHON=ON",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DPATTERNSWEEP_PYTHON_OUTPUT=" + str(target.parent),
            "-DPATTERNSWEEP_PYTHON_NAME=" + target.name,
        ])
        jobs = str(min(os.cpu_count() or 2, 16))
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_core", "-j", jobs])


setup(
    name="patternsweep",
    version=project_version(),
    description="Pattern-based trading rule research on price bars: sweeps as pandas DataFrames",
    packages=["patternsweep"],
    python_requires=">=3.9",
    install_requires=["numpy", "pandas"],
    ext_modules=[Extension("patternsweep._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
