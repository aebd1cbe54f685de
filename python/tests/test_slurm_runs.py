"""Slurm run folders as users and machines treat them, without a cluster:
a stand-in sbatch that runs the array's tasks at once (or fails), run
folders that were copied, crafted or belong to another user. A run is
collected into exactly one row per file, or refused in one line."""

from __future__ import annotations

import csv
import io
import json
import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

from conftest import delayed, noise
from process_support import cli_command

FAKE_SBATCH = """#!{python}
# Runs every task of the array at once, one after the other, and prints a job id.
import os, subprocess, sys
args = sys.argv[1:]
with open(os.path.join(os.path.dirname(sys.argv[0]), "calls"), "a") as calls:
    calls.write(repr(args) + "\\n")
options = [a for a in args if a.startswith("-")]
script = args[len(options):]
array = next(a for a in options if a.startswith("--array=")).split("=", 1)[1]
output = next(a for a in options if a.startswith("--output=")).split("=", 1)[1]
for task in array.split(","):
    with open(output.replace("%a", task), "w") as log:
        subprocess.run(["sh", *script], env=dict(os.environ, SLURM_ARRAY_TASK_ID=task),
                       stdout=log, stderr=log)
print("4242")
"""

FAILING_SBATCH = """#!/bin/sh
echo "sbatch: error: Batch job submission failed: Invalid account or partition" >&2
exit 1
"""


@pytest.fixture
def cluster(tmp_path, program):
    """recs/ with three recordings, and a way to run the command line
    with a stand-in sbatch (working or failing) on PATH."""
    recs = tmp_path / "recs"
    recs.mkdir()
    for n in range(3):
        left = noise(2000, seed=n)
        soundfile.write(recs / f"{'abc'[n]}.wav", np.stack([left, delayed(left, n)], axis=1),
                        8000, subtype="FLOAT")
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()

    def run(*arguments, sbatch="working", user=None):
        stub = bin_folder / "sbatch"
        stub.write_text(FAKE_SBATCH.format(python=sys.executable) if sbatch == "working"
                        else FAILING_SBATCH)
        stub.chmod(0o755)
        environment = dict(os.environ, PATH=f"{bin_folder}:{os.environ['PATH']}",
                           PYTHONPATH=os.fspath(Path(__file__).resolve().parent.parent),
                           VANNOREL_PROGRAM=os.fspath(program))
        import subprocess

        return subprocess.run(cli_command(*arguments), cwd=tmp_path, env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300, user=user)

    run.folder = tmp_path
    run.calls = bin_folder / "calls"
    return run


def rows_of(path: Path):
    return list(csv.DictReader(io.StringIO(path.read_text())))


def test_a_failed_sbatch_leaves_no_run_and_a_retry_proceeds(cluster):
    done = cluster("batch", "recs", "-o", "s.csv", "--files-per-task", "2", "--slurm",
                   sbatch="failing")
    assert done.returncode == 1
    assert done.stderr == ("vannorel: error: sbatch failed: sbatch: error: Batch job "
                           "submission failed: Invalid account or partition\n")
    assert sorted(os.listdir(cluster.folder)) == ["bin", "recs"]
    done = cluster("batch", "recs", "-o", "s.csv", "--files-per-task", "2", "--slurm",
                   "--wait")
    assert done.returncode == 0, done.stderr
    assert "submitted job 4242: 2 tasks over 3 files" in done.stdout
    assert [row["file"] for row in rows_of(cluster.folder / "s.csv")] == [
        "recs/a.wav", "recs/b.wav", "recs/c.wav"]


def test_a_copied_run_folder_works_where_it_is(cluster):
    assert cluster("batch", "recs", "-o", "s.csv", "--slurm").returncode == 0
    original = cluster.folder / "s.slurm"
    copy = cluster.folder / "copy"
    shutil.copytree(original, copy)
    for part in ("rows", "logs"):
        for path in (copy / part).iterdir():
            path.unlink()
    before = {path: path.stat().st_mtime_ns for path in original.rglob("*")}
    done = cluster("batch", "--collect", "copy", "-o", "c.csv", "--resubmit", "--wait")
    assert done.returncode == 0, done.stderr
    assert "resubmitted 3 tasks" in done.stdout
    assert sorted(os.listdir(copy / "rows")) == ["task-0.json", "task-1.json", "task-2.json"]
    assert {path: path.stat().st_mtime_ns for path in original.rglob("*")} == before
    assert [row["status"] for row in rows_of(cluster.folder / "c.csv")] == ["ok"] * 3


def _run_folder(cluster, *, done_tasks=(0, 1, 2)) -> Path:
    """A run of recs/ with one file per task (sbatch never ran it), and the
    rows of ``done_tasks`` as their tasks would have left them."""
    from vannorel.batch.on_slurm import prepare_run

    folder = cluster.folder / "run"
    files = [f"recs/{name}.wav" for name in "abc"]
    prepare_run(folder, [Path(name) for name in files], {}, 1)
    for task in done_tasks:
        (folder / "rows" / f"task-{task}.json").write_text(json.dumps(
            [{"file": files[task], "status": "ok", "error": ""}]))
    return folder


def _edit_run(folder: Path, change) -> None:
    path = folder / "run.json"
    run = json.loads(path.read_text())
    path.write_text(json.dumps(change(run)))


BROKEN_RUNS = {
    "files_per_task 0": (lambda r: dict(r, files_per_task=0),
                         "files_per_task must be a whole number from 1 on, not 0"),
    "files_per_task -1": (lambda r: dict(r, files_per_task=-1),
                          "files_per_task must be a whole number from 1 on, not -1"),
    "no files": (lambda r: {k: v for k, v in r.items() if k != "files"},
                 "files must be a list of one or more file names"),
    "files a string": (lambda r: dict(r, files="recs/a.wav"),
                       "files must be a list of one or more file names"),
    "a list": (lambda r: [r], "it holds a list, not an object"),
    "nested": (lambda r: None, "its values are nested too deeply"),
}


