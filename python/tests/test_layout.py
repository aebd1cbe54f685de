"""The package's layout: every module imports on its own in a fresh
interpreter, the package's own imports form no cycle and run one way
between subpackages, and the public names are where callers find them."""

from __future__ import annotations

import ast
import importlib
import subprocess
import sys
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List, Optional, Set, Tuple

import pytest

import vannorel

PACKAGE = Path(vannorel.__file__).resolve().parent
PACKAGE_ROOT = PACKAGE.parent

#: Who may import whom: a module imports only from its own group or from
#: a group of a lower rank. The top level (the package's front, the
#: ``python3 -m`` entry and the earlier path of the per-band analysis)
#: sees everything; the private top-level helpers see nothing of the
#: package.
RANKS = {
    "vannorel": 8,
    "vannorel.commands": 7,
    "vannorel.plots": 6,
    "vannorel.heads": 5,
    "vannorel.batch": 5,
    "vannorel.analysis": 4,
    "vannorel.statistics": 3,
    "vannorel.files": 2,
    "vannorel._private": 1,
}

#: The public names of ``vannorel`` that callers use (its ``__all__``),
#: each with the subpackage that holds it now.
PUBLIC = {
    "vannorel": ["ExtensionNotFoundError", "FormatError", "ProgramError", "ProgramNotFoundError",
                 "RecordingError", "VannorelError"],
    "vannorel.analysis": ["BandCues", "CueStream", "analyze", "analyze_bands",
                          "analyze_bands_file", "analyze_file", "analyze_samples",
                          "band_time_constants_ms", "center_frequencies", "centre_frequencies",
                          "find_program",
                          "hop_samples", "lag_range", "load_extension", "smoothing_constant",
                          "time_constant_ms"],
    "vannorel.statistics": ["CueAccumulator", "CueStatistics", "SelectionRule", "coherent_frames",
                            "coherent_summary", "cue_statistics", "warmup_frames"],
    "vannorel.files": ["Cues", "load_cues", "load_hdf5_cues", "read_cues", "read_recording",
                       "read_samples", "save_cues", "save_hdf5_cues", "write_cues",
                       "write_recording",
                       "write_samples"],
    "vannorel.heads": ["HeadTable", "HrirCues", "HrirSet", "Rendering", "SofaError", "head_table",
                       "hrir_cues", "read_sofa", "render",
                       # added since: SOFA checks, the head's band table, rooms
                       "HeadBandTable", "HeadTableError", "ImageSources", "SofaWarning",
                       "image_sources", "make_head_table", "render_room",
                       # localisation
                       "Localization", "localize", "localize_file"],
    "vannorel.plots": ["draw_bands", "draw_cues", "plot_bands", "plot_cues"],
    "vannorel.batch": ["run_batch", "summarise_recording", "summarize_recording"],
}


def module_files(package: Path = PACKAGE) -> Dict[str, Path]:
    """Every source module of the package by dotted name (packages by the
    name of their ``__init__``)."""
    modules = {}
    for path in sorted(package.rglob("*.py")):
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        modules[".".join(parts)] = path
    return modules


def group(name: str) -> str:
    """The layer a module belongs to: its subpackage, ``vannorel`` for the
    package's front, ``vannorel._private`` for the private top-level
    helpers."""
    parts = name.split(".")
    if len(parts) == 1:
        return "vannorel"
    if (PACKAGE / parts[1]).is_dir():
        return ".".join(parts[:2])
    return "vannorel._private" if parts[1].startswith("_") and parts[1] != "__main__" else "vannorel"


