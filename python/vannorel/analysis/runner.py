"""The analysis of numpy arrays: in-process through the extension, or by
running the vannorel program on temporary files."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np

from .._errors import ProgramError, ProgramNotFoundError
from .extension import EXTENSION_VARIABLE, extension_available, load_extension
from ..files.formats import SERIES, Cues, PathLike, read_cues, write_samples
from .._interrupt import kill_with_parent
from .parameters import MAX_ILD_DB, hop_samples
from .._renamed import renamed_keyword
from ..files._recording_checks import refuse_non_finite, split_channels
from ..files._safe_paths import temporary_space
from .stream import analyze_in_process, parameters_from_times, run_parameters, too_short

#: Environment variable naming the program, read by `find_program`.
PROGRAM_VARIABLE = "VANNOREL_PROGRAM"
#: Where `find_program` looks in a build tree, below the repository root.
BUILD_PRESETS = ("release", "debug")

_EXECUTABLE = "vannorel.exe" if sys.platform == "win32" else "vannorel"
_REPOSITORY = Path(__file__).resolve().parents[3]  # analysis/, vannorel/, python/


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


#: How `analyze` runs: "extension" in-process, "program" on temporary
#: files, "auto" the program when one is named, else the extension when
#: it is found, else the program.
ENGINES = ("auto", "extension", "program")


def resolve_engine(engine: str = "auto", program: Optional[PathLike] = None) -> str:
    """The engine ("extension" or "program") that ``engine`` stands for.
    Raises ValueError for an unknown name, and `ExtensionNotFoundError`
    when the extension is asked for (by name or by VANNOREL_EXTENSION)
    but cannot be loaded."""
    if engine not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(ENGINES)}, not {engine!r}")
    if engine != "auto":
        if engine == "extension":
            load_extension()
        return engine
    if program is not None:
        return "program"
    if os.environ.get(EXTENSION_VARIABLE):
        load_extension()
        return "extension"
    return "extension" if extension_available() else "program"


def _run_on_files(left: np.ndarray, right: np.ndarray, parameters: dict,
                  program: Optional[PathLike]) -> Cues:
    p = parameters
    expected = 16 * (left.size - 2 * p["maxitds"])
    with tempfile.TemporaryDirectory(prefix="vannorel-") as folder, \
            temporary_space(folder, 8 * left.size + expected):
        sample_file = Path(folder) / "samples.f32"
        cue_file = Path(folder) / "cues.f32"
        write_samples(sample_file, left, right)
        run_program(
            program_arguments(
                p["fs"], p["maxild"], p["maxitds"], p["a"], p["a1"], p["a2"],
                sample_file, cue_file,
            ),
            program=program,
        )
        written = cue_file.stat().st_size if cue_file.exists() else None
        if written != expected:
            raise ProgramError(
                f"vannorel reported success but wrote {written} bytes, not {expected}", 0
            )
        return read_cues(cue_file, **parameters)


def analyze_samples(
    left: object, right: object, fs: int, *,
    maxitds: int, maxild: float, a: float, a1: float, a2: float,
    program: Optional[PathLike] = None, engine: str = "auto",
) -> Cues:
    """The cues of two channels with the program's own parameters (lag
    range ``maxitds`` in samples, ILD range ``maxild`` in dB and the
    smoothing constants ``a`` (IC), ``a1`` (ILD, power), ``a2`` (ITD)).
    The channels are rounded to single precision. ``engine`` says how
    it runs (`ENGINES`); both give the same bits. Returns `Cues`; raises
    `ProgramError` with the program's message when the program fails."""
    parameters = run_parameters(fs, maxitds=maxitds, maxild=maxild, a=a, a1=a1, a2=a2)
    left = np.asarray(left, dtype=np.float32)
    right = np.asarray(right, dtype=np.float32)
    if left.ndim != 1 or left.shape != right.shape:
        raise ValueError(
            f"left and right must be one-dimensional and of one length, "
            f"not of shapes {left.shape} and {right.shape}"
        )
    maxitds = parameters["maxitds"]
    if left.size < 2 * maxitds:
        raise ValueError(too_short(left.size, maxitds))
    refuse_non_finite(left, right, parameters["fs"])
    if resolve_engine(engine, program) == "extension":
        return analyze_in_process(left, right, parameters)
    return _run_on_files(left, right, parameters, program)


