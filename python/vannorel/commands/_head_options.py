"""What the command lines of measured heads share: the sign and azimuth
conventions, the number types of their options and the analysis options."""

from __future__ import annotations

import argparse
import math
import sys
import warnings

from ..heads.sofa import EAR_SOURCES, HrirSet, SofaWarning, read_sofa

#: How azimuths and the signs of the cues are read, for the help texts.
CONVENTIONS = ("Azimuth as in SOFA: degrees counter-clockwise seen from above, 0 "
               "ahead, +90 the left. Positive ITD and ILD mean a source on the left "
               "(ITD > 0: the right ear lags; ILD > 0: the left ear is louder).")


def finite(text: str) -> float:
    """A finite number (an angle in degrees)."""
    value = float(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    return value


def positive_number(text: str) -> float:
    """A finite number above 0 (a length, a time, a level)."""
    value = finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {text}")
    return value


def positive_whole(text: str) -> int:
    """A whole number of 1 or more (a rate in Hz)."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {text}")
    return value


def cue_options(parser: argparse.ArgumentParser) -> None:
    """The analysis options of a head's table (40 dB ILD range by default)."""
    group = parser.add_argument_group("analysis (times in ms, levels in dB)")
    group.add_argument("--max-itd-ms", type=positive_number, default=1.0, metavar="MS",
                       help="largest ITD searched, rounded to whole samples (default 1.0)")
    group.add_argument("--max-ild-db", type=positive_number, default=40.0, metavar="DB",
                       help="ILDs are clipped to +-DB (default 40: a head's ILDs reach "
                            "30 dB in high bands)")
    for cue, smoothed in (("ic", "IC"), ("ild", "ILD and power"), ("itd", "ITD")):
        group.add_argument(f"--tau-{cue}-ms", type=positive_number, default=10.0,
                           metavar="MS", help=f"time constant of the {smoothed} smoothing "
                                              f"(default 10)")
    group.add_argument("--program", metavar="PATH", help="the vannorel program")


EARS_HELP = ("where the ear order comes from: 'responses' (default): the ear that is louder "
             "and earlier for sources near +90 degrees is the left one, with a warning where "
             "ReceiverPosition says otherwise; 'metadata': ReceiverPosition")


def ears_option(parser: argparse.ArgumentParser) -> None:
    """--ears: the ear order from the responses or from the metadata."""
    parser.add_argument("--ears", choices=EAR_SOURCES, default="responses", help=EARS_HELP)


def read_head(path, ears: str) -> HrirSet:
    """`read_sofa`, its warnings printed as one line each on stderr."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SofaWarning)
        hrirs = read_sofa(path, ears=ears)
    for warning in hrirs.warnings:
        print(f"vannorel: warning: {warning}", file=sys.stderr)
    return hrirs
