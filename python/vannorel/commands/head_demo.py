"""A demo on a measured head: noise moving once around the head,
rendered from a SOFA file, analysed, drawn, and the cues found printed
next to the HRIRs' own. Positive ITD and ILD mean a source on the left."""

from __future__ import annotations

import argparse
import io
from pathlib import Path
from typing import Optional

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ..files._safe_paths import make_output_folder
from ..files.formats import PathLike, atomic_write
from ..heads.hrtf_cues import head_table, hrir_cues, table_text
from ..plots.head_pictures import ild_label, itd_label, plot_head_table
from ..heads.rendering import noise, render, write_binaural
from ..analysis.runner import analyze
from ..heads.sofa import SofaError, debian_kemar, wrapped_azimuth
from ._head_options import positive_number, read_head

#: The turn: from the left (+90) clockwise through the front, the right
#: and the back to the left again.
START_AZIMUTH, END_AZIMUTH = 90.0, -270.0
MAX_ILD_DB = 40.0
#: Noise per direction of the head's table.
TABLE_SECONDS = 0.5
#: Frames after each change of direction left out of its medians.
SETTLE_MS = 30.0


def _segments(direction: np.ndarray):
    """(start, stop, index) of each run of one direction."""
    changes = np.flatnonzero(np.diff(direction)) + 1
    starts = np.concatenate([[0], changes])
    stops = np.concatenate([changes, [direction.size]])
    return [(int(a), int(b), int(direction[a])) for a, b in zip(starts, stops)]


def _draw_scene(time, cues, own_itd, own_ild, azimuth, title, warmup) -> Figure:
    figure = Figure(figsize=(12, 8), dpi=100)
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(3, 1, hspace=0.35, left=0.08, right=0.97, top=0.92,
                               bottom=0.08)
    rows = [(cues.itd, own_itd, itd_label(False), "HRIRs' own (cross-correlation)"),
            (cues.ild, own_ild, ild_label(False), "HRIRs' own (energy ratio)")]
    first = None
    for row, (found, own, label, own_name) in enumerate(rows):
        axes = figure.add_subplot(grid[row], sharex=first)
        first = first or axes
        axes.plot(time, found, color="tab:blue", linewidth=1.0, label="vannorel")
        axes.plot(time, own, color="black", linewidth=0.8, linestyle="--", label=own_name)
        steady = found[time >= warmup]
        if steady.size:
            axes.set_ylim(float(steady.min()) - 0.1 * np.ptp(steady) - 0.05,
                          float(steady.max()) + 0.1 * np.ptp(steady) + 0.05)
        axes.set_ylabel(label, fontsize=9)
        axes.grid(True, linewidth=0.3)
        axes.legend(fontsize=8, loc="upper right")
    axes = figure.add_subplot(grid[2], sharex=first)
    axes.plot(time, azimuth, color="black")
    axes.set_yticks([90, 0, -90, -180, -270])
    axes.set_yticklabels(["+90 left", "0 front", "-90 right", "-180 back", "-270 left"])
    axes.set_ylabel("azimuth [deg]\n(counter-clockwise)", fontsize=9)
    axes.set_xlabel("time [s]")
    axes.set_xlim(time[0] if time.size else 0, time[-1] if time.size > 1 else 1)
    axes.grid(True, linewidth=0.3)
    figure.suptitle(title, fontsize=12)
    return figure