def imported_modules(name: str, path: Path, modules: Set[str], implicit: bool = True) -> Set[str]:
    """The package's own modules that module ``name`` imports, anywhere
    in its source (in functions too), with (``implicit``) the packages
    whose ``__init__`` that runs first. The compiled extension is no
    source."""
    is_package = path.name == "__init__.py"
    here = name.split(".") if is_package else name.split(".")[:-1]
    found: Set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(), filename=str(path))):
        targets: List[str] = []
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module.split(".") if node.module else []
            if node.level:
                base = here[:len(here) - node.level + 1] + base
            stem = ".".join(base)
            for alias in node.names:
                if alias.name == "_core":
                    continue  # the compiled extension
                child = f"{stem}.{alias.name}"
                targets.append(child if child in modules else stem)
        for target in targets:
            found.add(target)
            if not implicit:
                continue
            parts = target.split(".")
            ancestors = {".".join(name.split(".")[:end]) for end in range(1, name.count(".") + 2)}
            # the packages whose __init__ runs before the target, but for the importer's own
            found.update(".".join(parts[:end]) for end in range(1, len(parts))
                         if ".".join(parts[:end]) not in ancestors)
    return {t for t in found if t in modules and t != name}


def import_graph(package: Path = PACKAGE, implicit: bool = True) -> Dict[str, Set[str]]:
    """Module name to the modules it imports (see `imported_modules`)."""
    files = module_files(package)
    return {name: imported_modules(name, path, set(files), implicit)
            for name, path in files.items()}


def find_cycle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """One cycle of ``graph`` as the list of its modules, or None."""
    state: Dict[str, int] = {}  # 1: on the current path, 2: done
    path: List[str] = []

    def visit(node: str) -> Optional[List[str]]:
        state[node] = 1
        path.append(node)
        for successor in sorted(graph.get(node, ())):
            if state.get(successor) == 1:
                return path[path.index(successor):] + [successor]
            if successor not in state:
                cycle = visit(successor)
                if cycle:
                    return cycle
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def upward_imports(graph: Dict[str, Set[str]]) -> List[Tuple[str, str]]:
    """The imports between groups that do not run down the ranks."""
    return sorted((source, target) for source, targets in graph.items() for target in targets
                  if group(source) != group(target)
                  and RANKS[group(source)] <= RANKS[group(target)])


def longest_chain(graph: Dict[str, Set[str]]) -> List[str]:
    """The longest path of imports (the graph has no cycle)."""
    best: Dict[str, List[str]] = {}

    def chain(node: str) -> List[str]:
        if node not in best:
            tails = [chain(successor) for successor in graph[node]]
            best[node] = [node] + max(tails, key=len, default=[])
        return best[node]

    return max((chain(node) for node in graph), key=len)


def test_every_subpackage_has_a_rank_and_says_what_it_offers():
    subpackages = {f"vannorel.{p.name}" for p in PACKAGE.iterdir() if (p / "__init__.py").exists()}
    assert subpackages | {"vannorel", "vannorel._private"} == set(RANKS)
    for name in subpackages:
        assert (importlib.import_module(name).__doc__ or "").strip(), f"{name} has no docstring"


def test_the_package_imports_form_no_cycle_and_run_down_the_ranks():
    graph = import_graph()
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph) or [])
    assert upward_imports(graph) == []
    assert all(not graph[name] for name in graph if group(name) == "vannorel._private")


@pytest.mark.parametrize("graph, cycle, upward", [
    ({"vannorel.files.a": {"vannorel.files.b"}, "vannorel.files.b": {"vannorel.files.a"}},
     ["vannorel.files.a", "vannorel.files.b", "vannorel.files.a"], []),
    ({"vannorel.files.a": {"vannorel.analysis.b"}, "vannorel.analysis.b": set()},
     None, [("vannorel.files.a", "vannorel.analysis.b")]),
    ({"vannorel.heads.a": {"vannorel.batch.b"}, "vannorel.batch.b": set()},  # same rank
     None, [("vannorel.heads.a", "vannorel.batch.b")]),
    ({"vannorel._errors": {"vannorel.files.a"}, "vannorel.files.a": set()},
     None, [("vannorel._errors", "vannorel.files.a")]),
    ({"vannorel.commands.a": {"vannorel.files.a"}, "vannorel.files.a": {"vannorel._errors"},
      "vannorel._errors": set()}, None, []),
])
def test_the_checks_find_cycles_and_imports_that_run_up(graph, cycle, upward):
    assert find_cycle(graph) == cycle
    assert upward_imports(graph) == upward


