"""The examples that README.md and the pages of docs/ show, run as a
reader would run them, so that they cannot go stale.

A fenced block runs when the line before it (blank lines apart) is the
comment ``<!-- runs -->``; ``<!-- runs: kemar -->`` marks one that needs
Debian's MIT KEMAR head (skipped without it). The runnable blocks of one
page run in their order in one fresh folder, so a later block reads the
files an earlier one wrote; each must end with status 0. A block marked
``<!-- prints -->`` right after a runnable one is what that one prints,
line for line. Languages: ``sh`` (bash, with ``vannorel`` and ``python3``
on PATH being the program under test and this interpreter), ``python``
and ``matlab`` (run in Octave, skipped without it).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import pytest

from conftest import PACKAGE_ROOT
from sofa_files import KEMAR

ROOT = PACKAGE_ROOT.parent
MARK = re.compile(r"^<!--\s*(runs|prints)(?::\s*([\w-]+))?\s*-->\s*$")
FENCE = re.compile(r"^(`{3,})\s*([\w-]*)\s*$")
LANGUAGES = ("sh", "python", "matlab")
NEEDS = ("kemar",)


@dataclass
class Block:
    page: str
    line: int           # of the opening fence, counted from 1
    kind: str           # "runs" or "prints"
    language: str
    text: str
    needs: Optional[str] = None
    prints: Optional[str] = None   # what a "prints" block after it holds


def extract_blocks(text: str, page: str = "page") -> List[Block]:
    """The marked blocks of a Markdown text, each "prints" block attached
    to the runnable one before it. Raises ValueError on a mark that is
    not followed by a fenced block, a runnable block in a language that
    cannot run, or a "prints" block with no runnable block before it."""
    lines = text.splitlines()
    blocks: List[Block] = []
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i].strip())
        if not mark:
            i += 1
            continue
        kind, needs = mark.group(1), mark.group(2)
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        fence = FENCE.match(lines[j].strip()) if j < len(lines) else None
        if not fence:
            raise ValueError(f"{page}:{i + 1}: <!-- {kind} --> is not followed by a fenced block")
        ticks, language = fence.groups()
        end = j + 1
        while end < len(lines) and lines[end].strip() != ticks:
            end += 1
        if end == len(lines):
            raise ValueError(f"{page}:{j + 1}: the fenced block is not closed")
        body = "\n".join(lines[j + 1:end]) + "\n"
        if kind == "runs":
            if language not in LANGUAGES:
                raise ValueError(f"{page}:{j + 1}: cannot run a block of {language or 'no language'}"
                                 f" (runnable: {', '.join(LANGUAGES)})")
            if needs is not None and needs not in NEEDS:
                raise ValueError(f"{page}:{i + 1}: unknown need {needs!r}")
            blocks.append(Block(page, j + 1, kind, language, body, needs))
        else:
            if not blocks or blocks[-1].prints is not None:
                raise ValueError(f"{page}:{i + 1}: <!-- prints --> with no runnable block before it")
            blocks[-1].prints = body
        i = end + 1
    return blocks


def pages() -> List[Path]:
    return [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]


def _page_id(path: Path) -> str:
    try:
        return path.relative_to(ROOT).as_posix()
    except ValueError:
        return path.name


def _environment(bin_folder: Path, program: Path) -> dict:
    bin_folder.mkdir()
    (bin_folder / "vannorel").symlink_to(program)
    (bin_folder / "python3").symlink_to(sys.executable)
    environment = dict(os.environ)
    environment.update(
        PATH=os.pathsep.join([os.fspath(bin_folder), environment.get("PATH", "")]),
        PYTHONPATH=os.fspath(PACKAGE_ROOT),
        VANNOREL_PROGRAM=os.fspath(program),
        MPLBACKEND="Agg",
    )
    return environment


def _command(block: Block, folder: Path, number: int) -> list:
    if block.language == "sh":
        return ["bash", "-euo", "pipefail", "-c", block.text]
    if block.language == "python":
        return [sys.executable, "-c", block.text]
    script = folder / f"example_{number}.m"
    script.write_text(block.text)
    return ["octave-cli", "--no-gui", "--quiet", "--norc", os.fspath(script)]


def _skip_reason(block: Block) -> Optional[str]:
    if block.needs == "kemar" and not os.path.exists(KEMAR):
        return f"no {KEMAR}"
    if block.language == "matlab" and shutil.which("octave-cli") is None:
        return "no octave-cli"
    return None


def run_page(path: Path, folder: Path, program: Path) -> List[str]:
    """Runs the page's blocks in ``folder``; the blocks skipped, with why."""
    blocks = extract_blocks(path.read_text(encoding="utf-8"), _page_id(path))
    environment = _environment(folder / ".bin", program)
    skipped = []
    for number, block in enumerate(blocks):
        reason = _skip_reason(block)
        if reason:
            skipped.append(f"line {block.line}: {reason}")
            continue
        result = subprocess.run(_command(block, folder, number), cwd=folder, env=environment,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=300)
        where = f"{block.page}, block at line {block.line}"
        assert result.returncode == 0, (f"{where} ended with status {result.returncode}:\n"
                                        f"{result.stdout}{result.stderr}")
        if block.prints is not None:
            assert result.stdout.rstrip("\n").splitlines() == block.prints.rstrip("\n").splitlines(), \
                f"{where} printed\n{result.stdout}instead of\n{block.prints}"
    return skipped


