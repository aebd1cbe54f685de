"""The extension (in-process analysis and stream) against the program,
bit for bit, and its handling of arrays."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

from vannorel import CueStream, analyze, analyze_samples
from vannorel.analysis.runner import _run_on_files as run_on_files
from vannorel.analysis.stream import analyze_in_process, run_parameters

from conftest import delayed, noise

FS = 8000


def cue_bytes(cues) -> bytes:
    return b"".join(getattr(cues, name).tobytes() for name in ("ild", "itd", "ic", "power"))


def switching_delay(n: int) -> tuple:
    """Noise whose right channel lags by 2, then leads by 3 samples."""
    left = noise(n)
    right = np.concatenate([delayed(left, 2)[: n // 2], np.roll(left, -3)[n // 2:]])
    return left, right * np.float32(0.7)


def with_specials(n: int) -> tuple:
    left, right = noise(n, seed=3), noise(n, seed=4)
    left[100] = np.nan
    right[300] = np.inf
    left[500:520] = 1e-42  # subnormal
    return left, right


SIGNALS = {
    "delay switching": switching_delay,
    "silence": lambda n: (np.zeros(n, np.float32), np.zeros(n, np.float32)),
    "NaN, infinity, subnormals": with_specials,
    "one channel silent": lambda n: (noise(n), np.zeros(n, np.float32)),
}
# fs, maxild, maxitds, a, a1, a2: the smoothing constants equal and apart,
# no memory, outside 0..1, no lags, fs = 0.
PARAMETERS = [
    (FS, 20.0, 4, 0.05, 0.05, 0.05),
    (FS, 6.0, 7, 0.01, 0.2, 0.003),
    (FS, 30.0, 3, 1.0, 1.0, 0.5),
    (FS, 10.0, 2, 1.5, -0.2, 0.3),
    (FS, 20.0, 0, 0.1, 0.1, 0.1),
    (0, 20.0, 3, 0.1, 0.1, 0.1),
]


@pytest.mark.parametrize("signal", SIGNALS, ids=list(SIGNALS))
@pytest.mark.parametrize("fs, maxild, maxitds, a, a1, a2", PARAMETERS)
def test_extension_equals_the_program(program, core, signal, fs, maxild, maxitds, a, a1, a2):
    left, right = SIGNALS[signal](1200)
    parameters = run_parameters(fs, maxitds=maxitds, maxild=maxild, a=a, a1=a1, a2=a2)
    # below analyze_samples, which refuses NaN and infinite samples
    by_program = run_on_files(left, right, parameters, program)
    for kernels in core.kernel_sets():
        in_process = analyze_in_process(left, right, parameters, kernels=kernels)
        assert cue_bytes(in_process) == cue_bytes(by_program), kernels
        assert in_process.parameters() == by_program.parameters()


def random_partition(n: int, rng, d: int) -> list:
    """Block sizes summing to n: zero, one, below, at and above the lag
    range, random, and one of 64k and more when n allows."""
    sizes = [0, 1, 0, max(d - 1, 0), d, 2 * d + 1, 1]
    while sum(sizes) < n:
        sizes.append(int(rng.choice([0, 1, d, int(rng.integers(1, 5000)), 70000])))
    sizes[-1] -= sum(sizes) - n
    return sizes


@pytest.mark.parametrize("fs, maxild, maxitds, a, a1, a2", PARAMETERS[:4])
def test_stream_in_any_blocks_equals_the_whole_signal(core, fs, maxild, maxitds, a, a1, a2):
    n = 150_000
    left, right = switching_delay(n)
    left[40_000] = np.nan
    parameters = dict(maxitds=maxitds, maxild=maxild, a=a, a1=a1, a2=a2)
    whole = analyze_in_process(left, right, run_parameters(fs, **parameters))
    rng = np.random.default_rng(maxitds)
    for kernels in core.kernel_sets():
        stream = CueStream.from_parameters(fs, kernels=kernels, **parameters)
        blocks, start = [], 0
        for size in random_partition(n, rng, maxitds):
            block = stream.push(left[start:start + size], right[start:start + size])
            assert block.offset == max(0, start - 2 * maxitds)
            assert len(block) == max(0, start + size - 2 * maxitds) - block.offset
            blocks.append(block)
            start += size
        assert stream.finish() == n - 2 * maxitds
        for name in ("ild", "itd", "ic", "power"):
            streamed = np.concatenate([getattr(b, name) for b in blocks])
            assert streamed.tobytes() == getattr(whole, name).tobytes(), (kernels, name)


def test_arrays_of_other_types_and_strides_are_converted(core):
    left64 = noise(3000).astype(np.float64) * (1 + 1e-9)  # not on the single grid
    right64 = delayed(left64, 1)
    expected = analyze(left64.astype(np.float32), right64.astype(np.float32), FS,
                       engine="extension")
    assert cue_bytes(analyze(left64, right64, FS, engine="extension")) == cue_bytes(expected)
    interleaved = np.stack([left64, right64], axis=1).astype(np.float32)
    strided = analyze(interleaved[:, 0], interleaved[:, 1], FS, engine="extension")
    assert cue_bytes(strided) == cue_bytes(expected)
    pcm = np.round(noise(3000) * 1000).astype(np.int16)
    assert cue_bytes(analyze(pcm, pcm, FS, engine="extension")) == cue_bytes(
        analyze(pcm.astype(np.float32), pcm.astype(np.float32), FS, engine="extension"))


def test_a_push_lets_other_threads_run(core):
    left = noise(3_000_000)
    stream = CueStream(48000, max_itd_ms=1.0)
    started = threading.Event()

    def work():
        started.set()
        stream.push(left, left)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    begun = time.perf_counter()
    seen = []
    while worker.is_alive():
        seen.append(time.perf_counter())
    worker.join()
    took = seen[-1] - begun if seen else 0.0
    assert took > 0.1, "the push was too short to tell"
    # A push that held the interpreter would leave this thread no turn
    # until it returned: nothing seen in its second half. On a loaded
    # machine this thread may lose the processor for a while, but not
    # for the whole second half of a push of a tenth of a second or more.
    late = sum(1 for t in seen if t > begun + took / 2)
    assert late >= 100, f"the main thread ran {late} times in the push's second half"


def test_stream_refuses_what_it_cannot_take(core):
    stream = CueStream(FS, max_itd_ms=1.0)
    with pytest.raises(ValueError, match="differ in length"):
        stream.push(noise(10), noise(11))
    with pytest.raises(ValueError, match="one-dimensional"):
        stream.push(np.zeros((4, 2)), np.zeros((4, 2)))
    room = np.empty(5, np.float32)
    with pytest.raises(ValueError, match="room for 6"):
        stream.push_into(noise(6), noise(6), room, room, room, room)
    with pytest.raises(TypeError):  # never a silent copy of an output
        stream.push_into(noise(6), noise(6), np.empty(6), room, room, room)
    stream.push(noise(5), noise(5))
    with pytest.raises(ValueError, match="5 samples per channel, fewer than the 16"):
        stream.finish()
    with pytest.raises(ValueError, match="finished"):
        stream.push(noise(5), noise(5))
    with pytest.raises(ValueError, match="no kernel set 'mmx'"):
        CueStream(FS, kernels="mmx")
    with pytest.raises(ValueError, match="must not be negative"):
        CueStream.from_parameters(FS, maxitds=-1, maxild=10, a=0.1, a1=0.1, a2=0.1)


def test_signal_of_exactly_twice_the_lag_range_has_no_values(program, core):
    left = noise(16)
    for engine in ("extension", "program"):
        cues = analyze_samples(left, left, FS, maxitds=8, maxild=10, a=0.1, a1=0.1, a2=0.1,
                               engine=engine, program=program if engine == "program" else None)
        assert len(cues) == 0


def test_named_extension_must_load_and_no_engine_is_guessed(tmp_path, monkeypatch):
    from vannorel import ExtensionNotFoundError
    from vannorel.analysis import extension
    from vannorel.analysis.runner import resolve_engine

    monkeypatch.setattr(extension, "_loaded", None)
    broken = tmp_path / "_core.so"
    broken.write_bytes(b"not a shared library")
    for named, message in ((tmp_path / "nothing.so", "is not a file"),
                           (broken, "cannot be loaded")):
        monkeypatch.setenv("VANNOREL_EXTENSION", str(named))
        with pytest.raises(ExtensionNotFoundError, match=message):
            extension.load_extension()
        with pytest.raises(ExtensionNotFoundError, match=message):
            resolve_engine("auto")  # named: no falling back to the program
    assert resolve_engine("auto", program="vannorel") == "program"
    assert resolve_engine("program") == "program"
    with pytest.raises(ValueError, match="engine must be one of auto, extension, program"):
        resolve_engine("fast")


@pytest.mark.parametrize("fs", [1000.0, 8000.0, 22050.0, 44100.0, 48000.0, 96000.0])
@pytest.mark.parametrize("tau_ms", [0.0, 0.01, 0.3, 1.0, 2.5, 10.0, 33.3, 200.0, 1e4, 1e7])
def test_library_smoothing_constant_has_the_bits_of_the_python_one(core, tau_ms, fs):
    from vannorel import smoothing_constant

    expected = np.float32(smoothing_constant(tau_ms, fs))
    assert np.float32(core.smoothing_constant(tau_ms, fs)).tobytes() == expected.tobytes()


@pytest.mark.parametrize("tau_ms, fs", [(-1.0, 8000.0), (float("nan"), 8000.0),
                                        (10.0, 0.0), (10.0, -1.0)])
def test_library_smoothing_constant_refuses_what_python_refuses(core, tau_ms, fs):
    from vannorel import smoothing_constant

    with pytest.raises(ValueError):
        smoothing_constant(tau_ms, fs)
    with pytest.raises(ValueError):
        core.smoothing_constant(tau_ms, fs)
