"""python3 -m vannorel localize: where the sources of a binaural
recording are, from a measured head, as a CSV table of sources, a map of
azimuth over time and a picture."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import soundfile

from ..files._safe_paths import check_writable, outputs_together, refuse_same_files
from ..files.formats import atomic_write
from ..heads._localization_method import (
    COHERENT_SHARE, HOP_MS, IC_THRESHOLD, MAX_SOURCES, MIN_SEPARATION_DEG, MIN_WEIGHT, RISING,
    RULE, RULES,
)
from ..heads.hrtf_cues import table_text
from ..heads.localization import SOURCE_COLUMNS, localize_file
from ..heads.localization_table import head_cues
from ._head_options import CONVENTIONS, ears_option, positive_number, positive_whole, read_head
from ._progress_bar import LONG_RECORDING_S, recording_seconds, terminal_bar


def _share(text: str) -> float:
    value = float(text)
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must lie in (0, 1], not {text}")
    return value


def _head(arguments: argparse.Namespace):
    """The head as localize_file takes it: a SOFA file's table made here
    (the ear order as --ears says, a disagreeing ReceiverPosition named in
    one line), with a bar over its directions on a terminal; a table file
    as given (it loads in milliseconds; its ear order is the one it was
    made with)."""
    if arguments.head.lower().endswith(".npz"):
        if arguments.ears != "responses":
            raise ValueError("--ears applies to a SOFA file; a head's table keeps the ear "
                             "order it was made with (hrtf --table --ears ...)")
        return arguments.head
    try:
        fs = int(soundfile.info(arguments.recording).samplerate)
    except Exception:
        return arguments.head  # localize_file names the unreadable recording
    hrirs = read_head(arguments.head, arguments.ears)  # its warnings as one line each
    with terminal_bar("localize: head's table", "directions") as progress:
        return head_cues(hrirs, fs, ears=arguments.ears, jobs=arguments.jobs, progress=progress)


def _run(arguments: argparse.Namespace) -> int:
    from ..plots.localization_pictures import localization_png

    outputs = [("-o", arguments.output), ("--map", arguments.map), ("--plot", arguments.plot)]
    if arguments.map and Path(arguments.map).suffix.lower() not in (".npz", ".mat"):
        raise ValueError(f"{arguments.map}: the map is written as .npz or .mat")
    refuse_same_files([("the recording", arguments.recording), ("--head", arguments.head)],
                      outputs)
    check_writable(path for _, path in outputs)
    head = _head(arguments)
    long = recording_seconds(arguments.recording) >= LONG_RECORDING_S
    with terminal_bar("localize", "frames", long) as progress:
        found = localize_file(arguments.recording, head=head, rule=arguments.rule,
                              coherent_share=arguments.coherent_share,
                              ic_threshold=arguments.ic_threshold, rising=arguments.rising,
                              max_sources=arguments.max_sources, hop_ms=arguments.hop_ms,
                              min_weight=arguments.min_weight,
                              min_separation_deg=arguments.min_separation_deg,
                              jobs=arguments.jobs, progress=progress)
    text = table_text({name: found.sources[name] for name in SOURCE_COLUMNS}).encode()
    png = localization_png(found, Path(arguments.recording).name) if arguments.plot else None
    # every output appears, or none does
    with outputs_together():
        atomic_write(arguments.output, lambda stream: stream.write(text))
        written = [arguments.output]
        if arguments.map:
            found.save_map(arguments.map)
            written.append(arguments.map)
        if png is not None:
            atomic_write(arguments.plot, lambda stream: stream.write(png))
            written.append(arguments.plot)
    if found.message:
        print(f"vannorel: no sources: {found.message}", file=sys.stderr)
    else:
        print(f"{arguments.recording}: {found.sources['azimuth_deg'].size} source(s), "
              "strongest first (azimuth counter-clockwise, +90 = left):")
        for row in range(found.sources["azimuth_deg"].size):
            print(f"  {found.sources['azimuth_deg'][row]:+7.1f} deg  weight "
                  f"{found.sources['weight'][row]:.3f}  spread "
                  f"{found.sources['spread_deg'][row]:.1f} deg")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def add_command(commands) -> None:
    """Register localize on the subparsers ``commands``."""
    parser = commands.add_parser(
        "localize", help="where the sources are, from a measured head",
        description="Compare the per-band ITD and ILD of a binaural recording with a "
                    "measured head's table (made from the SOFA file by rendering noise at "
                    "every horizontal direction), pool the best direction of every "
                    "moment into a histogram over the full circle, and report its peaks "
                    "as sources, strongest first. Silence, a recording within the "
                    "warm-up, no coherent value or two equal channels give no sources "
                    "and a message (the CSV then has its header only). " + CONVENTIONS)
    parser.add_argument("recording", metavar="RECORDING")
    parser.add_argument("--head", required=True, metavar="SOFA_OR_TABLE",
                        help="the head heard through: a SOFA file (SimpleFreeFieldHRIR; its "
                             "table is made at the recording's rate) or a head's table file "
                             "(.npz, from hrtf --table: the same table, read in milliseconds)")
    ears_option(parser)
    parser.add_argument("-o", "--output", required=True, metavar="SOURCES.csv")
    parser.add_argument("--map", metavar="MAP.npz|MAP.mat",
                        help="also write the azimuth of every moment and the histogram")
    parser.add_argument("--plot", metavar="PICTURE.png", help="also draw the picture")
    parser.add_argument("--max-sources", type=positive_whole, default=MAX_SOURCES, metavar="N",
                        help=f"at most N sources (default {MAX_SOURCES})")
    rule = parser.add_argument_group("which values count")
    rule.add_argument("--rule", choices=RULES, default=RULE,
                      help=f"relative: per band the most coherent share of its values; "
                           f"fixed: IC above the threshold (default {RULE})")
    rule.add_argument("--coherent-share", type=_share, default=COHERENT_SHARE, metavar="SHARE",
                      help=f"share kept by the relative rule (default {COHERENT_SHARE:g})")
    rule.add_argument("--ic-threshold", type=float, default=IC_THRESHOLD, metavar="IC",
                      help=f"threshold of the fixed rule (default {IC_THRESHOLD:g})")
    rule.add_argument("--rising", action=argparse.BooleanOptionalAction, default=RISING,
                      help="also require IC above the band's value one hop before: onsets, "
                           "where the direct sound leads its reflections (default: "
                           f"{'on' if RISING else 'off'})")
    peaks = parser.add_argument_group("peaks of the histogram")
    peaks.add_argument("--min-weight", type=_share, default=MIN_WEIGHT, metavar="SHARE",
                       help=f"a source's least share of the weight (default {MIN_WEIGHT:g})")
    peaks.add_argument("--min-separation-deg", type=positive_number,
                       default=MIN_SEPARATION_DEG, metavar="DEG",
                       help=f"least angle between sources (default {MIN_SEPARATION_DEG:g})")
    parser.add_argument("--hop-ms", type=positive_number, default=HOP_MS, metavar="MS",
                        help=f"one moment every MS (default {HOP_MS:g})")
    parser.add_argument("--jobs", type=positive_whole, metavar="N",
                        help="threads of the per-band analysis (default: every CPU)")
    parser.set_defaults(run=_run)
