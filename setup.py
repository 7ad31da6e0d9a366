"""Builds the extension korvix._korvix with the project's CMake tree (target
korvix_python) and packages it with the Python files of python/korvix.

The extension is built for the interpreter that runs this file: CMake is
given sys.executable and takes that interpreter's headers, so a pyenv, conda
or hand-built CPython gets a module of its own ABI, never one for Debian's
python3. Each interpreter gets its own CMake tree."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

ROOT = Path(__file__).resolve().parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(korvix VERSION ([0-9.]+)", text).group(1)


def interpreter_key():
    """Tells interpreters apart that share a version tag (two CPython 3.11,
    a venv and its base): a tree configured for one is never reused for
    another."""
    return hashlib.sha256((sys.executable + "\0" + sys.version).encode()).hexdigest()[:12]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if not cmake:
            raise RuntimeError("cmake not found: install the build dependencies (scripts/install-deps.sh python)")
        build = Path(self.build_temp).resolve() / ("cmake-" + interpreter_key())
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKORVIX_PYTHON=" + sys.executable,
            "-DKORVIX_BUILD_APP=OFF",
            "-DKORVIX_BUILD_TESTS=OFF",
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("KORVIX_BUILD_JOBS", str(min(4, os.cpu_count() or 1)))
        subprocess.run([cmake, "--build", str(build), "--target", "korvix_python", "-j", jobs], check=True)
        built = sorted((build / "python" / "korvix").glob("_korvix*.so"))
        if not built:
            raise RuntimeError("CMake built no korvix._korvix extension")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


class Install(install):
    """Debian's setuptools (its wheel in /usr/share/python-wheels, which pip
    puts in the build environment) reads the options install_layout and
    prefix_option that only Debian's own distutils defines; any other
    interpreter builds with setuptools' bundled distutils, which has neither.
    Unset, they mean the upstream behaviour."""

    def initialize_options(self):
        super().initialize_options()
        for name in ("install_layout", "prefix_option"):
            if not hasattr(self, name):
                setattr(self, name, None)


setup(
    version=version(),
    ext_modules=[Extension("korvix._korvix", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "install": Install},
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
