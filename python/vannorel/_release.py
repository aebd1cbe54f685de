"""The package's version: the project's one, set in ``project(VERSION)``
of the top-level CMakeLists.txt. An installed package carries it in
``_version.py`` (written by the CMake install and by setup.py); run from
the checkout, it is read from CMakeLists.txt itself."""

from __future__ import annotations

import re
from pathlib import Path

_PROJECT_LINE = re.compile(r"^\s*project\s*\(\s*vannorel\s+VERSION\s+([0-9][0-9.]*)", re.M)


def version_in(cmake_lists: Path) -> str:
    """The version that ``project(vannorel VERSION x.y.z ...)`` of the
    file ``cmake_lists`` sets."""
    found = _PROJECT_LINE.search(cmake_lists.read_text(encoding="utf-8"))
    if found is None:
        raise RuntimeError(f"{cmake_lists}: no project(vannorel VERSION ...) line")
    return found.group(1)


def package_version() -> str:
    try:
        from ._version import version  # type: ignore[import-not-found]
    except ImportError:
        return version_in(Path(__file__).resolve().parent.parent.parent / "CMakeLists.txt")
    return str(version)
