"""One band analysis of the extension shared by Python threads: calls
wait for each other, nothing is lost or counted twice, nothing crashes or
hangs. Each case runs in a process of its own, so that a crash is a
failure of its case and not of the whole run."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from process_support import PACKAGE_ROOT

SETUP = """
import threading
import numpy as np
from vannorel import bands
FS, BLOCK, BLOCKS = 8000, 1000, 24
run = bands._Bands(FS, **bands._bands_options(dict(high_hz=2000, hop_ms=1, jobs=2)))
analysis, D, hop = run.analysis, run.maxitds, run.hop
x = (0.1 * np.random.default_rng(3).standard_normal(BLOCK)).astype(np.float32)
def push(times):
    for _ in range(times):
        analysis.push(x, x)
def kept(samples):  # the values at the hop of a recording of this length
    return -(-(samples - 2 * D) // hop)
"""

CASES = {
    "take_series beside a push": """
taken = []
def take():
    while pusher.is_alive():
        taken.append(analysis.take_series(0)["ic"].size)
        analysis.statistics(1)
pusher = threading.Thread(target=push, args=(BLOCKS,))
taker = threading.Thread(target=take)
pusher.start(); taker.start(); pusher.join(); taker.join()
assert analysis.finish()
taken.append(analysis.take_series(0)["ic"].size)
assert sum(taken) == kept(BLOCKS * BLOCK), (sum(taken), kept(BLOCKS * BLOCK))
""",
    "two pushers": """
pushers = [threading.Thread(target=push, args=(BLOCKS // 2,)) for _ in range(2)]
for p in pushers: p.start()
for p in pushers: p.join()
assert analysis.finish()
assert analysis.take_series(0)["ic"].size == kept(BLOCKS * BLOCK)
assert analysis.values_per_band == BLOCKS * BLOCK - 2 * D
""",
    "finish beside a push": """
pusher = threading.Thread(target=push, args=(BLOCKS,))
pusher.start()
analysis.statistics(0)
pusher.join()
assert analysis.finish()
assert analysis.statistics(0)["values"] + run.params["warmup"][0] == BLOCKS * BLOCK - 2 * D
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_threads_sharing_one_band_analysis(core, case):
    script = SETUP + textwrap.dedent(CASES[case]) + "print('whole')\n"
    done = subprocess.run([sys.executable, "-c", script], cwd=PACKAGE_ROOT,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "whole\n", done.stderr[-2000:]


def _outputs(kind):
    import numpy as np

    room = np.empty(8, np.float32)
    return {"float64": np.empty(8), "strided": np.empty(16, np.float32)[::2],
            "two-dimensional": np.empty((2, 8), np.float32),
            "read-only": np.frombuffer(bytes(32), np.float32), "list": [0.0] * 8}[kind], room


@pytest.mark.parametrize("kind, message", [
    ("float64", "ild must be an array of float32, not of float64"),
    ("strided", "ild must be one-dimensional and contiguous (not a strided view)"),
    ("two-dimensional", "ild must be one-dimensional and contiguous"),
    ("read-only", "ild must be writable"),
    ("list", "ild must be a numpy array of float32, not list"),
])
def test_push_into_names_the_output_it_cannot_write(core, kind, message):
    import numpy as np
    from vannorel import CueStream

    wrong, room = _outputs(kind)
    stream = CueStream(8000, max_itd_ms=0.25)
    with pytest.raises(TypeError) as raised:
        stream.push_into(np.zeros(8), np.zeros(8), wrong, room, room, room)
    assert str(raised.value).startswith(message) and "incompatible" not in str(raised.value)
    assert stream.samples_pushed == 0