def analyze(
    left: object, right: object = None, fs: Optional[int] = None, *,
    max_itd_ms: float = 1.0,
    tau_ic_ms: float = 10.0,
    tau_ild_ms: float = 10.0,
    tau_itd_ms: float = 10.0,
    max_ild_db: float = MAX_ILD_DB,
    hop_ms: Optional[float] = None,
    program: Optional[PathLike] = None,
    engine: str = "auto",
    hop: Optional[float] = None,
    subsample: bool = False,
) -> Cues:
    """Binaural cues of a two-channel signal at ``fs`` Hz.

    Parameters
    ----------
    left, right : array_like
        The two channels, of one length. With ``right`` None, ``left``
        holds both: shape (frames, 2), as ``soundfile.read`` gives, or
        (2, frames); a (2, 2) array is ambiguous and refused.
    fs : int
        The sampling frequency in Hz.
    max_itd_ms : float
        ITDs are searched over +-``max_itd_ms``, rounded to whole samples.
    tau_ic_ms, tau_ild_ms, tau_itd_ms : float
        Time constants of the IC, ILD (with power) and ITD smoothing
        (`smoothing_constant`).
    max_ild_db : float
        ILDs are clipped to +-``max_ild_db``.
    hop_ms : float, optional
        Keep one value every ``hop_ms`` milliseconds only, as
        `analyze_file` does; default: every sample's.
    program : path, optional
        The vannorel program; naming it chooses that engine under "auto".
    engine : {"auto", "extension", "program"}
        By default the analysis runs in-process in the extension
        ``vannorel._core``, without the interpreter lock;
        ``engine="program"`` runs the program (`find_program`) on
        temporary files instead. Both give the same bits.
    hop : float, optional
        Old name of ``hop_ms`` (warns once).

    subsample : bool
        Also give each value's ITD and IC at its peak refined between whole
        lags, ``itd_refined`` and ``ic_refined`` of the result: the
        parabola through the peak's normalised correlation and its two
        neighbours (a broadband correlation has no one frequency for a
        cosine fit), from the extension. For white noise the ITD is then
        within 0.1 samples of a fractional delay, where the whole-lag ITD is
        off by up to half a sample. The four series stay the program's, bit
        for bit.

    Returns
    -------
    Cues
        Entry k stands for the time (k + maxitds) / fs (`Cues.time`).
    """
    hop_ms = renamed_keyword(hop, hop_ms, "hop", "hop_ms", function="analyze")
    if fs is None:
        raise TypeError("analyze() needs the sampling frequency fs")
    left, right = split_channels(left, right)
    parameters = parameters_from_times(
        fs, max_itd_ms=max_itd_ms, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
        tau_itd_ms=tau_itd_ms, max_ild_db=max_ild_db)
    cues = analyze_samples(left, right, program=program, engine=engine, **parameters)
    if subsample:
        numeric = {k: parameters[k] for k in ("fs", "maxild", "maxitds", "a", "a1", "a2")}
        cues.itd_refined, cues.ic_refined = load_extension().refined_cues(
            np.ascontiguousarray(left, np.float32), np.ascontiguousarray(right, np.float32),
            **numeric)
    if hop_ms is None:
        return cues
    step = hop_samples(hop_ms, parameters["fs"])
    kept = (np.ascontiguousarray(getattr(cues, name)[::step]) for name in SERIES)
    refined = {name: None if getattr(cues, name) is None
               else np.ascontiguousarray(getattr(cues, name)[::step])
               for name in ("itd_refined", "ic_refined")}
    return Cues(*kept, hop=step, **parameters, **refined)
