"""A head's table: the per-band ITD and ILD of every measured direction
of a SOFA file, as the per-band analysis finds them in noise rendered
through the head's responses, with their spread over time, at a chosen
sampling rate. Made once per head and option set, saved as a
self-describing ``.npz`` file, and loaded in milliseconds; `localize`
compares recordings with it (given a SOFA file, it makes the same table).

    table = vannorel.make_head_table("kemar.sofa", fs=48000)
    table.save("kemar-48k.npz")
    table = vannorel.HeadBandTable.load("kemar-48k.npz")
    table.itd_ms[table.kind("fine_structure")]   # [direction, band]

Signs as everywhere in the package: positive ITD and ILD mean a source
on the left (ITD > 0: the right ear lags; ILD > 0: the left ear is
louder); azimuth is SOFA's, counter-clockwise, +90 the left.
"""

from __future__ import annotations

import hashlib
import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from .._errors import VannorelError
from ..files.formats import PathLike, atomic_write
from ..analysis._band_settings import CUE_SPLIT_HZ, HEAD_ITD_MS
from ..statistics.selection import WARMUP_TIME_CONSTANTS
from ._table_cues import ROW_FIELDS, circular_bands, direction_row
from .rendering import noise, resampled_responses
from .sofa import EAR_SOURCES, HrirSet, read_sofa, wrapped_azimuth

FORMAT = "vannorel head table"
#: 2: the band cues (refined fine-structure ITD, circular where ambiguous;
#: the Hilbert envelope's ITD). 1 held the whole-lag cues and is refused.
VERSION = 2
#: The kinds of ITD a table holds, in the order of its first axis.
ITD_KINDS = ("fine_structure", "envelope")
ELEVATIONS = ("horizontal", "all")
#: The highest band by default: 8 kHz, or below the Nyquist frequency.
HIGH_HZ, HIGHEST_SHARE_OF_FS = 8000.0, 0.45
NOISE_RMS = 0.1
#: What ``params["envelope_itd"]`` says: the envelope ITDs are those of the
#: band cue's Hilbert envelope, as localisation reads them.
ENVELOPE_ITD = "band envelope"
#: The parameters of the per-band analysis that a recording compared with
#: the table is analysed with.
ANALYSIS_KEYS = ("low_hz", "high_hz", "bands_per_erb", "tau_ic_ms", "tau_ild_ms", "tau_itd_ms",
                 "max_itd_ms", "max_ild_db", "head_itd_ms", "cue_split_hz")
DESCRIPTION = (
    "Per-band cues of a measured head, from noise rendered through its responses and "
    "analysed band by band (the band cues: refined fine-structure ITD below cue_split_hz, "
    "the Hilbert envelope's ITD where the band's period is shorter than twice head_itd_ms "
    "and above). Axes: itd_ms and itd_iqr_ms [kind, direction, band] with the kinds in "
    "itd_kinds; ild_db, ild_iqr_db and ic [direction, band]; fine_circular [band]; "
    "directions in azimuth_deg, elevation_deg (SOFA's convention: azimuth counter-clockwise, "
    "+90 the left) and sofa_index; bands in cf_hz. Over the values past the warm-up: "
    "medians and interquartile ranges, except the fine-structure ITD of bands with "
    "fine_circular 1, known only up to whole periods of 1000 / cf_hz ms: its circular mean "
    "in (-period/2, period/2] and the interquartile range of the values moved by whole "
    "periods to within half a period of it. ic: the median IC. Positive ITD and ILD: source "
    "on the left. NaN: a kind of ITD the analysis does not give in that band.")
_ARRAYS = ("cf_hz", "azimuth_deg", "elevation_deg", "sofa_index", "itd_ms", "itd_iqr_ms",
           "ild_db", "ild_iqr_db", "ic", "fine_circular")

class HeadTableError(VannorelError, ValueError):
    """A head table that cannot be read, or that does not match what was
    asked; the message names the file."""


def file_sha256(path: PathLike) -> str:
    """The SHA-256 of a file's bytes, in hexadecimal."""
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


