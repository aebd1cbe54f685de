"""The command line of measured heads: render (test scenes from a SOFA
file), hrtf (the cues of a whole set) and head-demo."""

from __future__ import annotations

import argparse
import csv
import io
import math
import os
from pathlib import Path
from typing import List, Tuple

import numpy as np

from .formats import PathLike, atomic_write
from .hrtf_cues import head_table
from .hrtf_plot import head_picture
from .rendering import noise, read_mono, render
from .safe_paths import check_writable, outputs_together, refuse_same_files
from .sofa import read_sofa

SIGN_HELP = ("negate every ITD and ILD of the output (table and picture), so that "
             "positive means a source on the right, as in tools with the opposite "
             "sign; nothing else changes")


def _trajectory(text: str) -> Tuple[List[float], List[float]]:
    """"T:AZ,T:AZ,..." (seconds:degrees) to (times, azimuths)."""
    times, azimuths = [], []
    try:
        for point in text.split(","):
            time, azimuth = point.split(":")
            times.append(float(time))
            azimuths.append(float(azimuth))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected SECONDS:DEGREES,SECONDS:DEGREES,..., not {text!r}") from None
    if not all(map(math.isfinite, times + azimuths)):
        raise argparse.ArgumentTypeError(f"the times and azimuths must be finite numbers: "
                                         f"{text!r}")
    if any(b <= a for a, b in zip(times, times[1:])):
        raise argparse.ArgumentTypeError(f"the times must increase: {text!r}")
    return times, azimuths


