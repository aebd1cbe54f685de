"""No file of the user's is lost: outputs named like inputs, links,
devices and FIFOs, names that are not UTF-8, outputs that cannot be
written, full disks."""

from __future__ import annotations

import csv
import io
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import soundfile

from vannorel import Cues, read_cues

from conftest import delayed, noise
from process_support import (cli_command, cli_environment, in_private_mounts,
                             waiting_program)

FS = 8000


def write_scene(path, seconds: float = 0.25, seed: int = 1, subtype: str = "FLOAT",
                format: str = None) -> None:
    left = noise(int(seconds * FS), seed)
    soundfile.write(os.fsencode(path), np.stack([left, delayed(left, 2)], axis=1), FS,
                    subtype=subtype, format=format)


def snapshot(folder):
    """Every entry below ``folder``: its kind and, for files, content."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as data:
                    found[relative] = ("file", data.read())
            else:
                found[relative] = ("folder",)
    return found


@pytest.fixture
def recordings(tmp_path):
    """r.wav, x.npz (a WAV by content), an earlier archive c.npz and links
    to r.wav: a symbolic one and a hard one."""
    write_scene(tmp_path / "r.wav")
    write_scene(tmp_path / "x.npz", format="WAV")
    Cues(ild=[1.0], itd=[0.0], ic=[1.0], power=[1.0], fs=FS, maxitds=0).save_npz(
        tmp_path / "c.npz")
    (tmp_path / "link.wav").symlink_to("r.wav")
    os.link(tmp_path / "r.wav", tmp_path / "hard.wav")
    (tmp_path / "sub").mkdir()
    return tmp_path


@pytest.mark.parametrize("arguments, named", [
    (["analyze", "r.wav", "-o", "r.wav"], "r.wav"),
    (["analyze", "r.wav", "--plot", "r.wav"], "r.wav"),
    (["analyze", "r.wav", "--cue-file", "r.wav"], "r.wav"),
    (["analyze", "x.npz"], "x.npz"),  # the default -o is the recording
    (["plot", "c.npz", "-o", "c.npz"], "c.npz"),
    (["batch", "r.wav", "-o", "r.wav"], "r.wav"),
    (["batch", ".", "-o", "r.wav"], "r.wav"),  # found in the folder
    (["analyze", "r.wav", "-o", "out.npz", "--plot", "out.npz"], "out.npz"),
    (["analyze", "r.wav", "--cue-file", "link.wav"], "link.wav"),  # through a link
    (["analyze", "r.wav", "-o", "hard.wav"], "hard.wav"),  # the same inode
    (["analyze", "sub/../r.wav", "-o", "./r.wav"], "r.wav"),
    (["render", "r.wav", "--noise", "0.1", "--azimuth", "0", "-o", "r.wav"], "r.wav"),
    (["render", "k.sofa", "--source", "r.wav", "--azimuth", "0", "-o", "r.wav"], "r.wav"),
    (["hrtf", "r.wav", "-o", "r.wav"], "r.wav"),
    (["hrtf", "k.sofa", "-o", "t.csv", "--plot", "t.csv"], "t.csv"),
])
def test_an_output_that_is_an_input_is_refused_before_any_work(
        run_cli, recordings, tmp_path, arguments, named):
    stub_folder = tmp_path / "stub"
    stub_folder.mkdir()
    stub = waiting_program(stub_folder, "/bin/false")
    (stub_folder / "go").touch()
    before = snapshot(recordings)
    program = [] if arguments[0] in ("plot", "render") else ["--program", stub]
    done = run_cli(*arguments, *program, cwd=recordings)
    assert done.returncode == 1 and done.stdout == ""
    assert "are the same file" in done.stderr and named in done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert not list(stub_folder.glob("run.*")), "the program ran"
    assert snapshot(recordings) == before


def test_a_link_given_as_output_stays_and_the_file_it_names_is_replaced(run_cli, recordings):
    folder = recordings
    (folder / "results").mkdir()
    (folder / "results" / "cues.npz").write_bytes(b"earlier")
    (folder / "out.npz").symlink_to("results/cues.npz")
    (folder / "raw.f32").symlink_to("results/raw.f32")  # names a file yet to be made
    done = run_cli("analyze", "r.wav", "-o", "out.npz", "--cue-file", "raw.f32", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert os.readlink(folder / "out.npz") == "results/cues.npz"
    assert os.readlink(folder / "raw.f32") == "results/raw.f32"
    archived = Cues.load_npz(folder / "results" / "cues.npz")
    assert archived.ic.tobytes() == read_cues(folder / "results" / "raw.f32").ic.tobytes()
    assert sorted(os.listdir(folder / "results")) == ["cues.npz", "raw.f32"]


@pytest.mark.parametrize("option", ["--cue-file", "-o", "--plot"])
def test_a_fifo_is_written_directly(run_cli, recordings, option):
    fifo = recordings / "pipe"
    os.mkfifo(fifo)
    received = io.BytesIO()
    reader = threading.Thread(target=lambda: received.write(fifo.read_bytes()))
    reader.start()
    outputs = {"-o": "c2.npz", "--cue-file": "c2.f32", "--plot": "c2.png"}
    outputs[option] = "pipe"
    arguments = [item for pair in outputs.items() for item in pair]
    done = run_cli("analyze", "r.wav", *arguments, cwd=recordings)
    reader.join(30)
    assert done.returncode == 0, done.stderr
    assert (recordings / "pipe").is_fifo()
    if option == "--cue-file":
        ic = Cues.load_npz(recordings / "c2.npz").ic
        assert received.getvalue()[8 * ic.size:12 * ic.size] == ic.tobytes()
    elif option == "-o":
        assert Cues.load_npz(io.BytesIO(received.getvalue())).ic.tobytes() == \
            read_cues(recordings / "c2.f32").ic.tobytes()
    else:
        assert received.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not [name for name in os.listdir(recordings) if name.endswith(".part")]


def test_a_fifo_whose_reader_leaves_early_is_a_failure_naming_it(run_cli, recordings):
    fifo = recordings / "pipe"
    os.mkfifo(fifo)
    write_scene(recordings / "long.wav", seconds=2)  # cues more than a pipe holds
    reader = subprocess.Popen(["head", "-c", "10", os.fspath(fifo)], stdout=subprocess.DEVNULL)
    done = run_cli("analyze", "long.wav", "-o", "c2.npz", "--cue-file", "pipe",
                   cwd=recordings)
    reader.wait(30)
    assert done.returncode == 1
    assert done.stderr == "vannorel: error: pipe: cannot write: Broken pipe\n"
    assert not (recordings / "c2.npz").exists()


def test_a_link_to_standard_output_writes_there_and_stays_a_link(program, recordings):
    (recordings / "stdout").symlink_to("/proc/self/fd/1")
    done = subprocess.run(cli_command("analyze", "r.wav", "-o", "c2.npz", "--cue-file",
                                      "stdout"),
                          env=cli_environment(program), cwd=recordings,
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    ic = Cues.load_npz(recordings / "c2.npz").ic
    assert done.stdout[8 * ic.size:12 * ic.size] == ic.tobytes()
    assert os.readlink(recordings / "stdout") == "/proc/self/fd/1"


def test_a_device_node_stays_a_device(program, recordings):
    # a null device of the test's own, on a small disk that vanishes
    # with the namespace: never the machine's
    devices = recordings / "devices"
    script = f"""