@dataclass
class HeadBandTable:
    """The table: see the module's description and `DESCRIPTION` for the
    axes and signs. ``params`` holds every parameter that made it (the
    analysis's, the noise's, the directions chosen, the ear order, the
    rates)."""

    head_file: str
    head_sha256: str
    fs: int
    cf_hz: np.ndarray
    azimuth_deg: np.ndarray
    elevation_deg: np.ndarray
    sofa_index: np.ndarray
    itd_kinds: Tuple[str, ...]
    itd_ms: np.ndarray
    itd_iqr_ms: np.ndarray
    ild_db: np.ndarray
    ild_iqr_db: np.ndarray
    ic: np.ndarray
    fine_circular: np.ndarray
    params: Dict[str, object] = field(default_factory=dict)

    def kind(self, name: str) -> int:
        """Index of the ITD kind ``name`` on the first axis of ``itd_ms``."""
        if name not in self.itd_kinds:
            raise KeyError(f"no ITD of kind {name!r}; the table has {', '.join(self.itd_kinds)}")
        return self.itd_kinds.index(name)

    def save(self, path: PathLike) -> None:
        """Write the table as ``.npz`` (uncompressed, no pickled objects),
        replacing ``path`` only once it is complete."""
        if Path(path).suffix.lower() != ".npz":
            raise HeadTableError(f"{os.fspath(path)}: a head table is written as .npz")
        entries: Dict[str, np.ndarray] = {
            "format": np.array(FORMAT), "version": np.array(VERSION),
            "description": np.array(DESCRIPTION), "head_file": np.array(self.head_file),
            "head_sha256": np.array(self.head_sha256), "fs": np.array(self.fs),
            "itd_kinds": np.array(self.itd_kinds)}
        entries.update({name: np.asarray(getattr(self, name)) for name in _ARRAYS})
        entries.update({f"param_{k}": np.asarray(v) for k, v in self.params.items()})
        atomic_write(path, lambda stream: np.savez(stream, **entries))

    @classmethod
    def load(cls, path: PathLike) -> "HeadBandTable":
        """Read what `save` wrote; a file that is not such a table, or of
        another version, is a `HeadTableError` naming it."""
        name = os.fspath(path)
        try:
            with np.load(name, allow_pickle=False) as data:
                entries = {key: data[key] for key in data.files}
        except FileNotFoundError:
            raise HeadTableError(f"{name}: no such file") from None
        except (OSError, ValueError, EOFError) as error:
            raise HeadTableError(f"{name}: not a head table (.npz) ({error})") from None
        if str(entries.get("format", "")) != FORMAT:
            raise HeadTableError(f"{name}: not a head table (no {FORMAT!r} format entry)")
        version = int(entries["version"]) if "version" in entries else 0
        if version != VERSION:
            raise HeadTableError(f"{name}: a head table of version {version}; this package "
                                 f"reads version {VERSION}: make it again with hrtf --table")
        missing = [key for key in _ARRAYS + ("itd_kinds", "head_file", "head_sha256", "fs")
                   if key not in entries]
        if missing:
            raise HeadTableError(f"{name}: an incomplete head table (no {', '.join(missing)})")
        params = {key[6:]: _scalar(value) for key, value in entries.items()
                  if key.startswith("param_")}
        return cls(head_file=str(entries["head_file"]), head_sha256=str(entries["head_sha256"]),
                   fs=int(entries["fs"]), itd_kinds=tuple(str(k) for k in entries["itd_kinds"]),
                   params=params, **{key: entries[key] for key in _ARRAYS})

    def mismatches(self, sofa: PathLike, fs: Optional[int] = None, *,
                   elevations: str = "horizontal", ears: str = "responses",
                   seconds: float = 0.5, seed: int = 2026, low_hz: float = 80.0,
                   high_hz: Optional[float] = None, bands_per_erb: float = 1.0,
                   max_itd_ms: float = 1.0, max_ild_db: float = 40.0,
                   tau_ic_ms: float = 10.0, tau_ild_ms: float = 10.0,
                   tau_itd_ms: float = 10.0, head_itd_ms: float = HEAD_ITD_MS,
                   cue_split_hz: float = CUE_SPLIT_HZ, hop_ms: float = 1.0,
                   warmup_time_constants: float = WARMUP_TIME_CONSTANTS) -> List[str]:
        """What differs between this table and one that `make_head_table`
        would make from ``sofa`` with ``fs`` and the other parameters
        (those of `make_head_table`): the head's contents (by checksum),
        the rate, every parameter; an empty list when the table is that
        one."""
        options = dict(elevations=elevations, ears=ears, seconds=seconds, seed=seed,
                       low_hz=low_hz, high_hz=high_hz, bands_per_erb=bands_per_erb,
                       max_itd_ms=max_itd_ms, max_ild_db=max_ild_db, tau_ic_ms=tau_ic_ms,
                       tau_ild_ms=tau_ild_ms, tau_itd_ms=tau_itd_ms, head_itd_ms=head_itd_ms,
                       cue_split_hz=cue_split_hz, hop_ms=hop_ms,
                       warmup_time_constants=warmup_time_constants)
        found = []
        if file_sha256(sofa) != self.head_sha256:
            found.append(f"the head: the table was made from {self.head_file} "
                         f"(SHA-256 {self.head_sha256[:12]}...), not from {os.fspath(sofa)}")
        wanted = table_parameters(fs=fs, head_fs=self.params.get("head_fs"), **options)
        for key, value in wanted.items():
            have = self.params.get(key)
            if have is None or not _same(have, value):
                found.append(f"{key}: the table has {have!r}, asked {value!r}")
        return found


