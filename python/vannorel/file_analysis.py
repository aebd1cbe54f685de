"""The cues of a recording file, read in blocks through the streaming
analysis: memory stays that of a block, whatever the recording's length
(unless the values are kept in memory)."""

from __future__ import annotations

import os
from pathlib import Path
from typing import List, Optional

import numpy as np

from .audio import BLOCK_FRAMES, open_recording, read_recording
from .cue_outputs import CueFileOutput, Hdf5Output, MemoryOutput, is_hdf5_name, load_hdf5_cues
from .cue_outputs import save_hdf5_cues
from .formats import SERIES, Cues, PathLike, write_cues
from .params import hop_samples
from .runner import analyze_samples, resolve_engine
from .stream import CueStream, parameters_from_times, too_short


def kept_count(values: int, hop: int) -> int:
    """How many of ``values`` per-sample values every hop-th one keeps."""
    return (values + hop - 1) // hop if values > 0 else 0


def _check_output_name(output: Optional[PathLike]) -> None:
    if output is not None:
        suffix = Path(output).suffix.lower()
        if suffix != ".npz" and not is_hdf5_name(output):
            raise ValueError(f"{os.fspath(output)}: the cues are written as .npz or .h5, "
                             f"not {suffix or 'a file without extension'}")


def analyze_file(path: PathLike, *, hop: Optional[float] = None,
                 output: Optional[PathLike] = None, cue_file: Optional[PathLike] = None,
                 engine: str = "auto", program: Optional[PathLike] = None,
                 block_frames: int = BLOCK_FRAMES, **options: float) -> Cues:
    """`analyze` a two-channel recording in any format libsndfile reads
    (WAV, FLAC, AIFF, Ogg, ...), at the file's own sampling frequency.

    Takes the keyword options of `analyze`. The recording is read in
    blocks of ``block_frames`` through `CueStream`, so memory does not
    grow with its length, except for the values kept in memory:

    - ``hop`` (ms) keeps every hop-th value only (the exact per-sample
      values at those times; ``Cues.hop`` and ``Cues.time`` say which),
      for example 10 for the usual 10 ms frames.
    - ``output`` ending in ``.h5`` (or ``.hdf5``) writes the values into
      an HDF5 archive as they come and returns `Cues` mapped from it;
      ending in ``.npz`` saves them (`Cues.save_npz`) once complete.
    - ``cue_file`` also writes the program's raw cue file, as they come.

    Every file appears only once the whole recording has been analysed.
    ``engine="program"`` (or naming ``program``) reads the recording
    whole and runs the program instead. Raises `RecordingError` for a
    file that cannot be read or is not two-channel.
    """
    _check_output_name(output)
    if resolve_engine(engine, program) == "program":
        return _analyze_whole(path, hop, output, cue_file, program, options)
    with open_recording(path) as recording:
        parameters = parameters_from_times(recording.fs, **options)
        step = 1 if hop is None else hop_samples(hop, recording.fs)
        stream = CueStream.from_parameters(**parameters)
        count = kept_count(recording.frames - 2 * parameters["maxitds"], step)
        if recording.frames < 2 * parameters["maxitds"]:
            raise ValueError(f"{recording.name}: " + too_short(recording.frames,
                                                              parameters["maxitds"]))
        outputs = _open_outputs(count, parameters, step, output, cue_file)
        try:
            kept = 0
            for left, right in recording.blocks(block_frames):
                block = stream.push(left, right)
                first = (-block.offset) % step  # the first entry on the hop's grid
                values = np.stack([getattr(block, name)[first::step] for name in SERIES])
                for target in outputs:
                    target.write(kept, values)
                kept += values.shape[1]
            stream.finish()
            cues = None
            if isinstance(outputs[0], MemoryOutput):
                cues = Cues(*outputs[0].series, hop=step, **parameters)
                if output is not None:
                    cues.save_npz(output)
            for target in outputs:
                target.commit()
        except BaseException:
            for target in outputs:
                target.discard()
            raise
    return cues if cues is not None else load_hdf5_cues(output)


def _open_outputs(count: int, parameters: dict, step: int, output: Optional[PathLike],
                  cue_file: Optional[PathLike]) -> List:
    outputs: List = []
    try:
        if output is not None and is_hdf5_name(output):
            outputs.append(Hdf5Output(output, count, parameters, step))
        else:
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
                   options: dict) -> Cues:
    left, right, fs = read_recording(path)
    parameters = parameters_from_times(fs, **options)
    cues = analyze_samples(left, right, engine="program", program=program, **parameters)
    if hop is not None:
        step = hop_samples(hop, fs)
        cues = Cues(*(getattr(cues, name)[::step] for name in SERIES), hop=step, **parameters)
    if cue_file is not None:
        write_cues(cue_file, cues)
    if output is not None:
        if is_hdf5_name(output):
            save_hdf5_cues(output, cues)
        else:
            cues.save_npz(output)
    return cues
