"""Shared fixtures: the vannorel program, noise signals, a way to run
the package's command line."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vannorel import ExtensionNotFoundError, ProgramNotFoundError, find_program, load_extension

PACKAGE_ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def program() -> Path:
    """The built program. Tests that need it skip when there is none,
    unless VANNOREL_PROGRAM names one: then a missing program fails."""
    try:
        return find_program()
    except ProgramNotFoundError as error:
        if os.environ.get("VANNOREL_PROGRAM"):
            raise
        pytest.skip(f"no vannorel program: {error}")


@pytest.fixture(scope="session")
def core():
    """The extension vannorel._core. Tests that need it skip when there
    is none, unless VANNOREL_EXTENSION names one: then it must load."""
    try:
        return load_extension()
    except ExtensionNotFoundError as error:
        if os.environ.get("VANNOREL_EXTENSION"):
            raise
        pytest.skip(f"no extension: {error}")


def noise(n: int, seed: int = 1) -> np.ndarray:
    """Reproducible float32 noise, well inside -1..1."""
    return (0.25 * np.random.default_rng(seed).standard_normal(n)).astype(np.float32)


def delayed(signal: np.ndarray, samples: int) -> np.ndarray:
    """``signal`` delayed by ``samples`` (zeros shifted in)."""
    return np.concatenate([np.zeros(samples, signal.dtype), signal[: signal.size - samples]])


@pytest.fixture
def run_cli(program):
    """Run ``python -m vannorel ARGS`` as a user would, with this
    package and the program under test."""

    def run(*arguments: str, cwd=None) -> subprocess.CompletedProcess:
        environment = dict(os.environ, PYTHONPATH=os.fspath(PACKAGE_ROOT),
                           VANNOREL_PROGRAM=os.fspath(program))
        return subprocess.run(
            [sys.executable, "-m", "vannorel", *map(str, arguments)],
            env=environment, cwd=cwd, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=120,
        )

    return run
