"""The command line ``python3 -m vannorel COMMAND`` (and the vannorel-py
script): one module per command (analyze, plot, bands, batch, view,
demo, render, hrtf, head-demo), the parser that assembles them and `main`,
which runs one command line and returns its exit status."""

from ._main import main
from ._parser import build_parser

__all__ = ["build_parser", "main"]