mount_small_disk {devices} 1m
mknod {devices}/null c 1 3 || {{ echo "no device nodes here"; exit 0; }}
"$PY" -m vannorel analyze {recordings}/r.wav -o {devices}/null --plot {devices}/null \
    --cue-file {devices}/null
stat -c '%F' {devices}/null
ls -A {devices}
"""
    done = in_private_mounts(script, cli_environment(program, PY=sys.executable))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    if lines == ["no device nodes here"]:
        pytest.skip("mknod is not permitted in this namespace")
    assert lines[-2:] == ["character special file", "null"]
    assert "wrote" in lines[-3]


def run_bytes(program, *arguments, cwd=None):
    """The command line with arguments and outputs as bytes."""
    return subprocess.run([os.fsencode(a) for a in cli_command(*arguments)],
                          env=cli_environment(program), cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def test_names_that_are_not_utf8_are_analysed_and_written_into_the_csv(program, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    odd = os.fsdecode(b"take-\xff\xfe.wav")
    write_scene(folder / "good.wav")
    write_scene(os.path.join(folder, odd), seed=2)
    with open(os.path.join(folder, os.fsdecode(b"bad-\xe9.wav")), "wb") as broken:
        broken.write(b"RIFF garbage")
    done = run_bytes(program, "batch", folder, "-o", tmp_path / "s.csv", "--jobs", "2",
                     "--max-itd-ms", "0.5")
    assert done.returncode == 1  # the broken one
    assert b"bad-\xe9.wav" in done.stderr
    table = (tmp_path / "s.csv").read_bytes()
    rows = {os.path.basename(row["file"]): row for row in
            csv.DictReader(io.StringIO(table.decode("utf-8", "surrogateescape")))}
    assert b"take-\xff\xfe.wav" in table and b"bad-\xe9.wav" in table
    assert rows[odd]["status"] == "ok" and rows["good.wav"]["status"] == "ok"
    assert rows[os.fsdecode(b"bad-\xe9.wav")]["status"] == "error"
    assert float(rows[odd]["itd_median_ms"]) == 0.25

    mono = os.path.join(folder, os.fsdecode(b"mono-\xff.wav"))
    soundfile.write(os.fsencode(mono), np.zeros(800, np.float32), FS, format="WAV")
    for name, message in ((odd, b"wrote"), (mono, b"has 1 channel")):
        done = run_bytes(program, "analyze", name, cwd=folder)
        assert message in done.stdout + done.stderr
        assert os.fsencode(os.path.basename(name))[:-4] in done.stdout + done.stderr
    assert os.path.exists(os.path.join(folder, os.fsdecode(b"take-\xff\xfe.npz")))


@pytest.mark.parametrize("output, message", [
    ("missing/s.csv", "does not exist"),
    ("r.wav/s.csv", "r.wav is not a folder"),
    ("sub", "is a folder"),
])
def test_batch_checks_its_output_before_any_work(run_cli, recordings, tmp_path,
                                                 output, message):
    stub_folder = tmp_path / "stub"
    stub_folder.mkdir()
    stub = waiting_program(stub_folder, "/bin/false")
    (stub_folder / "go").touch()
    done = run_cli("batch", "r.wav", "-o", output, "--program", stub, cwd=recordings)
    assert done.returncode == 1
    assert message in done.stderr and output in done.stderr
    assert not list(stub_folder.glob("run.*")), "the program ran"


def test_batch_checks_a_read_only_disk_before_any_work(program, recordings, tmp_path):
    stub_folder = tmp_path / "stub"
    stub_folder.mkdir()
    stub = waiting_program(stub_folder, "/bin/false")
    (stub_folder / "go").touch()
    script = f"""
