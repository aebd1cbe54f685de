"""Running the vannorel program on numpy arrays and audio files."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np

from .audio import read_recording
from .errors import ProgramError, ProgramNotFoundError
from .formats import Cues, PathLike, read_cues, write_samples
from .interrupt import kill_with_parent
from .params import lag_range, smoothing_constant
from .recording_checks import refuse_non_finite
from .safe_paths import temporary_space

#: Environment variable naming the program, read by `find_program`.
PROGRAM_VARIABLE = "VANNOREL_PROGRAM"
#: Where `find_program` looks in a build tree, below the repository root.
BUILD_PRESETS = ("release", "debug")

_EXECUTABLE = "vannorel.exe" if sys.platform == "win32" else "vannorel"
_REPOSITORY = Path(__file__).resolve().parent.parent.parent


def _checked_program(path: PathLike, origin: str) -> Path:
    program = Path(path)
    if not program.is_file() or not os.access(program, os.X_OK):
        raise ProgramNotFoundError(f"{origin} {os.fspath(path)!r} is not an executable file")
    return program.resolve()


def find_program(program: Optional[PathLike] = None) -> Path:
    """Locate the vannorel program.

    In this order: ``program`` if given; else the environment variable
    ``VANNOREL_PROGRAM`` if set; else ``build/release/vannorel`` (then
    ``build/debug/vannorel``) of the build tree this package lies in;
    else ``vannorel`` on PATH. A program given explicitly, by argument
    or variable, must exist: there is no falling back from it.
    Raises `ProgramNotFoundError`.
    """
    if program is not None:
        return _checked_program(program, "the program")
    named = os.environ.get(PROGRAM_VARIABLE)
    if named:
        return _checked_program(named, PROGRAM_VARIABLE)
    candidates = [_REPOSITORY / "build" / preset / _EXECUTABLE for preset in BUILD_PRESETS]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    on_path = shutil.which("vannorel")
    if on_path:
        return Path(on_path)
    looked = ", ".join(os.fspath(c) for c in candidates)
    raise ProgramNotFoundError(
        f"vannorel program not found: build it (cmake --preset release && "
        f"cmake --build --preset release), put it on PATH, or name it in "
        f"{PROGRAM_VARIABLE}; looked in {looked} and on PATH"
    )


def _single_text(value: float) -> str:
    """A decimal text that reads back as exactly the single-precision
    value nearest to ``value``, whether the reader rounds to single at
    once or goes through double."""
    return repr(float(np.float32(value)))


def program_arguments(
    fs: int, maxild: float, maxitds: int, a: float, a1: float, a2: float,
    sample_file: PathLike, cue_file: PathLike,
) -> List[str]:
    """The program's eight arguments, in its order."""
    return [
        str(int(fs)), _single_text(maxild), str(int(maxitds)),
        _single_text(a), _single_text(a1), _single_text(a2),
        os.fspath(sample_file), os.fspath(cue_file),
    ]


def run_program(arguments: Sequence[str], *, program: Optional[PathLike] = None) -> None:
    """Run vannorel with ``arguments``; raise `ProgramError` with its
    message unless it succeeded (status 0 and nothing printed)."""
    command = [os.fspath(find_program(program)), *arguments]
    finished = subprocess.run(
        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=kill_with_parent if os.name == "posix" else None,
    )
    message = (finished.stdout + finished.stderr).decode(errors="replace").strip()
    status = finished.returncode
    if status < 0:
        raise ProgramError(message or f"vannorel was ended by signal {-status}", status)
    if status != 0 or message:
        raise ProgramError(message or f"vannorel ended with status {status}", status)


