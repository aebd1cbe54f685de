"""Outputs that belong to someone: a file this user may not write is
refused as the program refuses it, a file root replaces for another user
stays that user's, and hidden files of runs that were killed are cleaned
up by the next run. The program itself, run on the same files, is the
reference for what is refused and what is kept."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
import soundfile

from conftest import delayed, noise
from process_support import cli_command, cli_environment

NOBODY = 65534
OUTPUTS = [["-o", "m.npz"], ["-o", "m.h5"], ["--cue-file", "m.cue", "-o", "fresh.npz"]]

root_only = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                               reason="needs root: the files are given to another user")


@pytest.fixture
def shared(program):
    """A folder every user reaches, with a recording and the raw samples
    the program reads; removed afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="vannorel-protect-"))
    folder.chmod(0o755)
    left = noise(2000)
    right = delayed(left, 1)
    soundfile.write(folder / "r.wav", np.stack([left, right], axis=1), 8000, subtype="FLOAT")
    np.concatenate([left, right]).astype(np.float32).tofile(folder / "r.f32")
    for name in ("r.wav", "r.f32"):
        (folder / name).chmod(0o644)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def _run(command, cwd, program, user=None):
    environment = cli_environment(program, MPLCONFIGDIR=tempfile.gettempdir())
    return subprocess.run(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300, user=user,
                          group=user, extra_groups=[] if user is not None else None)


def _program_writes(program, samples: Path, folder: Path, output: str, user=None) -> str:
    """What the program prints when it writes the cues of ``samples`` to
    ``output`` in ``folder``."""
    done = _run([os.fspath(program), "8000", "10", "2", "0.1", "0.1", "0.1",
                 os.fspath(samples), output], folder, program, user)
    return (done.stdout + done.stderr).strip()


def _protected(folder: Path, kind: str) -> str:
    """Make the protected file m (the name every output below is given) in
    ``folder``; returns the folder's name."""
    place = folder / {"own read-only": "open", "root's in an open folder": "open",
                      "root's in a sticky folder": "sticky"}[kind]
    place.mkdir()
    place.chmod(0o1777 if kind == "root's in a sticky folder" else 0o777)
    return place.name


@root_only
@pytest.mark.parametrize("output", OUTPUTS, ids=lambda o: o[1])
@pytest.mark.parametrize("kind, message", [
    ("own read-only", "cannot write: Permission denied (the file is protected"),
    ("root's in an open folder", "cannot write: Permission denied (the file is protected"),
    ("root's in a sticky folder", "cannot write: it belongs to another user and its folder "
                                  "lets only a file's owner replace it (sticky)"),
])
def test_a_file_this_user_may_not_replace_is_refused(shared, program, kind, message, output):
    place = shared / _protected(shared, kind)
    target = place / output[1]
    target.write_bytes(b"earlier")
    if kind == "own read-only":
        os.chown(target, NOBODY, NOBODY)
    target.chmod({"own read-only": 0o444, "root's in an open folder": 0o644}.get(kind, 0o666))
    if "sticky" not in kind:  # (the program writes that one in place instead)
        assert _program_writes(program, shared / "r.f32", place, target.name, NOBODY) == \
            "Could not open file for saving results!"
    done = _run(cli_command("analyze", "../r.wav", *output), place, program, NOBODY)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith(f"vannorel: error: {target.name}: {message}"), line
    assert target.read_bytes() == b"earlier" and target.stat().st_uid == \
        (NOBODY if kind == "own read-only" else 0)
    assert sorted(os.listdir(place)) == [target.name]


@root_only
@pytest.mark.parametrize("output", OUTPUTS, ids=lambda o: o[1])
@pytest.mark.parametrize("owner, mode, kept_mode", [
    (NOBODY, 0o600, 0o600),   # another user's private file stays theirs
    (0, 0o6755, 0o755),       # set-user-ID and set-group-ID are dropped
])
def test_a_file_root_replaces_keeps_owner_group_and_permissions_as_the_program_keeps_them(
        shared, program, output, owner, mode, kept_mode):
    for name in ("by_program", "by_companion"):
        path = shared / name
        path.write_bytes(b"earlier")
        os.chown(path, owner, owner)
        path.chmod(mode)
    assert _program_writes(program, shared / "r.f32", shared, "by_program") == ""
    (shared / output[1]).write_bytes(b"earlier")
    os.chown(shared / output[1], owner, owner)
    (shared / output[1]).chmod(mode)
    done = _run(cli_command("analyze", "r.wav", *output), shared, program)
    assert done.returncode == 0, done.stderr
    by_program, replaced = (shared / "by_program").stat(), (shared / output[1]).stat()
    assert (replaced.st_uid, replaced.st_gid) == (by_program.st_uid, by_program.st_gid) == \
        (owner, owner)
    assert replaced.st_mode & 0o7777 == by_program.st_mode & 0o7777 == kept_mode
    assert (shared / output[1]).read_bytes() != b"earlier"
    if owner == NOBODY:  # the user can still read what root wrote for them
        assert _run(["sh", "-c", f"head -c 1 {output[1]} > /dev/null"], shared, program,
                    NOBODY).returncode == 0


def _ended_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


def test_hidden_files_of_ended_runs_on_this_host_are_removed_by_the_next_run(run_cli,
                                                                              tmp_path):
    from vannorel.files._hidden_files import _host

    left = noise(2000)
    soundfile.write(tmp_path / "r.wav", np.stack([left, left], axis=1), 8000, subtype="FLOAT")
    alive = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
    try:
        names = {
            "ended": f".m.h5.{_host()}.{_ended_pid()}.0.part",
            "alive": f".m.h5.{_host()}.{alive.pid}.3.part",
            "other host": f".m.h5.{_host()}x.{_ended_pid()}.0.part",
            "other file": f".n.h5.{_host()}.{_ended_pid()}.0.part",
        }
        for name in names.values():
            (tmp_path / name).write_bytes(b"left by a run")
        done = run_cli("analyze", "r.wav", "-o", "m.h5", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        left_over = {kind for kind, name in names.items() if (tmp_path / name).exists()}
        assert left_over == {"alive", "other host", "other file"}
    finally:
        alive.kill()
        alive.wait()
    assert socket.gethostname()  # the host part is this machine's name
