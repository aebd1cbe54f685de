"""Finding the compiled extension ``vannorel._core``, the cue analysis
run in-process.

An installed package (pip, the Debian package, ``cmake --install``)
carries it beside its modules. Run from the checkout, the package takes
the one the CMake build made in ``build/release/python/vannorel/`` (then
``build/debug``). The environment variable ``VANNOREL_EXTENSION`` names
one file explicitly; it must then exist.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path
from types import ModuleType
from typing import List, Optional

from .._errors import ExtensionNotFoundError

#: Environment variable naming the extension's file, read by `load_extension`.
EXTENSION_VARIABLE = "VANNOREL_EXTENSION"
#: Where `load_extension` looks in a build tree, below the repository root.
BUILD_PRESETS = ("release", "debug")

_MODULE = __package__.partition(".")[0] + "._core"
_REPOSITORY = Path(__file__).resolve().parents[3]  # analysis/, vannorel/, python/
_loaded: Optional[ModuleType] = None


def _load_file(path: Path) -> ModuleType:
    loader = importlib.machinery.ExtensionFileLoader(_MODULE, os.fspath(path))
    module_location = importlib.util.spec_from_file_location(_MODULE, os.fspath(path),
                                                             loader=loader)
    if module_location is None:
        raise ExtensionNotFoundError(f"{os.fspath(path)}: not a loadable extension")
    try:
        module = importlib.util.module_from_spec(module_location)
        loader.exec_module(module)
    except ImportError as error:
        raise ExtensionNotFoundError(f"{os.fspath(path)}: cannot be loaded ({error})") from None
    sys.modules[_MODULE] = module
    return module


def build_tree_candidates() -> List[Path]:
    """The extension files of the checkout's build trees, in the order tried."""
    found: List[Path] = []
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for preset in BUILD_PRESETS:
            found.append(_REPOSITORY / "build" / preset / "python" / "vannorel" / ("_core" + suffix))
    return found


def load_extension() -> ModuleType:
    """The extension module; raises `ExtensionNotFoundError`.

    In this order: the file named by ``VANNOREL_EXTENSION``; the one
    installed with the package; that of the checkout's build tree.
    """
    global _loaded
    if _loaded is not None:
        return _loaded
    named = os.environ.get(EXTENSION_VARIABLE)
    if named:
        if not Path(named).is_file():
            raise ExtensionNotFoundError(f"{EXTENSION_VARIABLE} {named!r} is not a file")
        _loaded = _load_file(Path(named))
        return _loaded
    try:
        from .. import _core  # type: ignore[attr-defined]
    except ImportError:
        pass
    else:
        _loaded = _core
        return _loaded
    candidates = build_tree_candidates()
    for candidate in candidates:
        if candidate.is_file():
            _loaded = _load_file(candidate)
            return _loaded
    raise ExtensionNotFoundError(
        "the extension vannorel._core was not found: build it (cmake --preset release && "
        "cmake --build --preset release), install the package with pip, or name its file in "
        f"{EXTENSION_VARIABLE}"
    )


def extension_available() -> bool:
    """Whether `load_extension` finds the extension."""
    try:
        load_extension()
    except ExtensionNotFoundError:
        return False
    return True
