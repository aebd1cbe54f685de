"""Signals sent to real runs of the command line, and batch workers that
die: no temporary file or process outlives a run, and one dead worker
fails only its own file."""

from __future__ import annotations

import csv
import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest
import soundfile

from vannorel.batch import workers

from conftest import noise
from process_support import (alive, children_of, cli_command, cli_environment,
                             parent_of, started_runs, wait_for, waiting_program)

FS = 8000


@pytest.fixture
def scene(tmp_path):
    """Four short recordings in tmp_path/in, a stand-in program in
    tmp_path/stub and an empty temporary folder tmp_path/tmp."""
    folder = tmp_path / "in"
    folder.mkdir()
    for index in range(4):
        left = noise(2000, seed=index + 1)
        soundfile.write(folder / f"r{index}.wav", np.stack([left, left], axis=1), FS,
                        subtype="FLOAT")
    (tmp_path / "stub").mkdir()
    (tmp_path / "tmp").mkdir()
    return tmp_path


def with_ending_signals_at_default():
    # As from a terminal: a suite started under nohup (SIGHUP ignored) or in
    # a shell's background (SIGINT ignored) would pass those on, and the
    # command rightly keeps a signal ignored that it was started ignoring.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def start(program, scene, *arguments):
    stub = waiting_program(scene / "stub", program)
    return subprocess.Popen(
        cli_command(*arguments, "--program", stub),
        env=cli_environment(program, TMPDIR=os.fspath(scene / "tmp")),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, preexec_fn=with_ending_signals_at_default)


def assert_nothing_outlives(scene, pids):
    for pid in pids:
        wait_for(lambda: not alive(pid), 10, f"process {pid} to end")
    assert list((scene / "tmp").iterdir()) == []
    leftovers = [p.name for p in scene.rglob("*") if p.name.endswith(".part")]
    assert leftovers == []


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_ends_analyze_with_its_program_and_temporary_files(program, scene, signum):
    run = start(program, scene, "analyze", scene / "in" / "r0.wav", "-o", scene / "c.npz",
                "--plot", scene / "c.png")
    [stub] = wait_for(lambda: started_runs(scene / "stub"), what="the program to start")
    assert list((scene / "tmp").iterdir())  # its samples wait there
    run.send_signal(signum)
    stdout, stderr = run.communicate(timeout=30)
    assert run.returncode == 128 + signum
    assert stderr == f"vannorel: interrupted by {signal.Signals(signum).name}; " \
                     f"no file was left half written\n"
    assert stdout == ""
    assert_nothing_outlives(scene, [stub])
    assert not (scene / "c.npz").exists() and not (scene / "c.png").exists()


def test_a_signal_ends_the_program_itself_mid_run(program, scene):
    # two minutes at 48 kHz over +-10 ms of lags: seconds of work
    left = noise(2 * 60 * 48000)
    soundfile.write(scene / "long.wav", np.stack([left, left], axis=1), 48000,
                    subtype="PCM_16")
    stub = waiting_program(scene / "stub", program, wait=False)
    run = subprocess.Popen(
        cli_command("analyze", scene / "long.wav", "--max-itd-ms", "10", "--program", stub),
        env=cli_environment(program, TMPDIR=os.fspath(scene / "tmp")),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=with_ending_signals_at_default)
    [pid] = wait_for(lambda: started_runs(scene / "stub"), what="the program to start")
    wait_for(lambda: os.path.realpath(f"/proc/{pid}/exe") == os.fspath(program.resolve()),
             what="the program itself to run")
    run.send_signal(signal.SIGTERM)
    stdout, stderr = run.communicate(timeout=30)
    assert run.returncode == 143, stderr
    assert_nothing_outlives(scene, [pid])
    assert not (scene / "long.npz").exists()


