"""Reading and writing two-channel recordings through libsndfile."""

from __future__ import annotations

import io
import os
from contextlib import contextmanager
from typing import Iterator, Tuple

import numpy as np
import soundfile

from .._errors import RecordingError
from .formats import PathLike, atomic_write


def _existing_file(path: PathLike) -> str:
    """The name of ``path``, which must be a file (or a device or FIFO),
    not missing and not a folder."""
    name = os.fspath(path)
    if not os.path.exists(name):
        raise RecordingError(f"{name}: no such file")
    if os.path.isdir(name):
        raise RecordingError(f"{name}: is a folder, not a recording")
    return name


def unreadable(name: str, error: BaseException) -> RecordingError:
    """The error for a file that libsndfile cannot open or read, naming it
    once, as the user typed it (libsndfile's own text names it again,
    as Python shows bytes)."""
    cause = str(error) or type(error).__name__
    for shown in (repr(name), repr(os.fsencode(name))):
        cause = cause.replace(f"Error opening {shown}: ", "")
    return RecordingError(f"{name}: not a readable recording ({cause.strip()})")


def read_recording(path: PathLike) -> Tuple[np.ndarray, np.ndarray, int]:
    """Read a two-channel recording; returns ``(left, right, fs)`` with
    float32 channels (integer formats scaled to -1..1, as libsndfile
    does). Anything but exactly two channels is an error: nothing is
    mixed down."""
    name = _existing_file(path)
    try:
        frames, fs = soundfile.read(os.fsencode(name), dtype="float32", always_2d=True)
    except (RuntimeError, soundfile.SoundFileError) as error:
        raise unreadable(name, error) from None
    channels = frames.shape[1]
    if channels != 2:
        raise RecordingError(
            f"{name}: has {channels} channel{'s' if channels != 1 else ''}; "
            f"binaural analysis needs exactly two (left, right)"
        )
    return np.ascontiguousarray(frames[:, 0]), np.ascontiguousarray(frames[:, 1]), int(fs)


#: Frames per block when a recording is read in blocks (512 KiB of floats).
BLOCK_FRAMES = 65536


class RecordingBlocks:
    """A two-channel recording open for reading in blocks: ``fs``,
    ``frames`` (per channel, from the file's header) and `blocks`."""

    def __init__(self, name: str, sound: soundfile.SoundFile) -> None:
        self.name = name
        self._sound = sound
        self.fs = int(sound.samplerate)
        self.frames = int(sound.frames)

    def blocks(self, frames: int = BLOCK_FRAMES) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        """``(left, right)`` float32 views of successive blocks of up to
        ``frames`` frames, reusing one buffer (use each block before
        taking the next). Raises `RecordingError` when the file ends
        before the frames its header promised, or cannot be read."""
        buffer = np.empty((frames, 2), np.float32)
        delivered = 0
        while delivered < self.frames:
            want = min(frames, self.frames - delivered)
            try:
                block = self._sound.read(want, dtype="float32", always_2d=True,
                                         out=buffer[:want])
            except (RuntimeError, soundfile.SoundFileError) as error:
                raise RecordingError(f"{self.name}: reading failed ({error})") from None
            if block.shape[0] == 0:
                raise RecordingError(
                    f"{self.name}: ends after {delivered} of the {self.frames} frames "
                    f"its header promises")
            delivered += block.shape[0]
            yield block[:, 0], block[:, 1]


@contextmanager
def open_recording(path: PathLike) -> Iterator[RecordingBlocks]:
    """Open a two-channel recording for reading in blocks, with the
    checks and messages of `read_recording`."""
    name = _existing_file(path)
    try:
        sound = soundfile.SoundFile(os.fsencode(name))
    except (RuntimeError, soundfile.SoundFileError) as error:
        raise unreadable(name, error) from None
    with sound:
        channels = sound.channels
        if channels != 2:
            raise RecordingError(
                f"{name}: has {channels} channel{'s' if channels != 1 else ''}; "
                f"binaural analysis needs exactly two (left, right)"
            )
        yield RecordingBlocks(name, sound)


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
