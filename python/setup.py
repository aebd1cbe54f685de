"""Builds the extension vannorel._core from the core's C++ sources (../src)
and the binding files (bindings/), with the options the CMake build gives
them: C++17, no contraction into fused multiply-add, no fast-math, SSE2
arithmetic on 32-bit x86. Offline with Debian's packages:

    /usr/bin/python3 -m pip install --no-build-isolation ./python
"""

import os
import platform
import runpy
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
SOURCES = HERE.parent / "src"
CORE = SOURCES / "vannorel"
BINDINGS = HERE / "bindings"
# The version is the project's, from project(VERSION) of ../CMakeLists.txt;
# the package carries it in vannorel/_version.py.
RELEASE = runpy.run_path(str(HERE / "vannorel" / "_release.py"))
if not (HERE.parent / "CMakeLists.txt").is_file():
    raise SystemExit(f"the project's CMakeLists.txt (its version) is not in {HERE.parent}: "
                     "build from the repository's python/")
VERSION = RELEASE["version_in"](HERE.parent / "CMakeLists.txt")
(HERE / "vannorel" / "_version.py").write_text(f'version = "{VERSION}"\n', encoding="utf-8")


def relative(paths):
    """setuptools takes paths relative to this file's folder only."""
    return sorted(os.path.relpath(p, HERE) for p in paths)


# The library: every source of src/vannorel/ (the command line in src/cli/
# is the program's own).
core_sources = relative(CORE.glob("*/*.cpp"))
binding_sources = relative(BINDINGS.glob("*.cpp"))
if not core_sources:
    raise SystemExit(f"the core's sources are not in {CORE}: build from the repository's python/")

options = ["-ffp-contract=off", "-fno-fast-math", "-D_FILE_OFFSET_BITS=64"]
if platform.machine() in ("i386", "i486", "i586", "i686", "x86"):
    options += ["-msse2", "-mfpmath=sse"]

ParallelCompile("NPY_NUM_BUILD_JOBS").install()

setup(
    version=VERSION,
    ext_modules=[
        Pybind11Extension(
            "vannorel._core",
            core_sources + binding_sources,
            include_dirs=[os.path.relpath(SOURCES, HERE)],
            extra_compile_args=options,
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": build_ext},
)
