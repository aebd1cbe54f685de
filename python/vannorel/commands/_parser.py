"""The argument parser of python3 -m vannorel: one subcommand per module of
this package, in the order of the help."""

from __future__ import annotations

import argparse
import typing

from .._release import package_version
from . import analyze, bands, batch, demo, head_demo, hrtf, localize, plot, render, view

#: The commands in the order of the help.
COMMANDS = (analyze, plot, bands, batch, view, demo, render, hrtf, head_demo, localize)


class _Parser(argparse.ArgumentParser):
    """Reports a wrong command line as every other failure: one line and
    status 1."""

    def error(self, message: str) -> "typing.NoReturn":  # type: ignore[override]
        self.exit(1, f"vannorel: error: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of ``python3 -m vannorel``."""
    parser = _Parser(
        prog="python3 -m vannorel",
        description="Binaural cues (ILD, ITD, IC, power) of two-channel recordings.",
    )
    parser.add_argument("--version", action="version", version=f"vannorel {package_version()}",
                        help="print the package's version and end")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    for command in COMMANDS:
        command.add_command(commands)
    return parser
