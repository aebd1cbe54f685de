"""Writes that fail part way (a file-size limit, a full disk) end in one
line and status 1: no crash, no warnings after the message, the earlier
file whole and no hidden file left. Scheduler addresses that name no
scheduler are refused at once, in one line."""

from __future__ import annotations

import os
import resource
import subprocess
import sys

import numpy as np
import pytest
import soundfile

from conftest import delayed, noise
from process_support import cli_command, cli_environment, in_private_mounts

FS = 16000


@pytest.fixture
def scene(tmp_path):
    left = noise(4 * FS)  # 4 s: about 1 MB of cues
    soundfile.write(tmp_path / "r.wav", np.stack([left, delayed(left, 3)], axis=1), FS,
                    subtype="FLOAT")
    return tmp_path


def _limited(limit: int):
    def apply() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("outputs, failing", [
    (["-o", "c.h5"], "c.h5"),
    (["-o", "c.npz"], "c.npz"),
    (["-o", "c.npz", "--cue-file", "c.cue"], "c.cue"),
])
def test_a_file_size_limit_is_one_line_and_leaves_the_earlier_file(program, scene, outputs,
                                                                     failing):
    for name in outputs[1::2]:
        (scene / name).write_bytes(b"earlier")
    done = subprocess.run(cli_command("analyze", "r.wav", *outputs), cwd=scene,
                          env=cli_environment(program), capture_output=True, text=True,
                          timeout=300, preexec_fn=_limited(200_000))
    assert done.returncode == 1, done.stderr
    assert done.stderr == f"vannorel: error: {failing}: cannot write: File too large\n"
    for name in outputs[1::2]:
        assert (scene / name).read_bytes() == b"earlier"
    assert sorted(os.listdir(scene)) == sorted(["r.wav", *outputs[1::2]])


@pytest.mark.parametrize("command, output", [
    ("analyze {r} -o {d}/out.h5", "out.h5"),
    ("bands {r} -o {d}/out.npz --hop-ms 0 --high-hz 2000", "out.npz"),
])
def test_a_full_disk_under_an_archive_is_one_line(program, scene, command, output):
    disk = scene / "disk"
    script = f"""
mount_small_disk {disk} 256k
printf earlier > {disk}/{output}
"$PY" -m vannorel {command.format(r=scene / 'r.wav', d=disk)} || echo "status $?"
cat {disk}/{output}; echo
ls -A {disk}
"""
    done = in_private_mounts(script, cli_environment(program, PY=sys.executable))
    stdout, stderr = done.stdout.decode(), done.stderr.decode()
    assert stdout.splitlines()[0] == "status 1", (stdout, stderr)
    assert stderr == (f"vannorel: error: {disk}/{output}: cannot write: No space left on "
                      f"device (the disk holding {disk} is full)\n")
    assert stdout.splitlines()[1:] == ["earlier", output]


@pytest.mark.parametrize("address", ["garbage", "", "tcp://", "inproc://x", "tcp://host:x",
                                     "tcp://127.0.0.1:9"])
def test_a_dask_address_that_names_no_scheduler_is_refused_at_once(run_cli, scene, address):
    done = run_cli("batch", "r.wav", "-o", "s.csv", "--dask", address, cwd=scene)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert (f"--dask {address!r}: not the address of a Dask scheduler" in line
            or f"cannot reach the Dask scheduler at {address}: Connection refused" in line), line
    assert not (scene / "s.csv").exists()
