"""The room options of the render command: a shoebox room rendered by
the image-source method (`vannorel.heads.rooms`)."""

from __future__ import annotations

import argparse
import math
from typing import List

import numpy as np

from ..heads.rendering import Rendering
from ..heads.rooms import MAX_ORDER, ORDER, REFLECTION, render_room
from ..heads.sofa import HrirSet

ROOM_OPTIONS = ("listener", "source_position", "reflection", "order")


def _position(text: str) -> List[float]:
    """"X,Y,Z": three finite numbers."""
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 3 or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"expected three finite numbers X,Y,Z (metres), "
                                         f"not {text!r}")
    return values


def _reflection(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and 0.0 <= value < 1.0):
        raise argparse.ArgumentTypeError(f"must be at least 0 and below 1, not {text}")
    return value


def _order(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 0 <= value <= MAX_ORDER:
        raise argparse.ArgumentTypeError(f"must be from 0 to {MAX_ORDER}, not {text}")
    return value


def add_room_options(parser: argparse.ArgumentParser, where) -> None:
    """``--room`` beside ``--azimuth`` in the group ``where``, and the
    options that place the listener and the source in it."""
    where.add_argument("--room", type=_position, metavar="LENGTH,WIDTH,HEIGHT",
                       help="a shoebox room (metres; x along its length, y its width, z up), "
                            "rendered by the image-source method; with --listener and "
                            "--source-position")
    group = parser.add_argument_group(
        "room (--room)", "The listener looks along +x, +y on the left, z up. Every image up "
                         "to --order reflections arrives after its distance over 343 m/s, "
                         "attenuated by 1/distance (m) and by --reflection per wall, through "
                         "the measured response nearest its direction; fractional delays by "
                         "a windowed sinc of 32 taps.")
    group.add_argument("--listener", type=_position, metavar="X,Y,Z",
                       help="the listener's head centre (m)")
    group.add_argument("--source-position", type=_position, metavar="X,Y,Z",
                       help="the source (m)")
    group.add_argument("--reflection", type=_reflection, metavar="R",
                       help=f"pressure reflection of every wall, 0 <= R < 1 (default "
                            f"{REFLECTION:g})")
    group.add_argument("--order", type=_order, metavar="K",
                       help=f"images up to K reflections, 0 to {MAX_ORDER} (default {ORDER})")


def check_room_arguments(arguments: argparse.Namespace) -> None:
    """The room options together, or none of them."""
    given = [name for name in ROOM_OPTIONS if getattr(arguments, name) is not None]
    flag = lambda name: "--" + name.replace("_", "-")  # noqa: E731
    if arguments.room is None:
        if given:
            raise ValueError(f"{', '.join(map(flag, given))} place a source in a room: give "
                             f"--room LENGTH,WIDTH,HEIGHT")
        return
    missing = [flag(name) for name in ("listener", "source_position")
               if getattr(arguments, name) is None]
    if missing:
        raise ValueError(f"--room needs {' and '.join(missing)}")
    if arguments.elevation != 0.0:
        raise ValueError("--elevation does not apply in a room: the direction comes from "
                         "--listener and --source-position")


def render_in_room(arguments: argparse.Namespace, source: np.ndarray, fs: int,
                   hrirs: HrirSet) -> Rendering:
    """The scene in the room of ``arguments``, and a line about it."""
    reflection = REFLECTION if arguments.reflection is None else arguments.reflection
    order = ORDER if arguments.order is None else arguments.order
    scene = render_room(source, fs, hrirs, room=arguments.room, listener=arguments.listener,
                        source_position=arguments.source_position, reflection=reflection,
                        order=order)
    images = scene.images
    print(f"room {'x'.join(f'{v:g}' for v in arguments.room)} m: {len(images)} images up to "
          f"order {order} (reflection {reflection:g}); the direct sound from azimuth "
          f"{images.azimuth[0]:.1f}, elevation {images.elevation[0]:.1f} at "
          f"{images.distance[0]:.3f} m, arriving after {1000 * images.delay_s[0]:.3f} ms")
    return scene