def _finite(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    return value


def _positive_number(text: str) -> float:
    value = _finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {text}")
    return value


def _positive_whole(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {text}")
    return value


def write_binaural(path: PathLike, left: np.ndarray, right: np.ndarray, fs: int) -> None:
    """Write a two-channel file whole (a temporary name first): 32-bit
    float where the format has it (WAV), else the format's default
    sample type, refused when a sample would clip."""
    import soundfile

    name = os.fspath(path)
    extension = Path(name).suffix.lstrip(".").upper()
    formats = soundfile.available_formats()
    if extension not in formats:
        raise ValueError(f"{name}: unknown sound file type {extension or '(none)'!r}; "
                         f"use .wav")
    subtype = "FLOAT" if soundfile.check_format(extension, "FLOAT") else None
    frames = np.stack([left, right], axis=1)
    if subtype is None and np.max(np.abs(frames), initial=0.0) > 1.0:
        raise ValueError(f"{name}: the scene exceeds full scale, which {extension} cannot "
                         f"hold; write a .wav (32-bit float)")
    buffer = io.BytesIO()
    soundfile.write(buffer, frames, fs, format=extension, subtype=subtype)
    atomic_write(name, lambda stream: stream.write(buffer.getvalue()))


def _render(arguments: argparse.Namespace) -> int:
    inputs = [("the SOFA file", arguments.sofa), ("--source", arguments.source)]
    refuse_same_files([(what, path) for what, path in inputs if path], [("-o", arguments.output)])
    check_writable([arguments.output])
    hrirs = read_sofa(arguments.sofa)
    if arguments.source:
        if arguments.fs is not None:
            raise ValueError("--fs is the rate of --noise; a --source keeps its own rate")
        source, fs = read_mono(arguments.source)
    else:
        fs = arguments.fs or int(round(hrirs.fs))
        source = noise(arguments.noise, fs, arguments.seed)
    scene = render(source, fs, hrirs, arguments.azimuth or 0.0, arguments.elevation,
                   trajectory=arguments.trajectory)
    if not (np.isfinite(scene.left).all() and np.isfinite(scene.right).all()):
        raise ValueError(f"{arguments.sofa}: the scene would hold samples that are not finite "
                         f"(NaN or infinity): the responses or the source are too large; "
                         f"nothing was written")
    write_binaural(arguments.output, scene.left, scene.right, scene.fs)
    used = np.unique(scene.direction)
    where = ", ".join(f"({hrirs.azimuth[i]:g}, {hrirs.elevation[i]:g})" for i in used[:6])
    more = f" and {used.size - 6} more" if used.size > 6 else ""
    resampled = f", responses resampled from {hrirs.fs:g} Hz" if fs != hrirs.fs else ""
    print(f"wrote {arguments.output}: {scene.left.size / scene.fs:.3f} s at {scene.fs} Hz "
          f"(32-bit float where the format allows){resampled}; measured directions "
          f"(azimuth, elevation) used: {where}{more}")
    return 0


def table_text(columns) -> str:
    """The CSV text of named columns (floats in full precision)."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    names = list(columns)
    writer.writerow(names)
    for row in range(len(next(iter(columns.values())))):
        writer.writerow([repr(float(columns[n][row])) if np.issubdtype(
            np.asarray(columns[n]).dtype, np.floating) else str(int(columns[n][row]))
            for n in names])
    return buffer.getvalue()


def _hrtf(arguments: argparse.Namespace) -> int:
    outputs = [("-o", arguments.output), ("--plot", arguments.plot)]
    refuse_same_files([("the SOFA file", arguments.sofa)], outputs)
    check_writable(path for _, path in outputs)
    hrirs = read_sofa(arguments.sofa)
    table = head_table(hrirs, seconds=arguments.seconds, max_itd_ms=arguments.max_itd_ms,
                       max_ild_db=arguments.max_ild_db, tau_ic_ms=arguments.tau_ic_ms,
                       tau_ild_ms=arguments.tau_ild_ms, tau_itd_ms=arguments.tau_itd_ms,
                       flip_sign=arguments.flip_sign, program=arguments.program)
    # both made before either is written, so a failure leaves neither
    text = table_text(table.columns()).encode()
    picture = head_picture(table) if arguments.plot else None
    with outputs_together():
        atomic_write(arguments.output, lambda stream: stream.write(text))
        written = [arguments.output]
        if picture is not None:
            atomic_write(arguments.plot, lambda stream: stream.write(picture))
            written.append(arguments.plot)
    step = 1000.0 / hrirs.fs
    kept = ~table.clipped
    itd_error = np.abs(table.itd_ms - table.own.itd_xcorr_ms).max()
    ild_error = np.abs(table.ild_db - table.own.ild_db)[kept].max() if kept.any() else math.nan
    sign = "right" if arguments.flip_sign else "left"
    print(f"{arguments.sofa}: {len(table.azimuth)} directions at elevation 0; positive ITD "
          f"and ILD: source on the {sign}")
    print(f"  found vs HRIRs' own: ITD max |difference| {itd_error:.4f} ms "
          f"({itd_error / step:.2f} samples), ILD max |difference| {ild_error:.3f} dB "
          f"({int(kept.sum())} not clipped at +-{table.max_ild_db:g} dB)")
    if table.band_cf is not None:
        print(f"  per band: {band_differences(table)}")
    for note in table.notes:
        print(f"  note: {note}")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def band_differences(table) -> str:
    """The largest differences between the program's per-band cues and
    the HRIRs' own, in words."""
    own = [int(np.argmin(np.abs(table.own.cf - centre))) for centre in table.band_cf]
    ild = np.abs(table.band_ild_db - table.own.band_ild_db[:, own])
    low = table.band_cf < 1000.0
    itd = np.abs(table.band_itd_ms - table.own.band_itd_ms[:, own])[:, low]
    itd_text = f"{itd.max():.4f} ms" if itd.size else "n/a"
    return (f"{table.band_cf.size} bands; ILD max |difference| {np.nanmax(ild):.3f} dB, "
            f"ITD below 1 kHz max |difference| {itd_text}")


def _head_demo(arguments: argparse.Namespace) -> int:
    from .head_demo import run_head_demo

    return run_head_demo(arguments.folder, sofa=arguments.sofa, seconds=arguments.seconds,
                         program=arguments.program)


def _cue_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("analysis (times in ms, levels in dB)")
    group.add_argument("--max-itd-ms", type=_positive_number, default=1.0, metavar="MS",
                       help="largest ITD searched, rounded to whole samples (default 1.0)")
    group.add_argument("--max-ild-db", type=_positive_number, default=40.0, metavar="DB",
                       help="ILDs are clipped to +-DB (default 40: a head's ILDs reach "
                            "30 dB in high bands)")
    for cue, smoothed in (("ic", "IC"), ("ild", "ILD and power"), ("itd", "ITD")):
        group.add_argument(f"--tau-{cue}-ms", type=_positive_number, default=10.0,
                           metavar="MS", help=f"time constant of the {smoothed} smoothing "
                                              f"(default 10)")
    group.add_argument("--program", metavar="PATH", help="the vannorel program")


def add_head_commands(commands) -> None:
    """Register render, hrtf and head-demo on the subparsers ``commands``."""
    conventions = ("Azimuth as in SOFA: degrees counter-clockwise seen from above, 0 "
                   "ahead, +90 the left. Positive ITD and ILD mean a source on the left "
                   "(ITD > 0: the right ear lags; ILD > 0: the left ear is louder).")
    render_parser = commands.add_parser(
        "render", help="binaural test scene from a SOFA file",
        description="Convolve a mono recording, or generated noise, with the HRIRs of a "
                    "SOFA (SimpleFreeFieldHRIR) file at the nearest measured direction, "
                    "or along a trajectory (the nearest measured direction at each "
                    "moment, cross-faded over 5 ms where it changes). The responses are "
                    "resampled to the source's rate when they differ. " + conventions)
    render_parser.add_argument("sofa", metavar="SOFA")
    where = render_parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--azimuth", type=_finite, metavar="DEG", help="source azimuth")
    where.add_argument("--trajectory", type=_trajectory, metavar="T:DEG,T:DEG,...",
                       help="azimuth moving linearly between these points (seconds: "
                            "degrees, not wrapped: 0:0,2:360 is a full turn to the left)")
    render_parser.add_argument("--elevation", type=_finite, default=0.0, metavar="DEG",
                               help="source elevation (default 0)")
    what = render_parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--source", metavar="MONO.wav", help="a one-channel recording")
    what.add_argument("--noise", type=_positive_number, metavar="SECONDS",
                      help="white noise of this length (RMS 0.1)")
    render_parser.add_argument("--fs", type=_positive_whole, metavar="HZ",
                               help="rate of the noise (default: the SOFA file's)")
    render_parser.add_argument("--seed", type=int, default=2026, help="noise seed")
    render_parser.add_argument("-o", "--output", required=True, metavar="OUT.wav")
    render_parser.set_defaults(run=_render)

    hrtf = commands.add_parser(
        "hrtf", help="the cues of a whole HRTF set, as CSV and picture",
        description="Render noise at every direction at elevation 0 of a SOFA file, "
                    "analyse it with vannorel, and tabulate the medians next to the "
                    "HRIRs' own ITD (cross-correlation, broadband and below 1.5 kHz; "
                    "onsets) and ILD (broadband and per band). " + conventions)
    hrtf.add_argument("sofa", metavar="SOFA")
    hrtf.add_argument("-o", "--output", required=True, metavar="TABLE.csv")
    hrtf.add_argument("--plot", metavar="PICTURE.png", help="also draw the picture")
    hrtf.add_argument("--seconds", type=_positive_number, default=0.5,
                      help="noise per direction (default 0.5)")
    hrtf.add_argument("--flip-sign", action="store_true", help=SIGN_HELP)
    _cue_options(hrtf)
    hrtf.set_defaults(run=_hrtf)

    demo = commands.add_parser(
        "head-demo", help="a source moving around a measured head, rendered and analysed",
        description="Noise moving once around the head (from the left through the front, "
                    "the right and the back), rendered from a SOFA file (default: the "
                    "MIT KEMAR set of Debian's libmysofa1), analysed and drawn, with the "
                    "cues found next to the HRIRs' own; also the head's hrtf table and "
                    "picture.")
    demo.add_argument("folder", metavar="FOLDER")
    demo.add_argument("--sofa", metavar="SOFA", help="the HRIR set")
    demo.add_argument("--seconds", type=_positive_number, default=6.0,
                      help="length of the turn (default 6)")
    demo.add_argument("--program", metavar="PATH", help="the vannorel program")
    demo.set_defaults(run=_head_demo)
