"""Builds the compiled part of monovert with the project's own CMake build.

The module is the CMake target _monovert (python/CMakeLists.txt): the
program's core library, which holds the tone function and the per-pixel
path, and the binding.  In a checkout the C++ sources are one folder up; a
source distribution carries them in its folder cxx/ (see `sdist` below).
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
CARRIED = HERE / "cxx"
ROOT = CARRIED if (CARRIED / "CMakeLists.txt").is_file() else HERE.parent

# What the CMake build of the module reads from the checkout.
CXX_FILES = ["CMakeLists.txt", "LICENSE", "src", "examples", "python/CMakeLists.txt",
             "python/monovert_module.cpp", "python/monovert"]


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(monovert VERSION ([0-9.]+)", text).group(1)


def cmake():
    """CMake from the build's requirements (PyPI's cmake) or the system's."""
    try:
        import cmake as package
        return str(Path(package.CMAKE_BIN_DIR) / "cmake")
    except (ImportError, AttributeError):
        return shutil.which("cmake") or "cmake"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        import pybind11  # a build requirement: its own CMake files, wherever pip put it

        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        output = build / "module"
        # PNG and TIFF are left out only when asked (MONOVERT_CODECS=OFF):
        # else a build that cannot have them stops, saying what to install
        # (python/CMakeLists.txt).
        codecs = os.environ.get("MONOVERT_CODECS", "")
        configure = subprocess.run(
            [cmake(), "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DMONOVERT_PYTHON=ON", "-DMONOVERT_TESTS=OFF", "-DMONOVERT_BENCH=OFF", "-DMONOVERT_PAGE=OFF",
             f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
             f"-DPython3_EXECUTABLE={sys.executable}", f"-DMONOVERT_PYTHON_OUTPUT={output}"]
            + ([f"-DMONOVERT_CODECS={codecs}"] if codecs else ["-UMONOVERT_CODECS"]))
        if configure.returncode != 0:
            sys.exit("monovert: CMake's configure step failed; its message is above")
        subprocess.run([cmake(), "--build", str(build), "--target", "_monovert",
                        "--parallel", str(os.cpu_count() or 1)], check=True)
        built = [p for p in output.iterdir() if p.name.startswith("_monovert.")]
        if len(built) != 1:
            raise RuntimeError(f"expected one compiled module in {output}, found {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built[0]), str(target))


class SourceWithCxx(sdist):
    """A source distribution that builds on its own: the C++ sources and
    CMake files it needs go into its folder cxx/."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        for name in CXX_FILES:
            source, copy = ROOT / name, Path(base_dir) / "cxx" / name
            copy.parent.mkdir(parents=True, exist_ok=True)
            if source.is_dir():
                shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__", "*.bmp"))
            else:
                shutil.copy2(source, copy)


setup(
    version=version(),
    ext_modules=[Extension("monovert._monovert", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "sdist": SourceWithCxx},
)
