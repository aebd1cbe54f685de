"""The head commands refuse what would be nonsense, in one line, and
write nothing: a scene that would not be finite, a set whose rate no
head analysis can use, a demo folder that is a file."""

from __future__ import annotations

import os

import numpy as np
import pytest
import soundfile

from sofa_files import write_sofa


def _impulses(scale: float = 1.0) -> np.ndarray:
    ir = np.zeros((4, 2, 16))
    ir[:, 0, 0] = scale
    ir[:, 1, 3] = scale
    return ir


def _nan_source(folder):
    samples = np.full(400, 0.1)
    samples[123] = np.nan
    soundfile.write(folder / "mono.wav", samples, 8000, subtype="FLOAT")


@pytest.mark.parametrize("responses, source, message", [
    (1e308, "--noise", "h.sofa: the scene would hold samples that are not finite"),
    (1.0, "--source", "mono.wav: holds a sample that is not finite (NaN or infinity) at "
                      "sample 123"),
])
def test_render_refuses_a_scene_that_is_not_finite(run_cli, tmp_path, responses, source,
                                                   message):
    write_sofa(tmp_path / "h.sofa", _impulses(responses), 8000.0)
    _nan_source(tmp_path)
    chosen = ["--noise", "0.05"] if source == "--noise" else ["--source", "mono.wav"]
    done = run_cli("render", "h.sofa", "--azimuth", "0", *chosen, "-o", "scene.wav",
                   cwd=tmp_path)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert message in line, line
    assert not (tmp_path / "scene.wav").exists()


@pytest.mark.parametrize("rate, message", [
    (1.0, "h.sofa: Data.SamplingRate is 1 Hz, not a plausible rate of responses"),
    (1e300, "h.sofa: Data.SamplingRate of 1e+300 Hz is beyond any sampling rate"),
])
def test_hrtf_refuses_a_rate_no_analysis_can_use_naming_the_file(run_cli, tmp_path, rate,
                                                                 message):
    write_sofa(tmp_path / "h.sofa", _impulses(), rate)
    done = run_cli("hrtf", "h.sofa", "-o", "t.csv", cwd=tmp_path)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert message in line and "high_hz" not in line, line
    assert sorted(os.listdir(tmp_path)) == ["h.sofa"]


@pytest.mark.parametrize("command", ["head-demo", "demo"])
def test_a_demo_into_a_file_says_it_is_a_file(run_cli, tmp_path, command):
    (tmp_path / "FILE").write_text("earlier")
    done = run_cli(command, "FILE", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("vannorel: error: FILE: is a file, not a folder; give a folder "
                           "for the files\n")
    assert (tmp_path / "FILE").read_text() == "earlier"
