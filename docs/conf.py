"""Sphinx configuration of vannorel's documentation.

Built by scripts/test-all with warnings as errors:

    PYTHONPATH=python sphinx-build -W --keep-going -b html docs build/docs

The API reference imports the package from python/ (PYTHONPATH or the
path added below); the extension module is not needed for that. The
pictures are drawn at build time into build/docs-figures/ by
docs/_ext/figures.py (see there), never committed.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(HERE, "_ext"))

project = "vannorel"
author = "the vannorel developers"
copyright = "the vannorel developers"
release = "0.1.0"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "figures",
]

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "Thumbs.db", ".DS_Store"]

myst_enable_extensions = ["dollarmath", "deflist"]
myst_heading_anchors = 3

# The package loads its extension only when an analysis runs, so the
# reference builds without it; the mock covers any import of it all the same.
autodoc_mock_imports = ["vannorel._core"]
autodoc_member_order = "bysource"
# The docstrings name other objects in single backquotes: links where they resolve.
default_role = "py:obj"
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "furo"
html_title = "vannorel"
html_static_path = []