@pytest.mark.parametrize("path", pages(), ids=_page_id)
def test_page_examples_run(path, tmp_path, program, core):
    skipped = run_page(path, tmp_path, program)
    if skipped:
        pytest.skip(f"{_page_id(path)}: " + "; ".join(skipped))


def test_front_page_has_its_three_examples():
    """The front page's examples (command line, Python, per band) stay marked."""
    blocks = extract_blocks((ROOT / "README.md").read_text(encoding="utf-8"))
    assert len(blocks) >= 3
    assert {b.language for b in blocks} >= {"sh", "python"}
    assert any("analyze_bands" in b.text or " bands " in b.text for b in blocks)


@pytest.mark.parametrize("text, message", [
    ("<!-- runs -->\nplain text\n", "is not followed by a fenced block"),
    ("<!-- runs -->\n", "is not followed by a fenced block"),
    ("<!-- runs -->\n```sh\necho\n", "is not closed"),
    ("<!-- runs -->\n```cmake\nx()\n```\n", "cannot run a block of cmake"),
    ("<!-- runs -->\n```\nx\n```\n", "cannot run a block of no language"),
    ("<!-- runs: gpu -->\n```sh\necho\n```\n", "unknown need 'gpu'"),
    ("<!-- prints -->\n```\nx\n```\n", "with no runnable block before it"),
    ("<!-- runs -->\n```sh\necho\n```\n<!-- prints -->\n```\n\n```\n<!-- prints -->\n```\n\n```\n",
     "with no runnable block before it"),
])
def test_malformed_marks_are_refused(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        extract_blocks(text)


def test_marks_attach_outputs_and_needs():
    text = ("intro\n\n<!-- runs -->\n\n````python\nprint('```')\n````\n"
            "<!-- prints -->\n````text\n```\n````\n\n"
            "```sh\nnot marked\n```\n"
            "<!-- runs: kemar -->\n```sh\necho head\n```\n")
    blocks = extract_blocks(text)
    assert [(b.language, b.text, b.prints, b.needs, b.line) for b in blocks] == [
        ("python", "print('```')\n", "```\n", None, 5),
        ("sh", "echo head\n", None, "kemar", 17),
    ]


def test_a_wrong_output_fails(tmp_path, program):
    page = tmp_path / "page.md"
    page.write_text("<!-- runs -->\n```sh\necho 1\n```\n<!-- prints -->\n```\n2\n```\n")
    (tmp_path / "run").mkdir()
    with pytest.raises(AssertionError, match="printed"):
        run_page(page, tmp_path / "run", program)


def test_a_failing_block_fails(tmp_path, program):
    page = tmp_path / "page.md"
    page.write_text("<!-- runs -->\n```python\nraise SystemExit(3)\n```\n")
    (tmp_path / "run").mkdir()
    with pytest.raises(AssertionError, match="status 3"):
        run_page(page, tmp_path / "run", program)


def test_api_reference_lists_every_public_name():
    """The reference documents each name of ``vannorel.__all__`` once, and no other."""
    import vannorel

    text = (ROOT / "docs" / "reference" / "api.md").read_text(encoding="utf-8")
    documented = re.findall(r"^\.\. auto(?:function|class):: vannorel\.(\w+)$", text, re.MULTILINE)
    assert sorted(documented) == sorted(set(documented)), "a name documented twice"
    assert set(documented) == set(vannorel.__all__)


#: A path of the repository inside inline code, e.g. `src/filterbank.*` or
#: `bench/run_benchmark.sh build/release 9` (its first word).
REPOSITORY_PATH = re.compile(
    r"`[^`\n]*?((?<![\w./-])(?:src|tests|bench|scripts|python|cmake|fuzz|examples|docs)/[^`\s]*)")


def named_paths(text: str) -> List[str]:
    return [m.group(1).rstrip(".,;:)") for m in REPOSITORY_PATH.finditer(text)]


def test_named_paths_are_found():
    assert named_paths("see `src/a.h`, `bench/run.sh build/release 9` and "
                       "`build/release/bench/x` or `ctest -R X` (`tests/fault_*`).") == [
        "src/a.h", "bench/run.sh", "tests/fault_*"]


@pytest.mark.parametrize("path", pages(), ids=_page_id)
def test_files_the_pages_name_exist(path):
    """Every file or folder of the repository that a page names is there
    (a built program by the name of its source: `bench/ild_cost`)."""
    missing = [name for name in named_paths(path.read_text(encoding="utf-8"))
               if not (list(ROOT.glob(name)) or list(ROOT.glob(name + ".*")))]
    assert not missing, f"{_page_id(path)} names files that are not in the repository: {missing}"