def test_the_graph_sees_lazy_relative_and_package_imports(tmp_path):
    package = tmp_path / "vannorel"
    for folder in ("files", "analysis"):
        (package / folder).mkdir(parents=True)
        (package / folder / "__init__.py").write_text("")
    (package / "__init__.py").write_text("from .analysis import b\n")
    (package / "_errors.py").write_text("")
    (package / "files" / "a.py").write_text(
        "def later():\n    from ..analysis.b import run\n    from .. import _core\n")
    (package / "analysis" / "b.py").write_text("from .._errors import E\nfrom ..files import a\n")
    graph = import_graph(package)
    assert graph["vannorel.files.a"] == {"vannorel.analysis", "vannorel.analysis.b"}
    assert graph["vannorel.analysis.b"] == {"vannorel._errors", "vannorel.files",
                                            "vannorel.files.a"}
    assert graph["vannorel"] == {"vannorel.analysis", "vannorel.analysis.b"}
    assert find_cycle(graph) == ["vannorel.analysis.b", "vannorel.files.a", "vannorel.analysis.b"]


def test_every_module_imports_first_in_a_fresh_interpreter():
    """Each module entered first, as a caller or a worker process may:
    a cycle at run time fails here with a partly initialised module."""
    def first_import(name: str) -> Tuple[str, str]:
        done = subprocess.run(
            [sys.executable, "-c", f"import importlib; importlib.import_module({name!r})"],
            cwd=PACKAGE_ROOT, capture_output=True, text=True)
        return name, done.stderr.strip().splitlines()[-1] if done.returncode else ""

    names = [name for name in module_files() if name != "vannorel.__main__"]
    with ThreadPoolExecutor(max_workers=4) as pool:
        failed = {name: error for name, error in pool.map(first_import, names) if error}
    assert failed == {}


def test_public_names_are_the_same_objects_from_the_top_and_their_subpackages():
    expected = sorted(n for names in PUBLIC.values() for n in names)
    assert sorted(vannorel.__all__) == expected
    for package, names in PUBLIC.items():
        module = importlib.import_module(package)
        for name in names:
            assert getattr(vannorel, name) is getattr(module, name), f"{package}.{name}"
    for package in PUBLIC:
        module = importlib.import_module(package)
        assert all(hasattr(module, n) for n in getattr(module, "__all__", []))


def test_the_module_paths_that_callers_were_shown_still_work():
    import vannorel.analysis.bands
    import vannorel.bands
    from vannorel.bands import analyze_bands

    assert vannorel.bands is vannorel.analysis.bands
    assert analyze_bands is vannorel.analyze_bands
    script = re.search(r'^vannorel-py = "(.+)"$', (PACKAGE_ROOT / "pyproject.toml").read_text(),
                       re.M)
    module, _, function = script.group(1).partition(":")
    assert getattr(importlib.import_module(module), function) is vannorel.commands.main


def test_python_m_vannorel_and_the_entry_point_give_the_same_help():
    helps = [subprocess.run(command, cwd=PACKAGE_ROOT, capture_output=True, text=True)
             for command in ([sys.executable, "-m", "vannorel", "--help"],
                             [sys.executable, "-c", "from vannorel.commands import main; "
                                                    "raise SystemExit(main(['--help']))"])]
    assert [h.returncode for h in helps] == [0, 0]
    assert helps[0].stdout == helps[1].stdout
    for command in ("analyze", "plot", "bands", "batch", "demo", "render", "hrtf", "head-demo"):
        assert command in helps[0].stdout