def _integer(value: object, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or int(value) != value:  # type: ignore[call-overload]
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return int(value)  # type: ignore[call-overload]


def analyze_samples(
    left: object, right: object, fs: int, *,
    maxitds: int, maxild: float, a: float, a1: float, a2: float,
    program: Optional[PathLike] = None,
) -> Cues:
    """Run the program on two channels with its own parameters (lag
    range ``maxitds`` in samples, ILD range ``maxild`` in dB and the
    smoothing constants ``a`` (IC), ``a1`` (ILD, power), ``a2`` (ITD)).
    The channels are rounded to single precision. Returns `Cues`;
    raises `ProgramError` with the program's message when it fails."""
    fs = _integer(fs, "fs")
    maxitds = _integer(maxitds, "maxitds")
    left = np.asarray(left, dtype=np.float32)
    right = np.asarray(right, dtype=np.float32)
    if left.ndim != 1 or left.shape != right.shape:
        raise ValueError(
            f"left and right must be one-dimensional and of one length, "
            f"not of shapes {left.shape} and {right.shape}"
        )
    if maxitds < 0:
        raise ValueError(f"maxitds must not be negative, not {maxitds}")
    if left.size < 2 * maxitds:
        raise ValueError(
            f"the signal has {left.size} samples per channel, fewer than the "
            f"{2 * maxitds} that a lag range of {maxitds} samples needs"
        )
    parameters = dict(
        fs=fs, maxitds=maxitds,
        maxild=float(np.float32(maxild)), a=float(np.float32(a)),
        a1=float(np.float32(a1)), a2=float(np.float32(a2)),
    )
    refuse_non_finite(left, right, fs)
    expected = 16 * (left.size - 2 * maxitds)
    with tempfile.TemporaryDirectory(prefix="vannorel-") as folder, \
            temporary_space(folder, 8 * left.size + expected):
        sample_file = Path(folder) / "samples.f32"
        cue_file = Path(folder) / "cues.f32"
        write_samples(sample_file, left, right)
        run_program(
            program_arguments(
                fs, maxild, maxitds, a, a1, a2, sample_file, cue_file
            ),
            program=program,
        )
        written = cue_file.stat().st_size if cue_file.exists() else None
        if written != expected:
            raise ProgramError(
                f"vannorel reported success but wrote {written} bytes, not {expected}", 0
            )
        return read_cues(cue_file, **parameters)


def analyze(
    left: object, right: object, fs: int, *,
    max_itd_ms: float = 1.0,
    tau_ic_ms: float = 10.0,
    tau_ild_ms: float = 10.0,
    tau_itd_ms: float = 10.0,
    max_ild_db: float = 20.0,
    program: Optional[PathLike] = None,
) -> Cues:
    """Binaural cues of a two-channel signal at ``fs`` Hz.

    ITDs are searched over +-``max_itd_ms`` (rounded to whole samples),
    ILDs are clipped to +-``max_ild_db``, and IC, ILD (with power) and
    ITD are smoothed with the time constants ``tau_ic_ms``,
    ``tau_ild_ms`` and ``tau_itd_ms`` (`smoothing_constant`). The program
    is found by `find_program` unless ``program`` names it. Entry k of
    the result stands for the time (k + maxitds) / fs (`Cues.time`).
    """
    fs = _integer(fs, "fs")
    if fs <= 0:
        raise ValueError(f"fs must be positive, not {fs}")
    return analyze_samples(
        left, right, fs,
        maxitds=lag_range(max_itd_ms, fs),
        maxild=max_ild_db,
        a=smoothing_constant(tau_ic_ms, fs),
        a1=smoothing_constant(tau_ild_ms, fs),
        a2=smoothing_constant(tau_itd_ms, fs),
        program=program,
    )


def analyze_file(path: PathLike, **options: object) -> Cues:
    """`analyze` a two-channel recording in any format libsndfile reads
    (WAV, FLAC, AIFF, Ogg, ...), at the file's own sampling frequency.
    Takes the keyword options of `analyze`; raises `RecordingError` for
    a file that cannot be read or is not two-channel."""
    left, right, fs = read_recording(path)
    return analyze(left, right, fs, **options)  # type: ignore[arg-type]
