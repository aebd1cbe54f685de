"""Pictures of the documentation, drawn when the docs are built.

At the start of a build the package's own commands run on built-in
inputs, exactly as the pages show them: the synthetic demo scene
(``demo``), its per-band maps (``bands --plot``) and, where Debian's
libmysofa1 has installed the MIT KEMAR head, the turn around that head and
its table of cues (``head-demo``), and a source behind on the left
localised through that head (``render``, ``localize``). They write into
``build/docs-figures/`` of the checkout (the variable VANNOREL_DOCS_FIGURES
names another folder), never into the source tree.

A page shows one with

    ```{generated-figure} scene.png
    :alt: ...

    Caption.
    ```

Where a picture could not be drawn (no program or extension built, no
SOFA file), the page says so in its place and the build goes on; with
VANNOREL_DOCS_FIGURES_REQUIRED=1 (as scripts/test-all sets it) a picture
that could not be drawn is a warning, and so an error under -W.
"""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from docutils import nodes
from sphinx.directives.patches import Figure
from sphinx.util import logging

LOGGER = logging.getLogger(__name__)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"

#: Why each picture is missing, filled in by draw_figures.
_MISSING = {}


def figure_folder() -> str:
    return os.environ.get("VANNOREL_DOCS_FIGURES") or os.path.join(ROOT, "build", "docs-figures")


def _required() -> bool:
    return os.environ.get("VANNOREL_DOCS_FIGURES_REQUIRED", "") not in ("", "0")


def _command(*arguments: str) -> list:
    return [sys.executable, "-m", "vannorel", *arguments]


def _jobs(folder: str, scratch: str) -> list:
    """(pictures made, shell commands run in turn) for each independent job."""
    demo = os.path.join(scratch, "demo")
    scene = [
        _command("demo", demo),
        _command("bands", os.path.join(demo, "scene.wav"), "-o", os.path.join(demo, "map.npz"),
                 "--plot", os.path.join(folder, "bands.png")),
    ]
    jobs = [({"scene.png": os.path.join(demo, "scene.png"), "bands.png": None}, scene)]
    head = os.path.join(scratch, "head")
    if os.path.exists(KEMAR):
        jobs.append(({"turn.png": os.path.join(head, "turn.png"),
                      "hrtf.png": os.path.join(head, "hrtf.png")},
                     [_command("head-demo", head, "--sofa", KEMAR)]))
        found = os.path.join(scratch, "localize")
        os.makedirs(found, exist_ok=True)
        behind = os.path.join(found, "behind-left.wav")
        jobs.append(({"localize.png": os.path.join(found, "localize.png")}, [
            _command("render", KEMAR, "--azimuth", "120", "--noise", "2", "-o", behind),
            _command("localize", behind, "--head", KEMAR, "-o",
                     os.path.join(found, "sources.csv"), "--plot",
                     os.path.join(found, "localize.png"))]))
    else:
        _MISSING["turn.png"] = _MISSING["hrtf.png"] = f"no {KEMAR} (Debian's libmysofa1)"
        _MISSING["localize.png"] = _MISSING["turn.png"]
    return jobs


def _environment() -> dict:
    environment = dict(os.environ)
    python = os.path.join(ROOT, "python")
    environment["PYTHONPATH"] = os.pathsep.join(
        p for p in (python, environment.get("PYTHONPATH", "")) if p)
    environment.setdefault("MPLBACKEND", "Agg")
    return environment


def _run_job(commands: list, environment: dict, scratch: str):
    """Runs the commands of one job in turn; the first failure's message, or None."""
    for command in commands:
        result = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, cwd=ROOT)
        if result.returncode != 0:
            lines = result.stderr.strip().splitlines() or [f"status {result.returncode}"]
            shown = " ".join(command[3:]).replace(scratch + os.sep, "")
            return f"`python3 -m vannorel {shown}` failed: {lines[-1]}"
    return None


def draw_figures(app) -> None:
    folder = figure_folder()
    os.makedirs(folder, exist_ok=True)
    _MISSING.clear()
    environment = _environment()
    with tempfile.TemporaryDirectory(prefix=".drawing-", dir=folder) as scratch:
        jobs = _jobs(folder, scratch)
        for pictures, _ in jobs:
            for name in pictures:
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
        # The jobs are independent (the head's takes longest): all run at once.
        with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            failures = list(pool.map(lambda job: _run_job(job[1], environment, scratch),
                                         jobs))
        for (pictures, _), failure in zip(jobs, failures):
            for name, made in pictures.items():
                target = os.path.join(folder, name)
                if failure is None and made is not None and os.path.exists(made):
                    os.replace(made, target)
                if not os.path.exists(target):
                    _MISSING[name] = failure or f"{name} was not drawn"
    for name, reason in sorted(_MISSING.items()):
        text = f"picture {name} not drawn: {reason}"
        if _required():
            LOGGER.warning(text)
        else:
            LOGGER.info(text)


class GeneratedFigure(Figure):
    """A figure whose picture draw_figures made in the figure folder."""

    def run(self):
        name = self.arguments[0]
        path = os.path.join(figure_folder(), name)
        if not os.path.exists(path):
            reason = _MISSING.get(name, "not drawn in this build")
            text = (f"(The picture {name} is drawn when the documentation is built with "
                    f"the program or its extension built; here: {reason}.)")
            return [nodes.paragraph(text, "", nodes.emphasis(text, text))]
        env = self.state.document.settings.env
        document_folder = os.path.dirname(env.doc2path(env.docname))
        self.arguments[0] = os.path.relpath(path, document_folder)
        env.note_dependency(path)
        return super().run()


def setup(app):
    app.connect("builder-inited", draw_figures)
    app.add_directive("generated-figure", GeneratedFigure)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