@pytest.mark.parametrize("case", sorted(BROKEN_RUNS))
def test_a_crafted_run_json_is_refused_in_one_line(cluster, case):
    change, message = BROKEN_RUNS[case]
    folder = _run_folder(cluster)
    if case == "nested":
        (folder / "run.json").write_text("[" * 100000 + "]" * 100000)
    else:
        _edit_run(folder, change)
    done = cluster("batch", "--collect", "run", "-o", "s.csv")
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith("vannorel: error: run/run.json: ") and message in line, line
    assert not (cluster.folder / "s.csv").exists()


def _link_rows(folder: Path) -> None:
    (folder / "rows" / "task-1.json").unlink()
    (folder / "rows" / "task-1.json").symlink_to("task-0.json")


BROKEN_ROWS = {
    "empty rows": (lambda f: (f / "rows" / "task-1.json").write_text("[]"),
                   "has 0 rows of recs/b.wav, not 1"),
    "rows of another file": (
        lambda f: (f / "rows" / "task-1.json").write_text(
            json.dumps([{"file": "recs/a.wav", "status": "ok", "error": ""}])),
        "has rows of recs/a.wav, which is not one of its files"),
    "a linked rows file": (_link_rows, "is not a regular file"),
    "rows that are not objects": (lambda f: (f / "rows" / "task-1.json").write_text("[1, 2]"),
                                  "is not a list of rows"),
    "a row twice": (
        lambda f: (f / "rows" / "task-1.json").write_text(
            json.dumps([{"file": "recs/b.wav", "status": "ok", "error": ""}] * 2)),
        "has 2 rows of recs/b.wav, not 1"),
    "nested rows": (lambda f: (f / "rows" / "task-1.json").write_text("[" * 100000),
                    "nested too deeply"),
}


@pytest.mark.parametrize("case", sorted(BROKEN_ROWS))
def test_rows_that_do_not_fit_their_task_make_it_a_failed_task(cluster, case):
    spoil, message = BROKEN_ROWS[case]
    folder = _run_folder(cluster)
    spoil(folder)
    done = cluster("batch", "--collect", "run", "-o", "s.csv")
    assert done.returncode == 1
    assert "vannorel: Slurm tasks that failed: 1\n" in done.stderr
    rows = rows_of(cluster.folder / "s.csv")
    assert [row["file"] for row in rows] == ["recs/a.wav", "recs/b.wav", "recs/c.wav"]
    assert [row["status"] for row in rows] == ["ok", "error", "ok"]
    assert "Slurm task 1 left rows that do not fit its files" in rows[1]["error"]
    assert message in rows[1]["error"]


@pytest.mark.parametrize("spoil, message", [
    ("chown job.sh", "job.sh: belongs to nobody, not to you (root)"),
    ("chown folder", "run: belongs to nobody, not to you (root)"),
    ("world-writable run.json", "run.json: every user may change it"),
])
def test_a_resubmission_of_a_run_folder_that_is_not_the_callers_is_refused(
        cluster, spoil, message):
    if os.geteuid() != 0:
        pytest.skip("needs root: the run folder is given to another user")
    folder = _run_folder(cluster, done_tasks=(0,))
    nobody = 65534
    if spoil == "chown job.sh":
        os.chown(folder / "job.sh", nobody, nobody)
    elif spoil == "chown folder":
        os.chown(folder, nobody, nobody)
    else:
        (folder / "run.json").chmod(0o666)
    done = cluster("batch", "--collect", "run", "-o", "s.csv", "--resubmit")
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert message in line and "nothing was submitted" in line, line
    assert not cluster.calls.exists(), "sbatch ran"
    assert not (cluster.folder / "s.csv").exists()


def _snapshot(folder: Path):
    """Every entry of the recordings and the run, with its bytes."""
    return {path: (path.is_symlink(), path.read_bytes() if path.is_file() else None)
            for part in ("recs", "run") for path in sorted((folder / part).rglob("*"))}


@pytest.mark.parametrize("output, message", [
    ("recs/a.wav", "recs/a.wav: a recording of the run and -o are the same file"),
    ("run/run.json", "run/run.json: lies in the run folder run, whose files the run needs"),
    ("run/rows/task-0.json", "run/rows/task-0.json: lies in the run folder run"),
    ("run/job.sh", "run/job.sh: lies in the run folder run"),
    ("run/summary.csv", "run/summary.csv: lies in the run folder run"),
    ("run/../run/job.sh", "lies in the run folder run"),
])
def test_collect_refuses_to_write_over_the_runs_own_files(cluster, output, message):
    folder = _run_folder(cluster, done_tasks=(0, 1))
    (folder / "logs" / "task-2.out").write_text("it failed")
    before = _snapshot(cluster.folder)
    done = cluster("batch", "--collect", "run", "-o", output)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith("vannorel: error: ") and message in line, line
    assert line.endswith("(nothing was done)")
    assert _snapshot(cluster.folder) == before
    again = cluster("batch", "--collect", "run", "-o", "s.csv")
    assert "Slurm tasks that failed: 2" in again.stderr  # the run is whole
    assert len(rows_of(cluster.folder / "s.csv")) == 3


def test_a_submission_refuses_a_summary_inside_its_run_folder(cluster):
    done = cluster("batch", "recs", "-o", "run/s.csv", "--run-folder", "run", "--slurm")
    assert done.returncode == 1
    assert "run/s.csv: lies in the run folder run" in done.stderr
    assert not cluster.calls.exists() and not (cluster.folder / "run").exists()
