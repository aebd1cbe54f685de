"""python3 -m vannorel plot: a picture of the cues in a .npz, .h5 or .mat file."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..files._safe_paths import check_writable, reading, refuse_same_files
from ..files.cue_outputs import check_cue_name, is_hdf5_name, load_cues
from ..plots.cue_pictures import PICTURE_SIZE, plot_cues
from ._options import selection_options, selection_rule


def _run(arguments: argparse.Namespace) -> int:
    rule = selection_rule(arguments)
    refuse_same_files([("the cue archive", arguments.cues)], [("-o", arguments.output)])
    check_writable([arguments.output])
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
        "plot", help="draw cues from .npz as PNG",
        description=f"Draw the four series over time and the ITD and ILD histograms of "
                    f"the coherent values, as a {PICTURE_SIZE[0]}x{PICTURE_SIZE[1]} PNG.")
    plot.add_argument("cues", metavar="CUES.npz|CUES.h5|CUES.mat")
    plot.add_argument("-o", "--output", required=True, metavar="PICTURE.png")
    plot.add_argument("--title", help="heading of the picture (default: the file name)")
    selection_options(plot)
    plot.set_defaults(run=_run)
