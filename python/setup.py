"""Builds the compiled part of monovert with the project's own CMake build.

The module is the CMake target _monovert (python/CMakeLists.txt): the
program's core library, which holds the tone function and the per-pixel
path, and the binding.  The C++ sources are the checkout's, one folder up.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(monovert VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        output = build / "module"
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DMONOVERT_PYTHON=ON", "-DMONOVERT_TESTS=OFF", "-DMONOVERT_BENCH=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}", f"-DMONOVERT_PYTHON_OUTPUT={output}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_monovert",
                        "--parallel", str(os.cpu_count() or 1)], check=True)
        built = [p for p in output.iterdir() if p.name.startswith("_monovert.")]
        if len(built) != 1:
            raise RuntimeError(f"expected one compiled module in {output}, found {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built[0]), str(target))


setup(
    version=version(),
    ext_modules=[Extension("monovert._monovert", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
