#!/usr/bin/env python3
"""Memory and time of `python3 -m vannorel analyze` on long recordings,
side by side with the program on the raw samples.

Usage (Debian's interpreter, from the repository's top folder, after the
release build):

    /usr/bin/python3 bench/python_analyze_benchmark.py [--repeats 3] [--minutes 20]
        [--long-minutes 120] [--scratch build/bench-scratch] [--keep]

Writes a 48 kHz stereo float WAV of the given length (noise, the right
channel the left delayed by 7 samples at half the amplitude) and its raw
sample file into the scratch folder, then runs, alternating, REPEATS
times each: the program on the raw samples; analyze --hop-ms 10 (to .npz);
analyze with every per-sample value (to .h5, written as it goes); and
once the program engine as the companion ran before (the whole recording
in memory, the program on temporary files). Prints the median wall time,
the peak resident size (the kernel's high-water mark, which counts the
pages of files the run maps, such as its own output read back) and the
peak anonymous memory (sampled every 20 ms: what the run holds beside its
files). Then analyzes a recording of --long-minutes under a 2 GB
address-space limit (ulimit -v 2000000), with --hop-ms 10 and with every
value. The big files are removed at the end unless --keep.
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import soundfile

ROOT = Path(__file__).resolve().parent.parent
FS = 48000
BLOCK = 1 << 20
DELAY = 7
ADDRESS_LIMIT_KIB = 2_000_000


def make_recording(wav: Path, raw: Path, frames: int) -> None:
    """The WAV (interleaved float) and the program's planar sample file,
    written block by block."""
    rng = np.random.default_rng(2026)
    history = np.zeros(DELAY, np.float32)
    handle = os.open(raw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.ftruncate(handle, 8 * frames)
        with soundfile.SoundFile(wav, "w", FS, 2, "FLOAT") as sound:
            for start in range(0, frames, BLOCK):
                n = min(BLOCK, frames - start)
                left = (0.25 * rng.standard_normal(n)).astype(np.float32)
                joined = np.concatenate([history, left])
                right = joined[:n] * np.float32(0.5)
                history = joined[n:]
                sound.write(np.stack([left, right], axis=1))
                os.pwrite(handle, left.tobytes(), 4 * start)
                os.pwrite(handle, right.tobytes(), 4 * (frames + start))
    finally:
        os.close(handle)


def _status_kib(pid: int, key: str) -> int:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(command: list, *, address_limit_kib: int = 0, env: dict = None) -> tuple:
    """Runs ``command``; returns (wall s, peak resident KiB, peak anonymous
    KiB, exit status, error text)."""

    def limit() -> None:
        if address_limit_kib:
            size = address_limit_kib * 1024
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    began = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=limit, env=env)
    peak_anon = 0
    while child.poll() is None:
        peak_anon = max(peak_anon, _status_kib(child.pid, "RssAnon"))
        time.sleep(0.02)
    wall = time.perf_counter() - began
    # the child has been reaped by poll; its peak is among the children's
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    error = child.stderr.read().decode(errors="replace").strip()
    child.stderr.close()
    return wall, peak, peak_anon, child.returncode, error


def run_isolated(command: list, **options) -> tuple:
    """`measure` in a fresh helper process, so that RUSAGE_CHILDREN holds
    this one command's peak only."""
    helper = [sys.executable, __file__, "--measure-one", repr((command, options))]
    done = subprocess.run(helper, capture_output=True, text=True, check=True)
    return eval(done.stdout)  # our own repr of a tuple


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--long-minutes", type=float, default=120)
    parser.add_argument("--scratch", default=os.fspath(ROOT / "build" / "bench-scratch"))
    parser.add_argument("--program", default=os.fspath(ROOT / "build" / "release" / "vannorel"))
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--measure-one", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.measure_one:
        command, options = eval(arguments.measure_one)
        print(repr(measure(command, **options)))
        return 0

    scratch = Path(arguments.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    python = "/usr/bin/python3"
    env = dict(os.environ, PYTHONPATH=os.fspath(ROOT / "python"), OPENBLAS_NUM_THREADS="1")
    a = repr(float(np.float32(-math.expm1(-1000.0 / (10.0 * FS)))))
    program = [arguments.program, str(FS), "20", "48", a, a, a]

    frames = int(arguments.minutes * 60 * FS)
    wav, raw = scratch / "recording.wav", scratch / "recording.f32"
    print(f"writing {arguments.minutes:g} min at {FS} Hz ({frames} frames) in {scratch}")
    make_recording(wav, raw, frames)
    print(f"recording {wav.stat().st_size / 1e6:.0f} MB; {arguments.repeats} alternating runs "
          f"each; medians of time, largest peaks")

    analyze = [python, "-m", "vannorel", "analyze", os.fspath(wav)]
    cases = [
        ("program on the raw samples", program + [os.fspath(raw), os.fspath(scratch / "p.cue")]),
        ("analyze --hop-ms 10 (.npz)", analyze + ["--hop-ms", "10", "-o", os.fspath(scratch / "h.npz")]),
        ("analyze, every value (.h5)", analyze + ["-o", os.fspath(scratch / "a.h5")]),
    ]
    results = {name: [] for name, _ in cases}
    for _ in range(arguments.repeats):
        for name, command in cases:
            results[name].append(run_isolated(command, env=env))
    before = run_isolated(analyze + ["--engine", "program", "--program", arguments.program,
                                     "-o", os.fspath(scratch / "b.npz")], env=env)
    results["before: whole file, program engine (.npz)"] = [before]

    reference = statistics.median(r[0] for r in results[cases[0][0]])
    print(f"{'run':45} {'time s':>8} {'x prog':>7} {'peak MB':>8} {'anon MB':>8}")
    for name, runs in results.items():
        failed = [r for r in runs if r[3] != 0]
        if failed:
            print(f"{name}: FAILED: {failed[0][4]}")
            continue
        wall = statistics.median(r[0] for r in runs)
        peak = max(r[1] for r in runs) / 1024
        anon = max(r[2] for r in runs) / 1024
        print(f"{name:45} {wall:8.2f} {wall / reference:7.2f} {peak:8.0f} {anon:8.0f}")
    output = scratch / "a.h5"
    print(f"(the .h5 output: {output.stat().st_size / 1e6:.0f} MB)")
    for leftover in (wav, raw, output, scratch / "p.cue", scratch / "b.npz"):
        if not arguments.keep:
            leftover.unlink(missing_ok=True)

    if arguments.long_minutes > 0:
        frames = int(arguments.long_minutes * 60 * FS)
        wav = scratch / "long.wav"
        print(f"\nwriting {arguments.long_minutes:g} min ({frames} frames); analysing it "
              f"under ulimit -v {ADDRESS_LIMIT_KIB}")
        make_recording(wav, scratch / "long.f32", frames)
        (scratch / "long.f32").unlink()
        analyze = [python, "-m", "vannorel", "analyze", os.fspath(wav)]
        for name, extra in (("--hop-ms 10 (.npz)", ["--hop-ms", "10", "-o", "long.npz"]),
                            ("every value (.h5)", ["-o", "long.h5"])):
            extra = [os.fspath(scratch / e) if e.startswith("long.") else e for e in extra]
            wall, peak, anon, status, error = run_isolated(
                analyze + extra, address_limit_kib=ADDRESS_LIMIT_KIB, env=env)
            verdict = "ok" if status == 0 else f"FAILED ({error})"
            print(f"{name:20} {verdict}: {wall:.1f} s, peak {peak / 1024:.0f} MB, "
                  f"anon {anon / 1024:.0f} MB")
            if not arguments.keep:
                Path(extra[-1]).unlink(missing_ok=True)
        if not arguments.keep:
            wav.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