def _scalar(value: np.ndarray) -> object:
    if value.ndim:
        return value
    item = value.item()
    return str(item) if isinstance(item, str) else item


def _same(a: object, b: object) -> bool:
    if isinstance(a, str) or isinstance(b, str):
        return str(a) == str(b)
    return bool(np.array_equal(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)))


def table_parameters(*, fs: Optional[int] = None, head_fs: Optional[float] = None,
                     elevations: str, ears: str, seconds: float, seed: int, low_hz: float,
                     high_hz: Optional[float], bands_per_erb: float, max_itd_ms: float,
                     max_ild_db: float, tau_ic_ms: float, tau_ild_ms: float, tau_itd_ms: float,
                     head_itd_ms: float, cue_split_hz: float, hop_ms: float,
                     warmup_time_constants: float) -> Dict[str, object]:
    """Every parameter of a table, the defaults filled in (``fs``: the
    head's rate ``head_fs``; ``high_hz``: 8 kHz or 0.45 ``fs``, the
    lower); see `make_head_table`."""
    if elevations not in ELEVATIONS:
        raise ValueError(f"elevations must be one of {', '.join(ELEVATIONS)}, not {elevations!r}")
    if ears not in EAR_SOURCES:
        raise ValueError(f"ears must be one of {', '.join(EAR_SOURCES)}, not {ears!r}")
    rate = fs if fs is not None else head_fs
    if rate is None or not rate > 0 or int(rate) != rate:
        raise ValueError(f"the table's rate must be a positive whole number of Hz, not {rate}")
    rate = int(rate)
    numbers = dict(seconds=seconds, low_hz=low_hz, bands_per_erb=bands_per_erb,
                   max_itd_ms=max_itd_ms, max_ild_db=max_ild_db, tau_ic_ms=tau_ic_ms,
                   tau_ild_ms=tau_ild_ms, tau_itd_ms=tau_itd_ms, head_itd_ms=head_itd_ms,
                   cue_split_hz=cue_split_hz, hop_ms=hop_ms)
    for key, value in numbers.items():
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"{key} must be a finite positive number, not {value}")
    if not (math.isfinite(warmup_time_constants) and warmup_time_constants >= 0):
        raise ValueError(f"warmup_time_constants must be 0 or more, not {warmup_time_constants}")
    high = min(HIGH_HZ, HIGHEST_SHARE_OF_FS * rate) if high_hz is None else float(high_hz)
    return dict(fs=rate, elevations=elevations, ears=ears, seed=int(seed),
                noise_rms=NOISE_RMS, high_hz=high, cues="auto", envelope_itd=ENVELOPE_ITD,
                warmup_time_constants=float(warmup_time_constants),
                **{key: float(value) for key, value in numbers.items()})


def _directions(hrirs: HrirSet, elevations: str) -> np.ndarray:
    if elevations == "horizontal":
        return hrirs.horizontal()
    return np.lexsort((wrapped_azimuth(hrirs.azimuth), hrirs.elevation))


