"""python3 -m vannorel hrtf: the cues of a whole HRTF set, as a CSV table
and a picture."""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

from ..files._safe_paths import check_writable, outputs_together, refuse_same_files
from ..files.formats import atomic_write
from ..heads.head_tables import make_head_table
from ..heads.hrtf_cues import head_table, table_text
from ..heads.sofa import HrirSet
from ..plots.head_pictures import head_picture
from ._progress_bar import terminal_bar
from ._head_options import (CONVENTIONS, cue_options, ears_option, positive_number,
                            positive_whole, read_head)

SIGN_HELP = ("negate every ITD and ILD of the output (table and picture), so that "
             "positive means a source on the right, as in tools with the opposite "
             "sign; nothing else changes")


def _band_table(arguments: argparse.Namespace, hrirs: HrirSet, progress=None):
    """The head's table for --table, or None."""
    if not arguments.table:
        if arguments.table_fs is not None or arguments.all_elevations:
            raise ValueError("--table-fs and --all-elevations describe the head's table: "
                             "give --table TABLE.npz")
        return None
    if Path(arguments.table).suffix.lower() != ".npz":
        raise ValueError(f"{arguments.table}: the head's table (--table) is written as .npz")
    return make_head_table(
        arguments.sofa, hrirs=hrirs, fs=arguments.table_fs, ears=arguments.ears,
        elevations="all" if arguments.all_elevations else "horizontal",
        seconds=arguments.seconds, max_itd_ms=arguments.max_itd_ms,
        max_ild_db=arguments.max_ild_db, tau_ic_ms=arguments.tau_ic_ms,
        tau_ild_ms=arguments.tau_ild_ms, tau_itd_ms=arguments.tau_itd_ms, progress=progress)


def _run(arguments: argparse.Namespace) -> int:
    outputs = [("-o", arguments.output), ("--plot", arguments.plot),
               ("--table", arguments.table)]
    refuse_same_files([("the SOFA file", arguments.sofa)], outputs)
    check_writable(path for _, path in outputs)
    hrirs = read_head(arguments.sofa, arguments.ears)
    with terminal_bar("hrtf", "directions") as progress:
        table = head_table(hrirs, seconds=arguments.seconds, max_itd_ms=arguments.max_itd_ms,
                           max_ild_db=arguments.max_ild_db, tau_ic_ms=arguments.tau_ic_ms,
                           tau_ild_ms=arguments.tau_ild_ms, tau_itd_ms=arguments.tau_itd_ms,
                           flip_sign=arguments.flip_sign, program=arguments.program,
                           progress=progress)
    with terminal_bar("hrtf: head's table", "directions", bool(arguments.table)) as progress:
        bands = _band_table(arguments, hrirs, progress)
    # all made before any is written, so a failure leaves none
    text = table_text(table.columns()).encode()
    picture = head_picture(table) if arguments.plot else None
    with outputs_together():
        atomic_write(arguments.output, lambda stream: stream.write(text))
        written = [arguments.output]
        if picture is not None:
            atomic_write(arguments.plot, lambda stream: stream.write(picture))
            written.append(arguments.plot)
        if bands is not None:
            bands.save(arguments.table)
            written.append(arguments.table)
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
    if bands is not None:
        print(f"  head's table: {bands.azimuth_deg.size} directions x {bands.cf_hz.size} bands "
              f"at {bands.fs} Hz, ITD kinds {', '.join(bands.itd_kinds)}")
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


def add_command(commands) -> None:
    """Register hrtf on the subparsers ``commands``."""
    hrtf = commands.add_parser(
        "hrtf", help="the cues of a whole HRTF set, as CSV and picture",
        description="Render noise at every direction at elevation 0 of a SOFA file, "
                    "analyse it with vannorel, and tabulate the medians next to the "
                    "HRIRs' own ITD (cross-correlation, broadband and below 1.5 kHz; "
                    "onsets) and ILD (broadband and per band). " + CONVENTIONS)
    hrtf.add_argument("sofa", metavar="SOFA")
    hrtf.add_argument("-o", "--output", required=True, metavar="TABLE.csv")
    hrtf.add_argument("--plot", metavar="PICTURE.png", help="also draw the picture")
    hrtf.add_argument("--seconds", type=positive_number, default=0.5,
                      help="noise per direction (default 0.5)")
    hrtf.add_argument("--flip-sign", action="store_true", help=SIGN_HELP)
    ears_option(hrtf)
    tables = hrtf.add_argument_group("the head's table (per band and direction, .npz)")
    tables.add_argument("--table", metavar="TABLE.npz",
                        help="also write the head's table, as localize reads it: the band "
                             "cues of every direction (the refined fine-structure ITD, a "
                             "circular mean where a band's period is ambiguous; the Hilbert "
                             "envelope's ITD; the ILD), centres and spreads")
    tables.add_argument("--table-fs", type=positive_whole, metavar="HZ",
                        help="the table's sampling rate (default: the SOFA file's; the "
                             "responses are resampled)")
    tables.add_argument("--all-elevations", action="store_true",
                        help="every measured direction in the table, not only elevation 0")
    cue_options(hrtf)
    hrtf.set_defaults(run=_run)
