"""Batches on real cluster engines started here: a Dask scheduler with
two workers, one of them killed mid-batch, and a single-node Slurm
cluster running a job array. Each CSV must equal, byte for byte, that
of a local batch of the same folder."""

from __future__ import annotations

import os
import re
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

from cluster_engines import DaskCluster, SlurmCluster, package_environment, python_command
from conftest import delayed, noise
from vannorel.batch import run_batch

pytestmark = pytest.mark.cluster


def make_folder(folder: Path, count: int) -> Path:
    """``count`` short stereo recordings with different delays, and one
    corrupt file among them."""
    folder.mkdir()
    for n in range(count):
        left = noise(4000, seed=n)
        right = 0.5 * delayed(left, n % 9)
        soundfile.write(folder / f"take{n:03d}.wav", np.stack([left, right], axis=1), 16000,
                        subtype="FLOAT")
    (folder / "take050-corrupt.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" * 8)
    return folder


@pytest.fixture(scope="module")
def recordings(tmp_path_factory) -> Path:
    return make_folder(tmp_path_factory.mktemp("cluster") / "recordings", 200)


@pytest.fixture(scope="module")
def local_csv(recordings, tmp_path_factory, program) -> bytes:
    output = tmp_path_factory.mktemp("local") / "local.csv"
    run_batch([recordings], output, jobs=4, progress=False, program=program)
    return output.read_bytes()


def read_progress(stream, until: int, timeout_s: float) -> int:
    """The batch's count of finished files, read from its progress on
    standard error, once it has reached ``until``."""
    seen = b""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.5)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            counts = re.findall(rb"(\d+)/\d+ files", seen)
            if counts and int(counts[-1]) >= until:
                return int(counts[-1])
    pytest.fail(f"the batch did not reach {until} files: {seen[-300:]!r}")


def test_dask_batch_with_a_worker_killed_equals_the_local_batch(
        recordings, local_csv, tmp_path, program):
    environment = package_environment(program)
    cluster = DaskCluster(tmp_path, workers=2, environment=environment)
    try:
        output = tmp_path / "summary.csv"
        batch = subprocess.Popen(
            [*python_command(), "batch", os.fspath(recordings), "-o", os.fspath(output),
             "--dask", cluster.address, "--progress"],
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        finished = read_progress(batch.stderr, 20, 120)
        cluster.kill_worker(0)
        assert finished < 150  # the killed worker still held files
        stdout, stderr = batch.communicate(timeout=300)
        assert batch.returncode == 1, stderr  # the corrupt file's row
        assert b"201 files, 1 failed" in stdout
        assert output.read_bytes() == local_csv
    finally:
        cluster.close()


def test_run_batch_with_a_client_equals_the_local_batch(recordings, local_csv, tmp_path,
                                                        program):
    cluster = DaskCluster(tmp_path, workers=2, environment=package_environment(program))
    try:
        output = tmp_path / "summary.csv"
        rows = run_batch([recordings], output, client=cluster.client, progress=False,
                         program=program)
        assert len(rows) == 201
        assert output.read_bytes() == local_csv
    finally:
        cluster.close()


def test_dask_scheduler_that_cannot_be_reached(recordings, tmp_path, run_cli):
    done = run_cli("batch", recordings, "-o", tmp_path / "s.csv", "--dask",
                   "tcp://127.0.0.1:9")
    assert done.returncode == 1
    assert "cannot reach the Dask scheduler at tcp://127.0.0.1:9" in done.stderr
    assert not (tmp_path / "s.csv").exists()


@pytest.fixture(scope="module")
def slurm():
    # munged runs as the munge user, who must reach its socket's folder.
    folder = Path(tempfile.mkdtemp(prefix="vannorel-slurm-"))
    try:
        os.chmod(folder, 0o755)
        cluster = SlurmCluster(folder)
        try:
            yield cluster
        finally:
            cluster.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_slurm(slurm, program, *arguments) -> subprocess.CompletedProcess:
    environment = dict(package_environment(program), SLURM_CONF=slurm.environment["SLURM_CONF"])
    return subprocess.run([*python_command(), *map(os.fspath, arguments)], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=600)


def test_slurm_job_array_equals_the_local_batch(slurm, recordings, local_csv, tmp_path,
                                                program):
    output = tmp_path / "summary.csv"
    done = run_slurm(slurm, program, "batch", recordings, "-o", output,
                     "--files-per-task", "10", "--slurm", "--wait")
    assert done.returncode == 1, done.stderr  # the corrupt file's row
    assert "21 tasks over 201 files" in done.stdout
    assert output.read_bytes() == local_csv
    run_folder = tmp_path / "summary.slurm"
    assert sorted(p.name for p in (run_folder / "rows").iterdir())[:2] == [
        "task-0.json", "task-1.json"]

    # A task whose rows are lost is named, its files become error rows, and
    # a resubmission of just that task brings the whole CSV back.
    (run_folder / "rows" / "task-3.json").unlink()
    (run_folder / "logs" / "task-3.out").unlink()
    partial = tmp_path / "partial.csv"
    done = run_slurm(slurm, program, "batch", "--collect", run_folder, "-o", partial)
    assert done.returncode == 1
    assert "Slurm tasks that never ran: 3" in done.stderr
    assert partial.read_bytes().count(b"Slurm task 3 has not run") == 10
    again = tmp_path / "again.csv"
    done = run_slurm(slurm, program, "batch", "--collect", run_folder, "-o", again,
                     "--resubmit", "--wait")
    assert "resubmitted 1 tasks" in done.stdout, done.stderr
    assert again.read_bytes() == local_csv


def test_slurm_run_folder_is_never_reused(slurm, recordings, tmp_path, program):
    run_folder = tmp_path / "run"
    arguments = ("batch", recordings, "-o", tmp_path / "s.csv", "--run-folder", run_folder,
                 "--files-per-task", "200", "--slurm", "--wait")
    assert run_slurm(slurm, program, *arguments).returncode == 1  # the corrupt file
    done = run_slurm(slurm, program, *arguments)
    assert done.returncode == 1
    assert f"{run_folder}: already holds a run" in done.stderr


def test_band_batches_on_dask_and_slurm_equal_the_local_one(slurm, tmp_path, program):
    folder = make_folder(tmp_path / "few", 5)
    environment = dict(package_environment(program), SLURM_CONF=slurm.environment["SLURM_CONF"])
    local = tmp_path / "local.csv"
    batch = [*python_command(), "batch", "--bands", "--jobs", "2", os.fspath(folder), "-o"]
    done = subprocess.run([*batch, local], env=environment, capture_output=True, text=True)
    assert done.returncode == 1 and "1 failed" in done.stdout, done.stderr
    dask = DaskCluster(tmp_path, workers=2, environment=environment)
    try:
        on_dask = tmp_path / "dask.csv"
        done = subprocess.run([*batch, on_dask, "--dask", dask.address], env=environment,
                              capture_output=True, text=True)
        assert done.returncode == 1, done.stderr
    finally:
        dask.close()
    on_slurm = tmp_path / "slurm.csv"
    done = subprocess.run([*batch, on_slurm, "--files-per-task", "2", "--slurm", "--wait"],
                          env=environment, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    assert on_dask.read_bytes() == local.read_bytes() == on_slurm.read_bytes()
    assert local.read_text().count("\n") > 5 * 20  # a row per file and band
