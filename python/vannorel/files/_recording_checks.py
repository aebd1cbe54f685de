"""Recordings whose cues would mean little or nothing.

- A sample that is NaN or infinite makes every later value of the
  running estimates NaN: such a recording is refused (`refuse_non_finite`).
- A file whose audio data is shorter than its header says (cut short in
  a copy or a download) is analysed as far as it goes, with a warning.
- A lossy format (Ogg Vorbis, Opus, MP3) changes the fine timing and
  levels between the channels that the cues measure: a warning.
"""

from __future__ import annotations

import os
import re
from typing import List

import numpy as np

from .._errors import RecordingError

#: libsndfile subtypes of lossy codecs.
LOSSY_SUBTYPES = {
    "VORBIS": "Ogg Vorbis", "OPUS": "Opus", "MPEG_LAYER_I": "MPEG layer I",
    "MPEG_LAYER_II": "MPEG layer II", "MPEG_LAYER_III": "MP3",
}

# libsndfile's log line for a data chunk longer than the file holds,
# e.g. "data : 64000 (should be 31956)"
_CUT_SHORT = re.compile(rb"^(?:data|SSND)\s*:\s*(\d+)\s*\(should be (\d+)\)", re.M)


def recording_warnings(path: object) -> List[str]:
    """What the user should know about the recording at ``path`` before
    trusting its cues: a lossy format, data cut short. Empty for a file
    that cannot be opened (reading it reports that)."""
    import soundfile

    try:
        with soundfile.SoundFile(os.fsencode(os.fspath(path))) as sound:  # type: ignore[arg-type]
            subtype = sound.subtype
            log = sound.extra_info.encode("utf-8", "replace")
    except Exception:
        return []
    found = []
    if subtype in LOSSY_SUBTYPES:
        found.append(
            f"lossy format ({LOSSY_SUBTYPES[subtype]}): its coding changes the timing and "
            f"level differences between the channels, so ITD, ILD and IC may mean little; "
            f"analyse the original (WAV, FLAC) where there is one")
    cut = _CUT_SHORT.search(log)
    if cut:
        declared, present = int(cut.group(1)), int(cut.group(2))
        share = present / declared if declared else 0.0
        found.append(
            f"the audio data is cut short: the header announces {declared} bytes, the "
            f"file holds {present} ({share:.0%}); only what is there is analysed")
    return found


def refuse_non_finite(left: np.ndarray, right: np.ndarray, fs: int) -> None:
    """Raise `RecordingError` when a sample of either channel is NaN or
    infinite: every cue from there on would be NaN."""
    if np.isfinite(left).all() and np.isfinite(right).all():
        return
    bad = ~(np.isfinite(left) & np.isfinite(right))
    count = int(np.count_nonzero(bad))
    if count:
        raise non_finite_error(count, int(np.argmax(bad)), fs)


def non_finite_error(count: int, first: int, fs: int) -> RecordingError:
    """The error of `refuse_non_finite`: ``count`` samples NaN or
    infinite, the first at sample ``first``."""
    return RecordingError(
        f"{count} sample{'s are' if count != 1 else ' is'} NaN or infinite, the first "
        f"at {first / fs:.6g} s; every cue after it would be NaN (nothing was analysed)")


def split_channels(left: object, right: object) -> "tuple[np.ndarray, np.ndarray]":
    """``(left, right)`` as given, or, when ``right`` is None, the two
    channels of ``left``: one array of shape (frames, 2), as
    soundfile.read gives, or (2, frames). A (2, 2) array could be either
    and is refused, as is any other shape."""
    if right is not None:
        return np.asarray(left), np.asarray(right)
    both = np.asarray(left)
    if both.ndim == 2 and both.shape == (2, 2):
        raise ValueError("a (2, 2) array may hold two frames of two channels or two channels "
                         "of two frames: give left and right as two arrays")
    if both.ndim == 2 and both.shape[1] == 2:
        return both[:, 0], both[:, 1]
    if both.ndim == 2 and both.shape[0] == 2:
        return both[0], both[1]
    raise ValueError(f"without right, left must be one array of shape (frames, 2) or "
                     f"(2, frames), not of shape {both.shape}")


def row_error(path: object, error: BaseException) -> str:
    """Why ``path`` failed, for its row in a summary, which names the file
    in a column of its own: the message without the file name it starts
    with."""
    text = " ".join((str(error) or type(error).__name__).split())
    prefix = os.fsdecode(os.fspath(path)) + ": "  # type: ignore[arg-type]
    return text[len(prefix):] if text.startswith(prefix) else text


def failure_text(row: dict) -> str:
    """A failed row of a summary as one line naming its file once."""
    return f"{os.fsdecode(row['file'])}: {row['error']}"
