"""python3 -m vannorel view: results of bands and analyze as one
zoomable, self-contained HTML page."""

from __future__ import annotations

import argparse

from ..files._safe_paths import check_writable, refuse_same_files
from ..plots.viewer import write_view
from ..plots.viewer_levels import FINEST
from ._options import positive_count


def _run(arguments: argparse.Namespace) -> int:
    inputs = [("a result", path) for path in arguments.results]
    refuse_same_files(inputs, [("-o", arguments.output)])
    check_writable([arguments.output])
    write_view(arguments.results, arguments.output, finest=arguments.finest,
               title=arguments.title)
    print(f"wrote {arguments.output}")
    return 0


def add_command(commands) -> None:
    """Register view on the subparsers ``commands``."""
    view = commands.add_parser(
        "view", help="zoomable maps and series of results, as one HTML page",
        description="One self-contained HTML page (nothing fetched from the network) with "
                    "zoomable time x band maps of ITD, ILD and IC of band results (from "
                    "bands) and the ITD, ILD, IC and power series of broadband results (from "
                    "analyze), on one time axis. Hours of values stay a small page: each is "
                    "kept at a few decimated levels (column means of the maps, the least and "
                    "largest value of the series), drawn as the zoom needs.")
    view.add_argument("results", nargs="+", metavar="RESULT",
                      help="results of bands (.npz, .mat) or analyze (.npz, .mat, .h5)")
    view.add_argument("-o", "--output", required=True, metavar="VIEW.html")
    view.add_argument("--finest", type=positive_count, default=FINEST, metavar="N",
                      help=f"columns of the finest level (default {FINEST}: a minute of two "
                           "hours in about 270); fewer values than N are kept whole")
    view.add_argument("--title", help="heading of the page (default: the results' names)")
    view.set_defaults(run=_run)
