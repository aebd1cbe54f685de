"""Helpers for the tests that treat the command line as a hostile machine
would: a stand-in program that waits, processes to signal, and small
disks and device nodes in a mount namespace of their own."""

from __future__ import annotations

import functools
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, List, Optional, Tuple

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent


def cli_environment(program: Path, **extra: str) -> dict:
    """The environment in which ``python -m vannorel`` runs the program
    under test."""
    return dict(os.environ, PYTHONPATH=os.fspath(PACKAGE_ROOT),
                VANNOREL_PROGRAM=os.fspath(program), OPENBLAS_NUM_THREADS="1", **extra)


def cli_command(*arguments: object) -> List[str]:
    return [sys.executable, "-m", "vannorel", *map(os.fspath, arguments)]


def waiting_program(folder: Path, real: Path, wait: bool = True) -> Path:
    """A stand-in for the program: each run leaves ``run.PID`` in
    ``folder``, waits until ``folder/go`` exists (unless not ``wait``),
    then becomes the real program with the same arguments (and pid)."""
    stub = folder / "waiting-program"
    waiting = f"while [ ! -e '{folder}/go' ]; do sleep 0.02; done\n" if wait else ""
    stub.write_text(
        "#!/bin/sh\n"
        f": > '{folder}/run.'$$\n"
        f"{waiting}"
        f"exec '{real}' \"$@\"\n")
    stub.chmod(0o755)
    return stub


def wait_for(condition: Callable[[], object], timeout: float = 30, what: str = "") -> object:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what or condition}")


def started_runs(folder: Path) -> List[int]:
    """The process ids of the stand-in program's runs so far."""
    return sorted(int(p.name.split(".")[1]) for p in folder.glob("run.*"))


def alive(pid: int) -> bool:
    """Whether process ``pid`` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as status:
            return status.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def parent_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat", "rb") as status:
        return int(status.read().rsplit(b")", 1)[1].split()[1])


def children_of(pid: int) -> List[int]:
    found: List[int] = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "children").read_text().split()
        found.extend(map(int, text))
    return found


#: How to enter a mount namespace of one's own: as root, or else as the
#: root of a new user namespace (where unprivileged mounts are allowed).
_UNSHARE_VARIANTS = (["unshare", "-m", "--propagation", "private"],
                     ["unshare", "-r", "-m", "--propagation", "private"])


@functools.lru_cache(maxsize=None)
def _private_mounts() -> Tuple[Optional[List[str]], str]:
    if not sys.platform.startswith("linux"):
        return None, "mount namespaces are Linux's"
    reasons = []
    for command in _UNSHARE_VARIANTS:
        try:
            done = subprocess.run(
                [*command, "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            return None, f"unshare cannot run: {error}"
        if done.returncode == 0:
            return command, ""
        reasons.append((done.stdout + done.stderr).strip())
    return None, "no private mount namespace here: " + "; ".join(reasons)


def in_private_mounts(script: str, env: dict, timeout: float = 120) -> subprocess.CompletedProcess:
    """Run the shell ``script`` in a mount namespace of its own, so that
    the small disks and device nodes it mounts vanish with it (the test
    is skipped where that is not permitted). ``mount_small_disk DIR
    BYTES`` and ``fill_up DIR`` are defined for it."""
    command, reason = _private_mounts()
    if command is None:
        pytest.skip(reason)
    prelude = (
        "set -eu\n"
        "mount_small_disk() { mkdir -p \"$1\"; mount -t tmpfs -o size=\"$2\" tmpfs \"$1\"; }\n"
        "fill_up() { cat /dev/zero > \"$1/filler\" 2>/dev/null || true; }\n"
    )
    return subprocess.run(
        [*command, "sh", "-c", prelude + script],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
