"""python3 -m vannorel render: a binaural test scene from a SOFA file."""

from __future__ import annotations

import argparse
import math
from typing import List, Tuple

import numpy as np

from ..files._safe_paths import check_writable, refuse_same_files
from ..heads.rendering import noise, read_mono, render, write_binaural
from ._head_options import (CONVENTIONS, ears_option, finite, positive_number, positive_whole,
                            read_head)
from ._room_options import add_room_options, check_room_arguments, render_in_room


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


def _run(arguments: argparse.Namespace) -> int:
    inputs = [("the SOFA file", arguments.sofa), ("--source", arguments.source)]
    refuse_same_files([(what, path) for what, path in inputs if path], [("-o", arguments.output)])
    check_writable([arguments.output])
    check_room_arguments(arguments)
    hrirs = read_head(arguments.sofa, arguments.ears)
    if arguments.source:
        if arguments.fs is not None:
            raise ValueError("--fs is the rate of --noise; a --source keeps its own rate")
        source, fs = read_mono(arguments.source)
    else:
        fs = arguments.fs or int(round(hrirs.fs))
        source = noise(arguments.noise, fs, arguments.seed)
    if arguments.room is not None:
        scene = render_in_room(arguments, source, fs, hrirs)
    else:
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


def add_command(commands) -> None:
    """Register render on the subparsers ``commands``."""
    render_parser = commands.add_parser(
        "render", help="binaural test scene from a SOFA file",
        description="Convolve a mono recording, or generated noise, with the HRIRs of a "
                    "SOFA (SimpleFreeFieldHRIR) file at the nearest measured direction, "
                    "or along a trajectory (the nearest measured direction at each "
                    "moment, cross-faded over 5 ms where it changes), or in a shoebox room "
                    "(--room, image sources). The responses are "
                    "resampled to the source's rate when they differ. " + CONVENTIONS)
    render_parser.add_argument("sofa", metavar="SOFA")
    where = render_parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--azimuth", type=finite, metavar="DEG", help="source azimuth")
    where.add_argument("--trajectory", type=_trajectory, metavar="T:DEG,T:DEG,...",
                       help="azimuth moving linearly between these points (seconds: "
                            "degrees, not wrapped: 0:0,2:360 is a full turn to the left)")
    add_room_options(render_parser, where)
    render_parser.add_argument("--elevation", type=finite, default=0.0, metavar="DEG",
                               help="source elevation (default 0)")
    what = render_parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--source", metavar="MONO.wav", help="a one-channel recording")
    what.add_argument("--noise", type=positive_number, metavar="SECONDS",
                      help="white noise of this length (RMS 0.1)")
    render_parser.add_argument("--fs", type=positive_whole, metavar="HZ",
                               help="rate of the noise (default: the SOFA file's)")
    render_parser.add_argument("--seed", type=int, default=2026, help="noise seed")
    render_parser.add_argument("-o", "--output", required=True, metavar="OUT.wav")
    ears_option(render_parser)
    render_parser.set_defaults(run=_run)