@pytest.mark.parametrize("source", ["from vannorel import analyze\n",
                                    "def later():\n    from .. import find_program\n"])
def test_an_import_of_the_package_front_from_inside_runs_up(tmp_path, source):
    package = tmp_path / "vannorel"
    (package / "files").mkdir(parents=True)
    (package / "__init__.py").write_text("from .files import a\n")
    (package / "files" / "__init__.py").write_text("")
    (package / "files" / "a.py").write_text(source)
    graph = import_graph(package)
    assert ("vannorel.files.a", "vannorel") in upward_imports(graph)
    assert find_cycle(graph) == ["vannorel", "vannorel.files.a", "vannorel"]


def test_the_checkout_is_found_from_the_modules_in_their_folders(tmp_path):
    """The program and the extension of the checkout's build tree, and the
    folder that a Slurm task puts on its path, seen from the modules'
    own places in the subpackages."""
    import os

    from vannorel.batch import on_slurm

    assert on_slurm._PACKAGE_PARENT == PACKAGE_ROOT
    repository = PACKAGE_ROOT.parent
    if not (repository / "build" / "release" / "vannorel").is_file():
        pytest.skip("no release build in this checkout")
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("VANNOREL_PROGRAM", "VANNOREL_EXTENSION")}
    environment["PYTHONPATH"] = os.fspath(PACKAGE_ROOT)
    done = subprocess.run(
        [sys.executable, "-c", "import vannorel; print(vannorel.find_program()); "
                               "print(vannorel.load_extension().__file__)"],
        cwd=tmp_path, env=environment, capture_output=True, text=True, check=True)
    program, extension = (Path(line).resolve() for line in done.stdout.splitlines())
    assert program == repository / "build" / "release" / "vannorel"
    assert extension.is_relative_to(repository)


def layout_figures(package: Path = PACKAGE) -> str:
    """Modules per folder, the largest module, the longest chain of the
    package's own imports, and cycles, as text (``python3 test_layout.py
    [PACKAGE-FOLDER]``, with the package importable)."""
    files = module_files(package)
    folders: Dict[str, List[int]] = {}
    for name, path in files.items():
        folder = path.parent.relative_to(package.parent).as_posix()
        folders.setdefault(folder, []).append(len(path.read_text().splitlines()))
    lines = [f"{folder + '/':22s} {len(sizes):3d} modules {sum(sizes):5d} lines"
             for folder, sizes in sorted(folders.items())]
    largest = max(files, key=lambda n: len(files[n].read_text().splitlines()))
    lines.append(f"largest: {largest} ({len(files[largest].read_text().splitlines())} lines)")
    for implicit, what in ((False, "import statements"),
                           (True, "with the package __init__ run first")):
        graph = import_graph(package, implicit)
        chain = longest_chain(acyclic(graph))
        lines += [f"{what}: {sum(len(t) for t in graph.values())} imports between modules; "
                  f"longest chain {len(chain)} modules: {' -> '.join(chain)}"]
    lines.append(f"cycles: {cycles(import_graph(package))}")
    return "\n".join(lines)


def acyclic(graph: Dict[str, Set[str]]) -> Dict[str, Set[str]]:
    """``graph`` without the edges that close a cycle (those to a module
    on the current path of a depth-first walk)."""
    kept = {node: set(targets) for node, targets in graph.items()}
    while True:
        cycle = find_cycle(kept)
        if cycle is None:
            return kept
        kept[cycle[-2]].discard(cycle[-1])


def cycles(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """The cycles that `acyclic` breaks, one per edge it removes."""
    found, kept = [], {node: set(targets) for node, targets in graph.items()}
    while True:
        cycle = find_cycle(kept)
        if cycle is None:
            return found
        found.append(cycle)
        kept[cycle[-2]].discard(cycle[-1])


if __name__ == "__main__":
    print(layout_figures(Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else PACKAGE))
