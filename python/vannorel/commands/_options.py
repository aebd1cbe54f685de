"""What the command lines of recordings share: the number types of their
options, the analysis and selection options, and the per-band options."""

from __future__ import annotations

import argparse
import sys
from typing import List

from .._option_checks import check_jobs, option_type
from ..analysis.parameters import MAX_ILD_DB
from ..analysis.runner import ENGINES
from ..files._safe_paths import display_name
from ..statistics.selection import (BAND_IC_THRESHOLD, IC_THRESHOLD, MIN_COHERENT_MS,
                                    SelectionRule, WARMUP_TIME_CONSTANTS)


class _RenamedOption(argparse.Action):
    """An option's old name: it still works, with a warning on standard
    error."""

    def __init__(self, option_strings, dest, new: str = "", **keywords) -> None:
        self.new = new
        super().__init__(option_strings, dest, **keywords)

    def __call__(self, parser, namespace, values, option_string=None) -> None:
        print(f"vannorel: warning: {option_string} is renamed {self.new}; the old name will "
              f"go in a later release", file=sys.stderr)
        setattr(namespace, self.dest, values)


def renamed_option(parser, old: str, new: str, dest: str, **keywords) -> None:
    """Accept ``old`` for the option ``new`` (stored in ``dest``), with a
    warning; it is left out of the help."""
    parser.add_argument(old, action=_RenamedOption, new=new, dest=dest, help=argparse.SUPPRESS,
                        **keywords)


def positive_count(text: str) -> int:
    """A whole number of 1 or more (files per task)."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def job_count(text: str) -> int:
    """A number of threads or processes: whole, from 1 to `MAX_JOBS`."""
    value = positive_count(text)
    try:
        check_jobs(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).partition(" ")[2]) from None
    return value


#: The number types of the options: each refuses what the functions of
#: the package refuse for the keyword of that name (`check_option`).
time_ms = option_type("max_itd_ms")
level_db = option_type("max_ild_db")
hop_time_ms = option_type("hop")


def _search_and_smoothing_options(group: argparse._ArgumentGroup, *, max_ild_db: float) -> None:
    """Add the largest ITD, the ILD clip (default ``max_ild_db``) and the
    three time constants, as the broadband and the per-band analyses take them."""
    group.add_argument("--max-itd-ms", type=option_type("max_itd_ms"), default=1.0, metavar="MS",
                       help="largest ITD searched, rounded to whole samples (default 1.0)")
    group.add_argument("--max-ild-db", type=option_type("max_ild_db"), default=max_ild_db,
                       metavar="DB",
                       help=f"ILDs are clipped to +-DB (default {max_ild_db:g})")
    for cue, smoothed in (("ic", "IC"), ("ild", "ILD and power"), ("itd", "ITD")):
        group.add_argument(f"--tau-{cue}-ms", type=option_type(f"tau_{cue}_ms"), default=10.0,
                           metavar="MS",
                           help=f"time constant of the {smoothed} smoothing (default 10)")


def analysis_options(parser: argparse.ArgumentParser) -> None:
    """Add the options of the broadband analysis to ``parser``."""
    group = parser.add_argument_group("analysis (times in ms, levels in dB)")
    _search_and_smoothing_options(group, max_ild_db=MAX_ILD_DB)
    group.add_argument("--engine", choices=ENGINES, default="auto",
                       help="extension: in-process; program: run the vannorel program; "
                            "auto (default): the program if --program names one, else the "
                            "extension if it is found, else the program")
    group.add_argument("--program", metavar="PATH",
                       help="the vannorel program (default: $VANNOREL_PROGRAM, the build "
                            "tree, then PATH)")


def selection_options(parser: argparse.ArgumentParser, with_bands: bool = False) -> None:
    """Add the options that choose the coherent values to ``parser``."""
    group = parser.add_argument_group(
        "coherent values (the first "
        f"{WARMUP_TIME_CONSTANTS:g} time constants, the warm-up, never count)")
    bands = f"; with --bands {BAND_IC_THRESHOLD:g} per band" if with_bands else ""
    group.add_argument("--ic-threshold", type=option_type("ic_threshold"), default=None,
                       metavar="IC",
                       help=f"values with IC above this count as coherent (default "
                            f"{IC_THRESHOLD:g} broadband{bands}, where one clean source stays "
                            f"this coherent from nearly every direction)" if with_bands else
                            f"values with IC above this count as coherent (default "
                            f"{IC_THRESHOLD:g} broadband; bands uses {BAND_IC_THRESHOLD:g} "
                            f"per band)")
    group.add_argument("--rising", action="store_true",
                       help="count a value only if its IC also exceeds the one before")
    group.add_argument("--min-coherent-ms", type=option_type("min_coherent_ms"),
                       default=MIN_COHERENT_MS,
                       metavar="MS",
                       help=f"no medians from coherent values spanning less than this "
                            f"(default {MIN_COHERENT_MS:g})")


def selection(arguments: argparse.Namespace) -> dict:
    """The selection options by name, refused now if they are wrong."""
    threshold = IC_THRESHOLD if arguments.ic_threshold is None else arguments.ic_threshold
    chosen = dict(ic_threshold=threshold, rising=arguments.rising,
                  min_coherent_ms=arguments.min_coherent_ms)
    SelectionRule(**chosen)
    return chosen


def selection_rule(arguments: argparse.Namespace) -> SelectionRule:
    """The `SelectionRule` that the options give."""
    return SelectionRule(**selection(arguments))


def analysis_keywords(arguments: argparse.Namespace) -> dict:
    """The broadband analysis options by name, as `analyze_file` takes them."""
    max_ild_db = MAX_ILD_DB if arguments.max_ild_db is None else arguments.max_ild_db
    return dict(max_itd_ms=arguments.max_itd_ms, max_ild_db=max_ild_db,
                tau_ic_ms=arguments.tau_ic_ms, tau_ild_ms=arguments.tau_ild_ms,
                tau_itd_ms=arguments.tau_itd_ms, program=arguments.program,
                engine=arguments.engine)


def warn(path: object, warnings: List[str]) -> None:
    """Print each warning about the user's file ``path`` on standard error."""
    for warning in warnings:
        print(f"vannorel: warning: {display_name(path)}: {warning}", file=sys.stderr)