def make_head_table(sofa: PathLike, *, fs: Optional[int] = None, elevations: str = "horizontal",
                    ears: str = "responses", seconds: float = 0.5, seed: int = 2026,
                    low_hz: float = 80.0, high_hz: Optional[float] = None,
                    bands_per_erb: float = 1.0, max_itd_ms: float = 1.0,
                    max_ild_db: float = 40.0, tau_ic_ms: float = 10.0,
                    tau_ild_ms: float = 10.0, tau_itd_ms: float = 10.0,
                    head_itd_ms: float = HEAD_ITD_MS, cue_split_hz: float = CUE_SPLIT_HZ,
                    hop_ms: float = 1.0, warmup_time_constants: float = WARMUP_TIME_CONSTANTS,
                    jobs: Optional[int] = None, hrirs: Optional[HrirSet] = None,
                    progress: Optional[Callable[[int, int], object]] = None) -> HeadBandTable:
    """The table of the head in the SOFA file ``sofa``.

    For every direction at elevation 0 (``elevations`` "horizontal") or
    every measured one ("all"), ``seconds`` of white noise (RMS 0.1,
    ``seed``) at ``fs`` Hz (default: the head's rate; the responses
    resampled with `scipy.signal.resample_poly` where they differ) go
    through the direction's responses; the steady part (the noise runs
    through the whole response) is analysed band by band with the band
    cues (`vannorel.analyze_bands` from ``low_hz`` to ``high_hz``, default
    8 kHz or 0.45 ``fs``, ``bands_per_erb``, with ``max_itd_ms``,
    ``max_ild_db``, the time constants, ``head_itd_ms`` and
    ``cue_split_hz``), one value per band every ``hop_ms``. Every value
    past ``warmup_time_constants`` of the longest time constant counts,
    coherent or not. Per band the table holds the refined fine-structure
    ITD (below ``cue_split_hz``; where the band's period is shorter than
    twice ``head_itd_ms`` its circular mean modulo the period, elsewhere
    its median), the ITD of the band's Hilbert envelope (where the
    analysis gives one) and the ILD (medians), their interquartile ranges,
    and the median IC. ``ears`` as for `read_sofa`; ``hrirs``, when given,
    is the set already read from ``sofa`` with that choice. ``jobs``
    threads (the result does not depend on it); ``progress(done, total)``
    is called after each direction.
    """
    from ..analysis.bands import analyze_bands

    head = hrirs if hrirs is not None else read_sofa(sofa, ears=ears)
    params = table_parameters(
        fs=fs, head_fs=head.fs, elevations=elevations, ears=ears, seconds=seconds, seed=seed,
        low_hz=low_hz, high_hz=high_hz, bands_per_erb=bands_per_erb, max_itd_ms=max_itd_ms,
        max_ild_db=max_ild_db, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
        tau_itd_ms=tau_itd_ms, head_itd_ms=head_itd_ms, cue_split_hz=cue_split_hz,
        hop_ms=hop_ms, warmup_time_constants=warmup_time_constants)
    rate = int(params["fs"])
    chosen = _directions(head, elevations)
    if chosen.size == 0:
        raise ValueError(f"{head.path}: no direction at elevation 0")
    left_ir, right_ir = resampled_responses(head, rate)
    taps = left_ir.shape[1]
    steady = int(round(seconds * rate))
    source = noise((steady + taps - 1) / rate, rate, seed, NOISE_RMS)
    options = {key: params[key] for key in ANALYSIS_KEYS}
    skip_s = warmup_time_constants * max(tau_ic_ms, tau_ild_ms, tau_itd_ms) / 1000.0
    rows: Dict[str, List[np.ndarray]] = {key: [] for key in ROW_FIELDS}
    cf = circular = None
    for done, index in enumerate(chosen, start=1):
        left = np.convolve(source, left_ir[index])[taps - 1:][:steady]
        right = np.convolve(source, right_ir[index])[taps - 1:][:steady]
        found = analyze_bands(left, right, rate, hop_ms=hop_ms, jobs=jobs, cues="auto",
                              **options)
        past = np.asarray(found.time) >= skip_s
        if not past.any():
            raise ValueError(f"{head.path}: {seconds:g} s of noise end within the warm-up of "
                             f"{skip_s:g} s: give more seconds")
        if cf is None:
            cf = np.asarray(found.cf, np.float64)
            circular = circular_bands(cf, head_itd_ms) & (cf < cue_split_hz)
        for key, values in direction_row(found, past, circular).items():
            rows[key].append(values)
        if progress is not None:
            progress(done, int(chosen.size))
    params.update(head_fs=float(head.fs), ear_order=head.ears,
                  resampled=int(rate != head.fs), directions=int(chosen.size))
    return HeadBandTable(
        head_file=os.fspath(sofa), head_sha256=file_sha256(sofa), fs=rate, cf_hz=cf,
        azimuth_deg=head.azimuth[chosen], elevation_deg=head.elevation[chosen],
        sofa_index=chosen.astype(np.int64), itd_kinds=ITD_KINDS,
        itd_ms=np.stack([np.array(rows["fine"]), np.array(rows["envelope"])]),
        itd_iqr_ms=np.stack([np.array(rows["fine_iqr"]), np.array(rows["envelope_iqr"])]),
        ild_db=np.array(rows["ild"]), ild_iqr_db=np.array(rows["ild_iqr"]),
        ic=np.array(rows["ic"]), fine_circular=circular.astype(np.uint8), params=params)
