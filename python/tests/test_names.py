"""One set of names: American spellings and ``hop_ms``, the old names as
aliases that warn once; every public function's parameters explicit; the
package's version; py.typed."""

from __future__ import annotations

import inspect
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
import soundfile

import vannorel
from vannorel import _renamed
from vannorel.heads import hrtf_cues

from conftest import delayed, noise

FS = 8000
PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


@pytest.fixture
def recording(tmp_path):
    left = noise(FS // 2, seed=4)
    path = tmp_path / "r.wav"
    soundfile.write(path, np.stack([left, delayed(left, 1)], axis=1), FS, subtype="FLOAT")
    return path


@pytest.fixture(autouse=True)
def fresh_warnings():
    _renamed.warned.clear()
    yield
    _renamed.warned.clear()


def _old_and_new(recording):
    left = noise(FS // 4, seed=5)
    right = delayed(left, 2)
    return [
        ("centre_frequencies()", lambda: vannorel.centre_frequencies(100, 1000),
         lambda: vannorel.center_frequencies(100, 1000)),
        ("centre_frequencies()", lambda: hrtf_cues.centre_frequencies(),
         lambda: hrtf_cues.center_frequencies()),
        ("summarise_recording()", lambda: vannorel.summarise_recording(recording),
         lambda: vannorel.summarize_recording(recording)),
        ("analyze(hop=...)", lambda: vannorel.analyze(left, right, FS, hop=2).itd,
         lambda: vannorel.analyze(left, right, FS, hop_ms=2).itd),
        ("analyze_file(hop=...)", lambda: vannorel.analyze_file(recording, hop=5).ic,
         lambda: vannorel.analyze_file(recording, hop_ms=5).ic),
        ("band_time_constants_ms(centre_hz=...)",
         lambda: vannorel.band_time_constants_ms(centre_hz=[100.0, 400.0], cycles=2),
         lambda: vannorel.band_time_constants_ms(center_hz=[100.0, 400.0], cycles=2)),
    ]


@pytest.mark.parametrize("case", range(6))
def test_old_names_give_the_same_results_and_warn_once(recording, case):
    old_name, old, new = _old_and_new(recording)[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected = new()
        assert not caught, [str(w.message) for w in caught]
        first, second = old(), old()
    messages = [str(w.message) for w in caught if issubclass(w.category, FutureWarning)]
    assert len(messages) == 1 and messages[0].startswith(f"{old_name} is renamed "), messages
    assert caught[0].filename == __file__  # points at the caller's line
    for got in (first, second):
        if isinstance(expected, dict):
            assert got == expected
        else:
            assert np.asarray(got).tobytes() == np.asarray(expected).tobytes()


@pytest.mark.parametrize("call", [
    lambda r: vannorel.analyze(np.zeros(64), np.zeros(64), FS, hop=1, hop_ms=1),
    lambda r: vannorel.analyze_file(r, hop=1, hop_ms=1),
    lambda r: vannorel.band_time_constants_ms([100.0], centre_hz=[100.0], ms=1),
])
def test_an_old_and_a_new_name_together_are_refused(recording, call):
    with pytest.raises(TypeError, match="and its old name"):
        call(recording)


def test_every_public_function_lists_its_parameters():
    hidden = []
    for name in vannorel.__all__:
        value = getattr(vannorel, name)
        if inspect.isclass(value) and issubclass(value, Exception):
            continue
        callables = [(name, value.__init__ if inspect.isclass(value) else value)]
        if inspect.isclass(value):
            callables += [(f"{name}.{m}", f) for m, f in vars(value).items()
                          if not m.startswith("_") and callable(f)]
        for label, function in callables:
            try:
                signature = inspect.signature(function)
            except (TypeError, ValueError):
                continue
            if any(p.kind is p.VAR_KEYWORD for p in signature.parameters.values()):
                hidden.append(label)
    assert hidden == []


def test_the_band_analysis_help_names_every_parameter_and_its_default():
    for function in (vannorel.analyze_bands, vannorel.analyze_bands_file):
        parameters = [p for p in inspect.signature(function).parameters
                      if p not in ("left", "right", "fs", "path")]
        text = function.__doc__
        for parameter in parameters:
            assert re.search(rf"\b{parameter}\b", text), (function.__name__, parameter)
    defaults = inspect.signature(vannorel.analyze_bands).parameters
    assert defaults["ic_threshold"].default == 0.98 and defaults["hop_ms"].default == 10.0


def test_the_ic_threshold_default_is_said_per_command(run_cli):
    for command, default in (("analyze", "0.6 broadband"), ("plot", "0.6 broadband"),
                             ("bands", "0.98 per band")):
        shown = " ".join(run_cli(command, "--help").stdout.split())
        assert f"(default {default}" in shown, command
    batch = " ".join(run_cli("batch", "--help").stdout.split())
    assert "default 0.6 broadband; with --bands 0.98 per band" in batch


def _declared_version() -> str:
    """The version the project declares once: project(vannorel VERSION ...)
    of the top-level CMakeLists.txt."""
    text = (PYPROJECT.parent.parent / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(vannorel VERSION ([0-9.]+)", text).group(1)


def test_the_version_is_the_declared_one_in_the_package_and_on_the_command_line(run_cli):
    version = _declared_version()
    assert vannorel.__version__ == version
    done = run_cli("--version")
    assert done.returncode == 0 and done.stdout == f"vannorel {version}\n"


def test_the_package_says_it_is_typed():
    assert (Path(vannorel.__file__).parent / "py.typed").is_file()


def test_old_option_names_still_work_with_a_warning(run_cli, recording, tmp_path):
    old = run_cli("analyze", recording, "--hop", "5", "-o", tmp_path / "old.npz")
    new = run_cli("analyze", recording, "--hop-ms", "5", "-o", tmp_path / "new.npz")
    assert old.returncode == 0 and new.returncode == 0, old.stderr + new.stderr
    assert old.stderr == ("vannorel: warning: --hop is renamed --hop-ms; the old name will go "
                          "in a later release\n")
    assert new.stderr == ""
    assert old.stdout.replace("old.npz", "new.npz") == new.stdout
    assert (tmp_path / "old.npz").read_bytes() == (tmp_path / "new.npz").read_bytes()
    assert "--hop " not in run_cli("analyze", "--help").stdout  # only the new name is shown
