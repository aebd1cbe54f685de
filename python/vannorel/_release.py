"""The package's version: that of the installed distribution, or, run
from a checkout, the one its pyproject.toml declares."""

from __future__ import annotations

import re
from pathlib import Path

_PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"
_VERSION_LINE = re.compile(r'^version\s*=\s*"([^"]+)"', re.M)


def version_in(pyproject: Path) -> str:
    """The ``version = "..."`` of a pyproject.toml."""
    found = _VERSION_LINE.search(pyproject.read_text(encoding="utf-8"))
    if found is None:
        raise RuntimeError(f"{pyproject}: no version line")
    return found.group(1)


def package_version() -> str:
    """The version of this package (see the module's notes)."""
    if _PYPROJECT.is_file():  # a checkout: its own version, whatever is installed
        return version_in(_PYPROJECT)
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - Python before 3.8
        return "unknown"
    try:
        return version("vannorel")
    except PackageNotFoundError:
        return "unknown"
