"""The documentation builds where the pictures cannot be drawn (no
program, no extension), saying so in the picture's place, and fails when
pictures are required (as scripts/test-all requires them) and one is
missing. The full build, with every picture, is scripts/test-all's."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT

ROOT = PACKAGE_ROOT.parent

for module in ("sphinx", "myst_parser", "numpydoc", "furo"):
    pytest.importorskip(module)


def _build(tmp_path, required: bool) -> subprocess.CompletedProcess:
    environment = dict(os.environ,
                       PYTHONPATH=os.fspath(PACKAGE_ROOT),
                       VANNOREL_PROGRAM=os.fspath(tmp_path / "no-such-program"),
                       VANNOREL_EXTENSION=os.fspath(tmp_path / "no-such-extension.so"),
                       VANNOREL_DOCS_FIGURES=os.fspath(tmp_path / "figures"),
                       VANNOREL_DOCS_FIGURES_REQUIRED="1" if required else "0")
    return subprocess.run(
        [sys.executable, "-m", "sphinx", "-q", "-W", "--keep-going", "-b", "html",
         "-d", os.fspath(tmp_path / "doctrees"), os.fspath(ROOT / "docs"),
         os.fspath(tmp_path / "html")],
        env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=300)


def test_builds_without_the_pictures_and_says_why(tmp_path):
    result = _build(tmp_path, required=False)
    assert result.returncode == 0, result.stderr
    page = (tmp_path / "html" / "guide" / "commands.html").read_text(encoding="utf-8")
    assert "The picture scene.png is drawn when the documentation is built" in page
    assert "no-such-extension.so" in page
    assert not (tmp_path / "html" / "_images" / "scene.png").exists()
    # The reference still holds every public name's docstring.
    reference = (tmp_path / "html" / "reference" / "api.html").read_text(encoding="utf-8")
    assert 'id="vannorel.analyze"' in reference and 'id="vannorel.BandCues"' in reference


def test_a_required_picture_that_is_missing_fails_the_build(tmp_path):
    result = _build(tmp_path, required=True)
    assert result.returncode != 0
    assert "picture scene.png not drawn: `python3 -m vannorel demo demo` failed" in result.stderr