mkdir -p {tmp_path}/ro
mount -t tmpfs -o ro,size=64k tmpfs {tmp_path}/ro
"$PY" -m vannorel batch {recordings}/r.wav -o {tmp_path}/ro/s.csv --program {stub} || echo "status $?"
"""
    done = in_private_mounts(script, cli_environment(program, PY=sys.executable))
    assert done.stdout.decode().splitlines()[-1] == "status 1"
    assert b"ro/s.csv: cannot write: Read-only file system" in done.stderr
    assert not list(stub_folder.glob("run.*")), "the program ran"


@pytest.mark.parametrize("command, small_disk, message", [
    # the output's disk: an earlier result stays whole, nothing hidden stays
    ("analyze {r} -o {d}/out.npz", "{d}",
     "{d}/out.npz: cannot write: No space left on device (the disk holding {d} is full)"),
    ("analyze {r} -o {t}/out.npz --plot {d}/out.png", "{d}",
     "{d}/out.png: cannot write: No space left on device (the disk holding {d} is full)"),
    ("batch {r} -o {d}/out.csv", "{d}",
     "{d}/out.csv: cannot write: No space left on device (the disk holding {d} is full)"),
    # the temporary folder's disk, for the samples and for the program's cues
    # (the program engine; the extension needs no temporary files)
    ("analyze {r} -o {t}/out.npz --engine program", "TMPDIR=small",
     "the disk of the temporary folder {d} is full"),
    ("analyze {r} -o {t}/out.npz --engine program", "TMPDIR=for-samples-only",
     "the disk of the temporary folder {d} is full"),
])
def test_a_full_disk_is_named_and_loses_nothing(program, tmp_path, command, small_disk,
                                                message):
    recording = tmp_path / "r.wav"
    write_scene(recording, seconds=2)  # 128 kB of samples, 256 kB of cues
    disk, outside = tmp_path / "disk", tmp_path / "outside"
    outside.mkdir()
    names = dict(r=recording, d=disk, t=outside)
    # the temporary folder must take a file at first, or Python picks another
    size = {"for-samples-only": "192k", "small": "64k"}.get(small_disk.partition("=")[2], "16k")
    earlier = "printf earlier > {d}/out.npz; printf earlier > {d}/out.png; " \
              "printf earlier > {d}/out.csv".format(**names)
    tmpdir = f"TMPDIR={disk}" if small_disk.startswith("TMPDIR") else ""
    fill = "" if small_disk.startswith("TMPDIR") else f"fill_up {disk}"
    script = f"""
mount_small_disk {disk} {size}
{earlier}
{fill}
{tmpdir} "$PY" -m vannorel {command.format(**names)} --max-itd-ms 0 || echo "status $?"
for f in {disk}/out.*; do printf '%s=' "$f"; cat "$f"; echo; done
ls -A {disk}
"""
    done = in_private_mounts(script, cli_environment(program, PY=sys.executable))
    stdout, stderr = done.stdout.decode(), done.stderr.decode()
    assert "status 1" in stdout.splitlines(), (stdout, stderr)
    assert message.format(**names) in stderr and len(stderr.splitlines()) == 1, stderr
    assert "Exception ignored" not in stderr and ".part" not in stderr
    for name in ("out.npz", "out.png", "out.csv"):
        assert f"{disk}/{name}=earlier" in stdout
    listed = stdout.splitlines()[-1].split()
    assert not [name for name in listed if name.endswith(".part") or "vannorel-" in name]
    assert not list(outside.iterdir())
