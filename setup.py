"""Builds the extension quendle._quendle with the project's CMake build, for
the Python that runs this script (pip's). Metadata is in pyproject.toml."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        package_dir = build_dir / "quendle"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir),
             "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DQUENDLE_PYTHON=ON",
             f"-DPython3_EXECUTABLE={sys.executable}",
             f"-DQUENDLE_PYTHON_PACKAGE_DIR={package_dir}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_quendle", "-j", jobs],
                       check=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(package_dir / target.name, target)


setup(
    ext_modules=[CMakeExtension("quendle._quendle")],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the way of the CMake build directories (build/, build-*/).
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