def test_a_signal_while_analyze_writes_leaves_no_hidden_file(program, scene):
    # the archive is whole beside its name when the cue file, a FIFO that
    # nobody reads, holds the run up
    os.mkfifo(scene / "pipe")
    run = start(program, scene, "analyze", scene / "in" / "r0.wav", "-o", scene / "c.npz",
                "--cue-file", scene / "pipe")
    (scene / "stub" / "go").touch()
    wait_for(lambda: list(scene.glob(".c.npz.*.part")), what="the hidden archive")
    run.send_signal(signal.SIGHUP)
    stdout, stderr = run.communicate(timeout=30)
    assert run.returncode == 128 + signal.SIGHUP, stderr
    assert stderr == "vannorel: interrupted by SIGHUP; no file was left half written\n"
    assert_nothing_outlives(scene, [])
    assert sorted(p.name for p in scene.iterdir()) == ["in", "pipe", "stub", "tmp"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_ends_batch_with_its_workers_and_their_programs(program, scene, signum):
    run = start(program, scene, "batch", scene / "in", "-o", scene / "s.csv", "--jobs", "2")
    stubs = wait_for(lambda: len(started_runs(scene / "stub")) == 2
                     and started_runs(scene / "stub"), what="two programs to start")
    worker_pids = children_of(run.pid)
    assert len(worker_pids) == 2 and all(parent_of(s) in worker_pids for s in stubs)
    run.send_signal(signum)
    stdout, stderr = run.communicate(timeout=30)
    assert run.returncode == 128 + signum
    assert stderr.splitlines() == [f"vannorel: interrupted by {signal.Signals(signum).name}; "
                                   f"no file was left half written"]
    assert_nothing_outlives(scene, worker_pids + stubs)
    assert not (scene / "s.csv").exists()


@pytest.mark.parametrize("command", ["batch", "analyze"])
def test_child_processes_die_with_a_run_that_is_killed(program, scene, command):
    if command == "batch":
        arguments, runs = ["batch", scene / "in", "-o", scene / "s.csv", "--jobs", "2"], 2
    else:
        arguments, runs = ["analyze", scene / "in" / "r0.wav"], 1
    run = start(program, scene, *arguments)
    stubs = wait_for(lambda: len(started_runs(scene / "stub")) == runs
                     and started_runs(scene / "stub"), what="the programs to start")
    children = children_of(run.pid)
    run.kill()
    run.communicate(timeout=30)
    for pid in children + stubs:
        wait_for(lambda: not alive(pid), 10, f"process {pid} to end")
    if command == "batch":  # its workers remove what they made
        wait_for(lambda: not list((scene / "tmp").iterdir()), 10, "an empty TMPDIR")


def test_a_killed_worker_fails_only_its_own_file(program, scene):
    run = start(program, scene, "batch", scene / "in", "-o", scene / "s.csv", "--jobs", "2")
    first = wait_for(lambda: started_runs(scene / "stub"), what="a program to start")[0]
    os.kill(parent_of(first), signal.SIGKILL)  # as the out-of-memory killer does
    wait_for(lambda: not alive(first), 10, "its program to end with it")
    (scene / "stub" / "go").touch()
    stdout, stderr = run.communicate(timeout=60)
    assert run.returncode == 1, stderr
    with open(scene / "s.csv", newline="") as table:
        rows = list(csv.DictReader(table))
    assert [row["file"].rsplit("/", 1)[1] for row in rows] == [f"r{i}.wav" for i in range(4)]
    failed = [row for row in rows if row["status"] != "ok"]
    assert len(failed) == 1
    assert failed[0]["error"] == "the analysis process was ended by SIGKILL (out of memory?)"
    assert all(row["frames"] == str(2000 - 16) for row in rows if row["status"] == "ok")
    assert "4 files, 1 failed" in stdout
    assert_nothing_outlives(scene, [])


def test_ctrl_c_in_a_terminal_group_gives_one_line(program, scene):
    """Ctrl-C reaches every process of the foreground group at once."""
    stub = waiting_program(scene / "stub", program)
    run = subprocess.Popen(
        cli_command("batch", scene / "in", "-o", scene / "s.csv", "--jobs", "2",
                    "--program", stub),
        env=cli_environment(program, TMPDIR=os.fspath(scene / "tmp")),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True, preexec_fn=with_ending_signals_at_default)
    stubs = wait_for(lambda: len(started_runs(scene / "stub")) == 2
                     and started_runs(scene / "stub"), what="two programs to start")
    worker_pids = children_of(run.pid)
    os.killpg(run.pid, signal.SIGINT)
    stdout, stderr = run.communicate(timeout=30)
    assert run.returncode == 130
    assert stderr == "vannorel: interrupted by SIGINT; no file was left half written\n"
    assert_nothing_outlives(scene, worker_pids + stubs)


@pytest.mark.parametrize("cpus, memory_mib, frames, files, expected", [
    (8, 64 * 1024, 10 * 60 * 48000, 100, 8),  # the CPUs it may use
    (8, 4 * 1024, 10 * 60 * 48000, 100, 2),   # 2 x (120 MiB + 64 B x 28.8 M) fit in 4 GiB
    (8, 100, 10 * 60 * 48000, 100, 1),        # never none
    (8, 64 * 1024, 48000, 3, 3),              # no more than the files
    (3, None, 48000, 10, 3),                  # memory unknown: the CPUs
])
def test_default_jobs_fit_the_usable_cpus_and_the_memory_available(
        monkeypatch, tmp_path, cpus, memory_mib, frames, files, expected):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)))
    monkeypatch.setattr(workers, "available_memory",
                        lambda: None if memory_mib is None else memory_mib * 2**20)
    path = tmp_path / "long.wav"
    with soundfile.SoundFile(path, "w", FS, 2, subtype="PCM_16") as sound:
        sound.write(np.zeros((1, 2), np.int16))
    monkeypatch.setattr(soundfile, "info", lambda name: type("I", (), {"frames": frames}))
    assert workers.default_jobs([path] * files) == expected


def test_the_usable_cpus_follow_the_affinity_of_the_process(program):
    if not shutil.which("taskset"):
        pytest.skip("no taskset here")
    code = "import vannorel.batch.workers as w; print(w.usable_cpus())"
    for cpus, expected in (("0", "1"), ("0,1", "2")):
        done = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", code],
                              env=cli_environment(program), capture_output=True, text=True)
        if done.returncode != 0 and "failed to set" in done.stderr:
            pytest.skip(f"cannot set the affinity here: {done.stderr.strip()}")
        assert done.stdout.strip() == expected, done.stderr


def _task(kind):
    if kind == "raise":
        raise OSError("no luck")
    if kind == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if kind == "exit":
        os._exit(3)
    return {"file": kind, "status": "ok"}


def test_each_task_fails_only_its_own_row():
    kinds = ["ok-1", "raise", "kill", "ok-2", "exit", "ok-3"]
    rows = workers.run_each(_task, kinds, 3, lambda kind, why: {"file": kind, "error": why})
    assert rows == [
        {"file": "ok-1", "status": "ok"},
        {"file": "raise", "error": "no luck"},
        {"file": "kill", "error": "the analysis process was ended by SIGKILL (out of memory?)"},
        {"file": "ok-2", "status": "ok"},
        {"file": "exit", "error": "the analysis process ended with status 3 and no result"},
        {"file": "ok-3", "status": "ok"},
    ]