def run_head_demo(folder: PathLike, *, sofa: Optional[PathLike] = None, seconds: float = 6.0,
                  program: Optional[PathLike] = None) -> int:
    """Render noise turning once around the head of ``sofa`` (default:
    Debian's MIT KEMAR set) into ``folder``/turn.wav, analyse it, draw
    turn.png, print the cues found next to the HRIRs' own every 30
    degrees, and write the head's table and picture (hrtf.csv,
    hrtf.png). Returns 0."""
    if sofa is None:
        sofa = debian_kemar()
        if sofa is None:
            raise SofaError("no SOFA file given and Debian's MIT KEMAR set is not "
                            "installed (apt-get install libmysofa1)")
    folder = Path(folder)
    make_output_folder(folder)
    hrirs = read_head(sofa, "responses")
    fs = int(round(hrirs.fs))
    source = noise(seconds, fs)
    scene = render(source, fs, hrirs, trajectory=([0.0, seconds], [START_AZIMUTH, END_AZIMUTH]))
    n = source.size
    left, right = scene.left[:n], scene.right[:n]
    recording = folder / "turn.wav"
    write_binaural(recording, left, right, fs)
    cues = analyze(left, right, fs, max_ild_db=MAX_ILD_DB, program=program)
    own = hrir_cues(hrirs)
    sample = np.arange(len(cues)) + cues.maxitds
    direction = scene.direction[sample]
    own_itd, own_ild = own.itd_xcorr_ms[direction], own.ild_db[direction]
    azimuth = np.interp(sample / fs, [0.0, seconds], [START_AZIMUTH, END_AZIMUTH])
    picture = folder / "turn.png"
    figure = _draw_scene(sample / fs, cues, own_itd, own_ild, azimuth,
                         f"noise turning around {Path(sofa).name}: found (blue) and the "
                         f"HRIRs' own (black, dashed)", warmup=0.05)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    atomic_write(picture, lambda stream: stream.write(buffer.getvalue()))

    table = head_table(hrirs, seconds=TABLE_SECONDS, max_ild_db=MAX_ILD_DB, program=program)
    text = table_text(table.columns())
    atomic_write(folder / "hrtf.csv", lambda stream: stream.write(text.encode()))
    plot_head_table(table, folder / "hrtf.png", title=Path(sofa).name)

    print(f"Head demo: {seconds:g} s of noise turning once around {sofa} "
          f"({len(hrirs)} measured directions, {fs} Hz), from the left (+90) through "
          f"the front, the right and the back; the nearest measured direction at "
          f"each moment.")
    print("Positive ITD and ILD: source on the left (ITD > 0: right ear lags; ILD > 0: "
          "left louder).")
    print(f"  scene     {recording}")
    print(f"  picture   {picture}  <- look here (cues over time)")
    print(f"  head      {folder / 'hrtf.png'}, {folder / 'hrtf.csv'}  (cues against azimuth)")
    print("Medians of each direction's frames, found (HRIRs' own):")
    print("  time [s]  azimuth   ITD [ms]          ILD [dB]")
    settle = int(round(SETTLE_MS * fs / 1000.0))
    for start, stop, index in _segments(direction):
        azimuth_here = float(hrirs.azimuth[index])
        key = int(round(float(wrapped_azimuth(azimuth_here))))
        if key % 30:
            continue
        frames = slice(start + min(settle, (stop - start) // 2), stop)
        own_itd_text = f"({own.itd_xcorr_ms[index]:+.3f})"
        own_ild_text = f"({own.ild_db[index]:+.2f})"
        print(f"  {sample[start] / fs:7.2f}   {key:+5d}    {np.median(cues.itd[frames]):+7.3f} "
              f"{own_itd_text:9s} {np.median(cues.ild[frames]):+7.2f} {own_ild_text}")
    kept = ~table.clipped
    print(f"Whole head at elevation 0 ({len(table.azimuth)} directions, "
          f"{TABLE_SECONDS:g} s of noise each): found vs own ITD max |difference| "
          f"{np.abs(table.itd_ms - table.own.itd_xcorr_ms).max():.4f} ms, ILD "
          f"{np.abs(table.ild_db - table.own.ild_db)[kept].max():.3f} dB.")
    if table.band_cf is not None:
        print_band_cues(table)
    for note in table.notes:
        print(f"  note: {note}")
    return 0


def print_band_cues(table) -> None:
    """The program's per-band ITD and ILD at +90 degrees next to the
    HRIRs' own, for a few bands."""
    row = int(np.argmin(np.abs(wrapped_azimuth(table.azimuth) - 90.0)))
    print(f"Per band at azimuth {float(wrapped_azimuth(table.azimuth[row])):+.0f}, found "
          f"(HRIRs' own):")
    print("  band [Hz]   ITD [ms]          ILD [dB]")
    for target in (250, 500, 1000, 2000, 4000, 8000):
        band = int(np.argmin(np.abs(table.band_cf - target)))
        own = int(np.argmin(np.abs(table.own.cf - table.band_cf[band])))
        own_itd_text = f"({table.own.band_itd_ms[row, own]:+.3f})"
        own_ild_text = f"({table.own.band_ild_db[row, own]:+.2f})"
        print(f"  {table.band_cf[band]:9.0f}   {table.band_itd_ms[row, band]:+7.3f} "
              f"{own_itd_text:9s} {table.band_ild_db[row, band]:+7.2f} {own_ild_text}")


def _run(arguments: argparse.Namespace) -> int:
    return run_head_demo(arguments.folder, sofa=arguments.sofa, seconds=arguments.seconds,
                         program=arguments.program)


def add_command(commands) -> None:
    """Register head-demo on the subparsers ``commands``."""
    demo = commands.add_parser(
        "head-demo", help="a source moving around a measured head, rendered and analysed",
        description="Noise moving once around the head (from the left through the front, "
                    "the right and the back), rendered from a SOFA file (default: the "
                    "MIT KEMAR set of Debian's libmysofa1), analysed and drawn, with the "
                    "cues found next to the HRIRs' own; also the head's hrtf table and "
                    "picture.")
    demo.add_argument("folder", metavar="FOLDER")
    demo.add_argument("--sofa", metavar="SOFA", help="the HRIR set")
    demo.add_argument("--seconds", type=positive_number, default=6.0,
                      help="length of the turn (default 6)")
    demo.add_argument("--program", metavar="PATH", help="the vannorel program")
    demo.set_defaults(run=_run)