def band_options(arguments: argparse.Namespace) -> dict:
    """The per-band analysis options by name, as `analyze_bands_file` takes them."""
    from ..analysis.bands import HEAD_ITD_MS, IC_THRESHOLD as BAND_DEFAULT_THRESHOLD, MAX_ILD_DB

    max_ild_db = MAX_ILD_DB if arguments.max_ild_db is None else arguments.max_ild_db
    return dict(low_hz=arguments.low_hz, high_hz=arguments.high_hz,
                bands_per_erb=arguments.bands_per_erb, envelope=arguments.envelope,
                envelope_above_hz=arguments.envelope_above_hz, hop_ms=arguments.hop_ms,
                tau_ic_ms=arguments.tau_ic_ms, tau_ild_ms=arguments.tau_ild_ms,
                tau_itd_ms=arguments.tau_itd_ms, tau_cycles=arguments.tau_cycles,
                max_itd_ms=arguments.max_itd_ms, max_ild_db=max_ild_db,
                ic_threshold=(BAND_DEFAULT_THRESHOLD if arguments.ic_threshold is None
                              else arguments.ic_threshold), rising=arguments.rising,
                min_coherent_ms=arguments.min_coherent_ms, jobs=arguments.jobs,
                cues=getattr(arguments, "cues", "auto"),
                head_itd_ms=getattr(arguments, "head_itd_ms", HEAD_ITD_MS))


def add_band_options(parser: argparse.ArgumentParser, shared: bool = True) -> None:
    """The per-band options; without ``shared`` only those that the
    broadband analysis does not have too."""
    from ..analysis import bands as b

    group = parser.add_argument_group("filterbank and per-band analysis")
    group.add_argument("--low-hz", type=option_type("low_hz"), default=b.LOW_HZ, metavar="HZ",
                       help=f"lowest centre frequency (default {b.LOW_HZ:g})")
    group.add_argument("--high-hz", type=option_type("high_hz"), default=b.HIGH_HZ,
                       metavar="HZ",
                       help=f"highest centre frequency (default {b.HIGH_HZ:g})")
    group.add_argument("--bands-per-erb", type=option_type("bands_per_erb"),
                       default=b.BANDS_PER_ERB, metavar="N",
                       help="density on the ERB-number scale (default 1)")
    group.add_argument("--envelope", choices=b.ENVELOPE_MODES, default="none",
                       help="take the cues from the bands' envelopes: none, all bands, or "
                            "those above --envelope-above-hz (default none)")
    group.add_argument("--envelope-above-hz", type=option_type("envelope_above_hz"),
                       default=1500.0, metavar="HZ",
                       help="with --envelope above: from this centre frequency (default 1500)")
    group.add_argument("--hop-ms", type=option_type("hop_ms"), default=b.HOP_MS, metavar="MS",
                       help="keep one value per hop in the maps, 0 for every value "
                            f"(default {b.HOP_MS:g}); the statistics see every value")
    group.add_argument("--tau-cycles", type=option_type("tau_cycles"), metavar="N",
                       help="instead of --tau-*-ms: all three time constants N periods of "
                            "each band's centre frequency")
    if not shared:
        return  # batch has these and the selection options of its own
    group.add_argument("--rising", action="store_true",
                       help="count a value only when IC is also above the previous one")
    group.add_argument("--cues", choices=b.CUE_MODES, default="auto",
                       help="where each band's cue comes from: auto (fine structure below "
                            f"{b.CUE_SPLIT_HZ:g} Hz, its aliases told apart by the band below, "
                            "else by the envelope beside it; the Hilbert envelope above), "
                            "fine, envelope, both, or integer (the program's cues at whole "
                            "lags; default auto)")
    group.add_argument("--head-itd-ms", type=float, default=b.HEAD_ITD_MS, metavar="MS",
                       help="the head's largest ITD: ITDs beyond it, and possible period "
                            f"aliases within it, are marked ambiguous (default {b.HEAD_ITD_MS:g})")
    group.add_argument("--min-coherent-ms", type=option_type("min_coherent_ms"),
                       default=b.MIN_COHERENT_MS, metavar="MS",
                       help="no medians from coherent values spanning less than this "
                            f"(default {b.MIN_COHERENT_MS:g})")
    _search_and_smoothing_options(group, max_ild_db=b.MAX_ILD_DB)
    group.add_argument("--ic-threshold", type=option_type("ic_threshold"),
                       default=b.IC_THRESHOLD, metavar="IC",
                       help=f"values with IC above this count as coherent (default "
                            f"{b.IC_THRESHOLD:g} per band, where one source stays coherent "
                            f"from every direction; broadband commands use "
                            f"{IC_THRESHOLD:g})")
    group.add_argument("--jobs", type=job_count, metavar="N",
                       help="threads (default: the CPUs this process may use)")
