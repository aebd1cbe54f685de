"""Reading and writing two-channel recordings through libsndfile."""

from __future__ import annotations

import io
import os
from typing import Tuple

import numpy as np
import soundfile

from .errors import RecordingError
from .formats import PathLike, atomic_write


def read_recording(path: PathLike) -> Tuple[np.ndarray, np.ndarray, int]:
    """Read a two-channel recording; returns ``(left, right, fs)`` with
    float32 channels (integer formats scaled to -1..1, as libsndfile
    does). Anything but exactly two channels is an error: nothing is
    mixed down."""
    name = os.fspath(path)
    if not os.path.exists(name):
        raise RecordingError(f"{name}: no such file")
    if os.path.isdir(name):
        raise RecordingError(f"{name}: is a folder, not a recording")
    try:
        frames, fs = soundfile.read(os.fsencode(name), dtype="float32", always_2d=True)
    except (RuntimeError, soundfile.SoundFileError) as error:
        raise RecordingError(f"{name}: not a readable recording ({error})") from None
    channels = frames.shape[1]
    if channels != 2:
        raise RecordingError(
            f"{name}: has {channels} channel{'s' if channels != 1 else ''}; "
            f"binaural analysis needs exactly two (left, right)"
        )
    return np.ascontiguousarray(frames[:, 0]), np.ascontiguousarray(frames[:, 1]), int(fs)


def write_recording(
    path: PathLike, left: object, right: object, fs: int, subtype: str = "PCM_16"
) -> None:
    """Write a two-channel recording whole (a temporary name first); the
    format follows the file name's extension (.wav, .flac, ...)."""
    frames = np.stack([np.asarray(left), np.asarray(right)], axis=1)
    kind = os.path.splitext(os.fsdecode(path))[1].lstrip(".").upper() or "WAV"
    buffer = io.BytesIO()
    soundfile.write(buffer, frames, int(fs), subtype=subtype, format=kind)
    atomic_write(path, lambda stream: stream.write(buffer.getvalue()))
