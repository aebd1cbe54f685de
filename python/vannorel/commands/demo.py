"""A built-in example: a synthetic binaural scene, analysed and drawn."""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from .._option_checks import option_type
from ..files._safe_paths import make_output_folder
from ..files.audio import write_recording
from ..files.formats import PathLike
from ..analysis.file_analysis import analyze_file
from ..plots.cue_pictures import plot_cues
from ..statistics.summary import IC_THRESHOLD, coherent_frames


@dataclass
class Scene:
    """A synthetic two-channel recording and the cues put into it.
    ``itd_ms`` (positive: the right channel lags) and ``ild_db``
    (positive: the left channel is louder) hold the source's cues at
    every sample."""

    left: np.ndarray
    right: np.ndarray
    fs: int
    itd_ms: np.ndarray
    ild_db: np.ndarray


def moving_source_scene(
    fs: int = 44100, seconds: float = 4.0, *, start_itd_ms: float = 0.6,
    start_ild_db: float = 8.0, diffuse_db: float = -25.0,
    bursts_per_second: float = 3.0, seed: int = 2026,
) -> Scene:
    """Noise bursts from a source that moves from the left (ITD
    +``start_itd_ms``, ILD +``start_ild_db``) to the right (the negated
    values), over diffuse noise (independent in the two ears)
    ``diffuse_db`` below the source. Each burst fills half its period,
    with 10 ms ramps, from one place: the source moves in even steps
    from burst to burst, in the gaps, which hold diffuse noise alone."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * fs))
    t = np.arange(n) / fs
    burst = np.floor(t * bursts_per_second)
    last_burst = max(burst[-1] if n else 0.0, 1.0)
    travel = 1.0 - 2.0 * burst / last_burst  # +1 at the left, -1 at the right
    lag = np.rint(start_itd_ms * travel * fs / 1000.0).astype(np.int64)
    ild_db = start_ild_db * travel

    phase = (t * bursts_per_second) % 1.0
    ramp = min(0.010 * bursts_per_second, 0.25)
    envelope = np.clip(np.minimum(phase, 0.5 - phase) / ramp, 0.0, 1.0)
    envelope = np.sin(0.5 * np.pi * envelope) ** 2

    margin = int(np.abs(lag).max())
    source = rng.standard_normal(n + margin)
    index = np.arange(n) + margin
    left_delay = np.maximum(-lag, 0)  # the ear farther from the source hears it later
    right_delay = np.maximum(lag, 0)
    gain_left = 10.0 ** (ild_db / 40.0)
    gain_right = 10.0 ** (-ild_db / 40.0)
    diffuse = 10.0 ** (diffuse_db / 20.0)
    left = gain_left * envelope * source[index - left_delay] + diffuse * rng.standard_normal(n)
    right = gain_right * envelope * source[index - right_delay] + diffuse * rng.standard_normal(n)
    scale = 0.9 / max(np.abs(left).max(), np.abs(right).max())
    return Scene(
        left=(scale * left).astype(np.float32), right=(scale * right).astype(np.float32),
        fs=fs, itd_ms=lag * 1000.0 / fs, ild_db=ild_db,
    )


def run_demo(folder: PathLike, *, seconds: float = 4.0,
             program: Optional[PathLike] = None) -> int:
    """Synthesise the scene into ``folder`` as scene.wav, analyse it into
    scene.npz, draw scene.png and print what was found against what was
    put in. Returns 0."""
    folder = Path(folder)
    make_output_folder(folder)
    scene = moving_source_scene(seconds=seconds)
    recording, archive, picture = (folder / f"scene.{s}" for s in ("wav", "npz", "png"))
    write_recording(recording, scene.left, scene.right, scene.fs)
    cues = analyze_file(recording, program=program)
    cues.save_npz(archive)
    plot_cues(cues, picture, title="demo scene")

    selected = coherent_frames(cues, IC_THRESHOLD)
    start = cues.maxitds
    true_itd = scene.itd_ms[start:start + len(cues)]
    true_ild = scene.ild_db[start:start + len(cues)]
    print(f"Demo scene: {seconds:g} s of noise bursts moving from the left "
          f"(ITD +0.6 ms, ILD +8 dB) to the right (ITD -0.6 ms, ILD -8 dB), "
          f"over diffuse noise 25 dB down.")
    print(f"  recording {recording}")
    print(f"  cues      {archive}  (numpy.load: ild, itd, ic, power, fs, ...)")
    print(f"  picture   {picture}  <- look here")
    print(f"Frames with IC > {IC_THRESHOLD:g}: {selected.mean():.0%} "
          f"(the bursts; the gaps hold diffuse noise only).")
    print("Medians over those frames, found (and put in):")
    print("  quarter   ITD [ms]          ILD [dB]")
    for number, part in enumerate(np.array_split(np.arange(len(cues)), 4), start=1):
        chosen = part[selected[part]]
        if chosen.size == 0:
            print(f"  {number}         no coherent frames")
            continue
        print(f"  {number}      {np.median(cues.itd[chosen]):+7.3f} ({np.median(true_itd[chosen]):+6.3f})"
              f"   {np.median(cues.ild[chosen]):+6.2f} ({np.median(true_ild[chosen]):+6.2f})")
    return 0


def _run(arguments: argparse.Namespace) -> int:
    return run_demo(arguments.folder, seconds=arguments.seconds, program=arguments.program)


def add_command(commands) -> None:
    """Register demo on the subparsers ``commands``."""
    demo = commands.add_parser(
        "demo", help="synthesise, analyse and draw an example scene",
        description="Synthesise a binaural scene (a noise source moving from left to "
                    "right over diffuse noise), write FOLDER/scene.wav, analyse it into "
                    "scene.npz and draw scene.png.")
    demo.add_argument("folder", metavar="FOLDER")
    demo.add_argument("--seconds", type=option_type("seconds"), default=4.0, help="length (default 4)")
    demo.add_argument("--program", metavar="PATH", help="the vannorel program")
    demo.set_defaults(run=_run)
