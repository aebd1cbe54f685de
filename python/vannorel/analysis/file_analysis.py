"""The cues of a recording file, read in blocks through the streaming
analysis: memory stays that of a block, whatever the recording's length
(unless the values are kept in memory)."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import numpy as np

from ..files.audio import BLOCK_FRAMES, open_recording, read_recording
from ..files.cue_outputs import (
    CueFileOutput, Hdf5Output, MemoryOutput, check_cue_name, is_hdf5_name, load_hdf5_cues,
    save_cues,
)
from .._errors import RecordingError
from ..files.formats import SERIES, Cues, PathLike, write_cues
from ..files._recording_checks import non_finite_error
from ..files._safe_paths import OutputError, display_name, writes_in_place
from .._renamed import renamed_keyword
from .parameters import MAX_ILD_DB, hop_samples
from .runner import analyze_samples, resolve_engine
from .stream import CueStream, parameters_from_times, too_short


def kept_count(values: int, hop: int) -> int:
    """How many of ``values`` per-sample values every hop-th one keeps."""
    return (values + hop - 1) // hop if values > 0 else 0


def _check_output_name(output: Optional[PathLike]) -> None:
    if output is not None:
        check_cue_name(output, "output")
    if output is not None and is_hdf5_name(output) and writes_in_place(output):
        raise OutputError(f"{display_name(output)}: cannot write: an HDF5 archive is written "
                          f"in place, it needs a regular file (not a device or FIFO)")


def analyze_file(path: PathLike, *, hop_ms: Optional[float] = None,
                 output: Optional[PathLike] = None, cue_file: Optional[PathLike] = None,
                 max_itd_ms: float = 1.0, tau_ic_ms: float = 10.0, tau_ild_ms: float = 10.0,
                 tau_itd_ms: float = 10.0, max_ild_db: float = MAX_ILD_DB,
                 engine: str = "auto", program: Optional[PathLike] = None,
                 block_frames: int = BLOCK_FRAMES,
                 on_block: Optional[Callable[[Cues], object]] = None,
                 progress: Optional[Callable[[int, int], object]] = None,
                 map_result: bool = True,
                 on_values: Optional[Callable[[Cues], object]] = None,
                 hop: Optional[float] = None) -> Optional[Cues]:
    """`analyze` a two-channel recording in any format libsndfile reads
    (WAV, FLAC, AIFF, Ogg, ...), at the file's own sampling frequency.

    The recording is read in blocks of ``block_frames`` through
    `CueStream`, so memory does not grow with its length, except for the
    values kept in memory. Every file appears only once the whole
    recording has been analysed.

    Parameters
    ----------
    path : path
        The recording.
    hop_ms : float, optional
        Keep one value every ``hop_ms`` milliseconds only (the exact
        per-sample values at those times; ``Cues.hop`` and ``Cues.time``
        say which), for example 10 for the usual 10 ms frames.
    output : path, optional
        ``.h5`` (or ``.hdf5``): the values are written into an HDF5
        archive as they come, and the `Cues` returned are mapped from it
        (address space for the whole archive, not memory). ``.npz``
        (`Cues.save_npz`), ``.mat`` (a MATLAB file) and ``.nc`` (netCDF,
        `Cues.to_xarray`) are written once complete; any other suffix is
        refused before any work.
    cue_file : path, optional
        Also write the program's raw cue file, as the values come.
    max_itd_ms, tau_ic_ms, tau_ild_ms, tau_itd_ms, max_ild_db : float
        The analysis' options, as for `analyze`.
    engine : {"auto", "extension", "program"}
        ``"program"`` (or naming ``program``) reads the recording whole
        and runs the program instead.
    program : path, optional
        The vannorel program (`find_program`).
    block_frames : int
        Frames read at a time.
    on_block : callable, optional
        Called with the `Cues` of each block's kept values as they come
        (their ``offset`` and ``hop`` say where they lie), for statistics
        gathered on the way instead of reading the result again.
    progress : callable, optional
        Called as ``progress(done, total)`` with the frames analysed so
        far and those of the whole recording, after every block; the
        last call has ``done == total``.
    map_result : bool
        False returns None instead of the values; without ``output`` no
        values are kept at all (``on_block`` then sees each block once).
    on_values : callable, optional
        Called like ``on_block`` with every value of each block, whatever
        the hop (``hop`` 1), for statistics over every value.
    hop : float, optional
        Old name of ``hop_ms`` (warns once).

    Returns
    -------
    Cues or None

    Raises
    ------
    RecordingError
        For a file that cannot be read or is not two-channel.
    """
    hop = renamed_keyword(hop, hop_ms, "hop", "hop_ms", function="analyze_file")
    options = dict(max_itd_ms=max_itd_ms, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
                   tau_itd_ms=tau_itd_ms, max_ild_db=max_ild_db)
    _check_output_name(output)
    if not block_frames >= 1:
        raise ValueError(f"block_frames must be 1 or more, not {block_frames}")
    if resolve_engine(engine, program) == "program":
        return _analyze_whole(path, hop, output, cue_file, program, on_block, progress,
                              options, on_values)
    with open_recording(path) as recording:
        parameters = parameters_from_times(recording.fs, **options)
        step = 1 if hop is None else hop_samples(hop, recording.fs)
        stream = CueStream.from_parameters(**parameters)
        count = kept_count(recording.frames - 2 * parameters["maxitds"], step)
        if recording.frames < 2 * parameters["maxitds"]:
            raise ValueError(f"{recording.name}: " + too_short(recording.frames,
                                                              parameters["maxitds"]))
        # A cue file that is a device or FIFO takes its bytes in order, block
        # after block: it is written once the values are all there.
        cue_file_at_end = cue_file is not None and writes_in_place(cue_file)
        outputs = _open_outputs(count, parameters, step, output,
                                None if cue_file_at_end else cue_file,
                                keep=map_result or cue_file_at_end)
        try:
            kept = 0
            blocks = recording.blocks(block_frames)
            for left, right in blocks:
                if not (np.isfinite(left).all() and np.isfinite(right).all()):
                    raise _non_finite(recording.fs, stream.samples_pushed, left, right, blocks)
                block = stream.push(left, right)
                if on_values is not None:
                    on_values(Cues(*(getattr(block, name) for name in SERIES),
                                   offset=block.offset, hop=1, **parameters))
                first = (-block.offset) % step  # the first entry on the hop's grid
                values = np.stack([getattr(block, name)[first::step] for name in SERIES])
                for target in outputs:
                    target.write(kept, values)
                if on_block is not None:
                    on_block(Cues(*values, offset=kept * step, hop=step, **parameters))
                kept += values.shape[1]
                if progress is not None:
                    progress(stream.samples_pushed, recording.frames)
            stream.finish()
            for target in outputs:
                target.finish()
            cues = None
            in_memory = bool(outputs) and isinstance(outputs[0], MemoryOutput)
            if in_memory:
                cues = Cues(*outputs[0].series, hop=step, **parameters)
                if output is not None:
                    save_cues(output, cues)
            elif map_result or cue_file_at_end:
                # mapped before it is moved into place: the mapping stays
                cues = load_hdf5_cues(outputs[0].temporary)
            if cue_file_at_end:
                write_cues(cue_file, cues)
            for target in outputs:
                target.commit()
        except BaseException:
            for target in outputs:
                target.discard()
            raise
    return cues if map_result or in_memory else None


def _non_finite(fs: int, position: int, left: np.ndarray, right: np.ndarray,
                rest: Iterator) -> RecordingError:
    """The error for a recording whose block at ``position`` holds a NaN
    or infinite sample, counting those of the blocks after it too."""
    bad = ~(np.isfinite(left) & np.isfinite(right))
    first, count = position + int(np.argmax(bad)), int(np.count_nonzero(bad))
    for left, right in rest:
        count += int(np.count_nonzero(~(np.isfinite(left) & np.isfinite(right))))
    return non_finite_error(count, first, fs)


def _open_outputs(count: int, parameters: dict, step: int, output: Optional[PathLike],
                  cue_file: Optional[PathLike], keep: bool = True) -> List:
    """The outputs of a run; without ``output`` the values are kept in
    memory only if ``keep``."""
    outputs: List = []
    try:
        if output is not None and is_hdf5_name(output):
            outputs.append(Hdf5Output(output, count, parameters, step))
        elif output is not None or keep:
            outputs.append(MemoryOutput(count))
        if cue_file is not None:
            outputs.append(CueFileOutput(cue_file, count))
    except BaseException:
        for target in outputs:
            target.discard()
        raise
    return outputs


def _analyze_whole(path: PathLike, hop: Optional[float], output: Optional[PathLike],
                   cue_file: Optional[PathLike], program: Optional[PathLike],
                   on_block: Optional[Callable[[Cues], object]],
                   progress: Optional[Callable[[int, int], object]], options: dict,
                   on_values: Optional[Callable[[Cues], object]] = None) -> Cues:
    left, right, fs = read_recording(path)
    parameters = parameters_from_times(fs, **options)
    cues = analyze_samples(left, right, engine="program", program=program, **parameters)
    if on_values is not None:
        on_values(cues)
    if hop is not None:
        step = hop_samples(hop, fs)
        cues = Cues(*(getattr(cues, name)[::step] for name in SERIES), hop=step, **parameters)
    if on_block is not None:
        on_block(cues)
    if output is not None:
        save_cues(output, cues)
    if cue_file is not None:
        write_cues(cue_file, cues)
    if progress is not None:
        progress(left.size, left.size)
    return cues
