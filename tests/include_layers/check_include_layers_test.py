#!/usr/bin/python3
"""check_include_layers_test.py CHECKER SRC: the source tree passes the
include check, and copies of it with one include planted that runs back up
(or is written the old flat way) fail it, naming the file and the line."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

checker, src = sys.argv[1], Path(sys.argv[2])

# (file to plant in, include planted, what the message must say)
PLANTED = [
    ("vannorel/kernels/lag_lanes.h", "vannorel/analysis/cue_analysis.h",
     'kernels includes "vannorel/analysis/cue_analysis.h" of the higher layer analysis'),
    ("vannorel/numerics/portable_math.cpp", "vannorel/kernels/lag_formulas.h",
     "numerics includes"),
    ("vannorel/analysis/cue_stream.cpp", "vannorel/bands/filterbank.h", "of the higher layer bands"),
    ("vannorel/bands/filterbank.h", "vannorel/files/signal_files.h", "of the higher layer files"),
    ("vannorel/files/signal_files.cpp", "cli/program.h", "of the higher layer cli"),
    ("vannorel/vannorel.h", "cli/program.h", "the library includes the command line"),
    ("vannorel/analysis/cue_analysis.cpp", "lag_formulas.h", "is not written"),
]


def run(tree):
    return subprocess.run([sys.executable, checker, str(tree)], capture_output=True, text=True)


failures = []
clean = run(src)
if clean.returncode != 0:
    failures.append(f"the source tree fails the check:\n{clean.stdout}")

for target, include, message in PLANTED:
    with tempfile.TemporaryDirectory() as scratch:
        tree = Path(scratch) / "src"
        shutil.copytree(src, tree)
        path = tree / target
        lines = path.read_text().splitlines()
        # Planted after the first line, where includes of any file may stand.
        lines.insert(1, f'#include "{include}"')
        path.write_text("\n".join(lines) + "\n")
        result = run(tree)
        expected_place = f"{target}:2:"
        if result.returncode != 1 or expected_place not in result.stdout or message not in result.stdout:
            failures.append(f"{include} planted in {target}: status {result.returncode}, "
                            f"output {result.stdout!r}")

with tempfile.TemporaryDirectory() as scratch:
    tree = Path(scratch) / "src"
    shutil.copytree(src, tree)
    (tree / "stray.h").write_text("#pragma once\n")
    result = run(tree)
    if result.returncode != 1 or "stray.h: not in a layer's folder" not in result.stdout:
        failures.append(f"a file outside the layers passed: {result.stdout!r}")

missing = run(src / "no-such-folder")
if missing.returncode != 2 or "is not a folder" not in missing.stderr:
    failures.append(f"a missing folder gave status {missing.returncode}: {missing.stderr!r}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
