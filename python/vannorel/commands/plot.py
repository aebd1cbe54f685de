"""python3 -m vannorel plot: a picture of the cues in a .npz, .h5, .mat or
.nc archive, or of the per-band maps that `bands` wrote."""

from __future__ import annotations

import argparse
import os
import zipfile
from pathlib import Path

from ..files._safe_paths import check_writable, reading, refuse_same_files
from ..files.cue_outputs import check_cue_name, is_hdf5_name, load_cues
from ..files.formats import atomic_write
from ..files.labelled import is_netcdf_name
from ..plots.cue_pictures import PICTURE_SIZE, plot_cues
from ._options import selection_options, selection_rule


def holds_band_maps(path: object) -> bool:
    """Whether ``path`` holds the per-band maps of `bands` (center
    frequencies beside maps), not one series of cues. Anything that
    cannot be told so is left to the cue reader, which names the problem."""
    name = os.fspath(path)  # type: ignore[arg-type]
    suffix = Path(name).suffix.lower()
    try:
        if suffix == ".mat":
            from scipy.io import whosmat

            return any(entry[0] == "cf" for entry in whosmat(name))
        if is_netcdf_name(name):
            from ..files.labelled import read_netcdf

            return "cf" in read_netcdf(name).variables
        if not is_hdf5_name(name) and zipfile.is_zipfile(name):
            with zipfile.ZipFile(name) as archive:
                return "cf.npy" in archive.namelist()
    except Exception:
        return False
    return False


def _plot_bands(arguments: argparse.Namespace) -> int:
    from ..analysis.band_cues import BandCues
    from ..plots.band_pictures import picture_png

    with reading(arguments.cues, "a file of per-band maps"):
        maps = BandCues.load(arguments.cues)
    png = picture_png(maps, title=arguments.title or Path(arguments.cues).name)
    atomic_write(arguments.output, lambda stream: stream.write(png))
    print(f"wrote {arguments.output}")
    return 0


def _run(arguments: argparse.Namespace) -> int:
    rule = selection_rule(arguments)
    refuse_same_files([("the cue archive", arguments.cues)], [("-o", arguments.output)])
    check_writable([arguments.output])
    if holds_band_maps(arguments.cues):
        return _plot_bands(arguments)
    check_cue_name(arguments.cues, "plot")
    kind = ".h5" if is_hdf5_name(arguments.cues) else Path(arguments.cues).suffix.lower()
    with reading(arguments.cues, f"a cue archive ({kind})"):
        cues = load_cues(arguments.cues)
    plot_cues(cues, arguments.output, title=arguments.title or Path(arguments.cues).name,
              rule=rule)
    print(f"wrote {arguments.output}")
    return 0


def add_command(commands) -> None:
    """Register plot on the subparsers ``commands``."""
    plot = commands.add_parser(
        "plot", help="draw cues (.npz, .h5, .nc) or per-band maps as PNG",
        description=f"Draw the four series over time and the ITD and ILD histograms of "
                    f"the coherent values, as a {PICTURE_SIZE[0]}x{PICTURE_SIZE[1]} PNG; "
                    f"for the per-band maps that bands wrote (.npz, .mat, .nc), the maps "
                    f"and their statistics per band, as bands --plot draws them.")
    plot.add_argument("cues", metavar="CUES|MAPS")
    plot.add_argument("-o", "--output", required=True, metavar="PICTURE.png")
    plot.add_argument("--title", help="heading of the picture (default: the file name)")
    selection_options(plot)
    plot.set_defaults(run=_run)
