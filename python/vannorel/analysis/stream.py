"""The cue analysis in-process, whole or as a stream (the extension
``vannorel._core``): the same bits as the program."""

from __future__ import annotations


import numpy as np

from .extension import load_extension
from .._option_checks import check_options
from ..files.formats import Cues
from .parameters import MAX_ILD_DB, lag_range, smoothing_constant


def _whole(value: object, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or int(value) != value:  # type: ignore[call-overload]
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return int(value)  # type: ignore[call-overload]


def run_parameters(fs: object, *, maxitds: object, maxild: float, a: float, a1: float,
                   a2: float) -> dict:
    """The program's six numeric parameters, checked and rounded as the
    program holds them (integers, singles as Python floats)."""
    fs = _whole(fs, "fs")
    maxitds = _whole(maxitds, "maxitds")
    if maxitds < 0:
        raise ValueError(f"maxitds must not be negative, not {maxitds}")
    for name, value in (("fs", fs), ("maxitds", maxitds)):
        if not -2**31 <= value < 2**31:
            raise ValueError(f"{name} must fit 32 bits, not {value}")
    return dict(fs=fs, maxitds=maxitds, maxild=float(np.float32(maxild)),
                a=float(np.float32(a)), a1=float(np.float32(a1)), a2=float(np.float32(a2)))


def parameters_from_times(fs: object, *, max_itd_ms: float = 1.0, tau_ic_ms: float = 10.0,
                          tau_ild_ms: float = 10.0, tau_itd_ms: float = 10.0,
                          max_ild_db: float = MAX_ILD_DB) -> dict:
    """The program's parameters for a largest ITD, time constants in ms
    and an ILD range in dB (see `vannorel.analyze`)."""
    check_options(max_itd_ms=max_itd_ms, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
                  tau_itd_ms=tau_itd_ms, max_ild_db=max_ild_db)
    fs = _whole(fs, "fs")
    if fs <= 0:
        raise ValueError(f"fs must be positive, not {fs}")
    return run_parameters(
        fs, maxitds=lag_range(max_itd_ms, fs), maxild=max_ild_db,
        a=smoothing_constant(tau_ic_ms, fs), a1=smoothing_constant(tau_ild_ms, fs),
        a2=smoothing_constant(tau_itd_ms, fs))


class CueStream:
    """The cue analysis of a signal that arrives in blocks.

    Made like `vannorel.analyze` (``fs`` and the options in ms and dB),
    or from the program's own parameters with `from_parameters`. Each
    `push` of a block of both channels returns the `Cues` that block
    completes: value k needs the samples up to k + 2*maxitds, so the
    first 2*maxitds samples give none. `finish` ends the stream. However
    the signal is cut, the values are those of `vannorel.analyze` on the
    whole of it, bit for bit. Memory stays that of one block plus the
    lag range, whatever the length. A push runs without the interpreter
    lock.

    The `Cues` of a push carry ``offset``: the index of their first
    value in the whole run, so their ``time`` is that of the run.
    """

    def __init__(self, fs: int, *, max_itd_ms: float = 1.0, tau_ic_ms: float = 10.0,
                 tau_ild_ms: float = 10.0, tau_itd_ms: float = 10.0,
                 max_ild_db: float = MAX_ILD_DB, kernels: str = "fastest") -> None:
        self._start(parameters_from_times(
            fs, max_itd_ms=max_itd_ms, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
            tau_itd_ms=tau_itd_ms, max_ild_db=max_ild_db), kernels)

    @classmethod
    def from_parameters(cls, fs: int, *, maxitds: int, maxild: float, a: float, a1: float,
                        a2: float, kernels: str = "fastest") -> "CueStream":
        """A stream with the program's parameters: lag range ``maxitds``
        in samples, ILD range ``maxild`` in dB, smoothing constants ``a``
        (IC), ``a1`` (ILD, power), ``a2`` (ITD)."""
        stream = cls.__new__(cls)
        stream._start(run_parameters(fs, maxitds=maxitds, maxild=maxild, a=a, a1=a1, a2=a2),
                      kernels)
        return stream

    def _start(self, parameters: dict, kernels: str) -> None:
        self.parameters = parameters
        core = load_extension()
        self._stream = core.CueStream(kernels=kernels, **parameters)
        self._finished = False

    def __repr__(self) -> str:
        p = self.parameters
        state = "finished" if self._finished else "open"
        return (f"CueStream({p['fs']} Hz, maxitds={p['maxitds']}, maxild={p['maxild']:.6g}, "
                f"a={p['a']:.6g}, a1={p['a1']:.6g}, a2={p['a2']:.6g}; "
                f"{self.samples_pushed:,} samples pushed, {self.values_handed_out:,} values "
                f"out, {state}, kernels {self.kernel_set})")

    @property
    def kernel_set(self) -> str:
        """The name of the kernel set in use (each gives the same bits)."""
        return self._stream.kernel_set

    @property
    def samples_pushed(self) -> int:
        return self._stream.samples_pushed

    @property
    def values_handed_out(self) -> int:
        return self._stream.values_handed_out

    def _check_open(self) -> None:
        if self._finished:
            raise ValueError("the stream has been finished")

    def push(self, left: object, right: object) -> Cues:
        """Append a block of each channel (any real arrays of one length,
        rounded to single); returns the values it completes."""
        self._check_open()
        offset = self._stream.values_handed_out
        values = self._stream.push(left, right)
        return Cues(*values, offset=offset, **self.parameters)

    def push_into(self, left: object, right: object, ild: np.ndarray, itd: np.ndarray,
                  ic: np.ndarray, power: np.ndarray) -> int:
        """`push`, writing the values to the start of four writable
        float32 arrays with room for the block's length; returns how
        many values it wrote."""
        self._check_open()
        for name, values in (("ild", ild), ("itd", itd), ("ic", ic), ("power", power)):
            _check_output_array(name, values)
        return self._stream.push_into(left, right, ild, itd, ic, power)

    def finish(self) -> int:
        """End the stream; returns the number of values handed out in
        all. Raises ValueError when the signal was shorter than the
        2*maxitds samples per channel that one value needs."""
        self._check_open()
        self._finished = True
        if not self._stream.finish():
            raise ValueError(too_short(self._stream.samples_pushed, self.parameters["maxitds"]))
        return self._stream.values_handed_out


def _check_output_array(name: str, values: object) -> None:
    """Raise TypeError naming ``name`` unless ``values`` is a writable,
    contiguous, one-dimensional float32 array (written in place, never a
    copy)."""
    if not isinstance(values, np.ndarray):
        raise TypeError(f"{name} must be a numpy array of float32, not {type(values).__name__}")
    if values.dtype != np.float32:
        raise TypeError(f"{name} must be an array of float32, not of {values.dtype}")
    if values.ndim != 1 or not values.flags.c_contiguous:
        raise TypeError(f"{name} must be one-dimensional and contiguous (not a strided view), "
                        f"not of shape {values.shape} with strides {values.strides}")
    if not values.flags.writeable:
        raise TypeError(f"{name} must be writable")


def too_short(samples: int, maxitds: int) -> str:
    """Why a signal of ``samples`` per channel has no cue values."""
    return (f"the signal has {samples} samples per channel, fewer than the "
            f"{2 * maxitds} that a lag range of {maxitds} samples needs")


def analyze_in_process(left: np.ndarray, right: np.ndarray, parameters: dict,
                       kernels: str = "fastest") -> Cues:
    """The cues of two whole float32 channels with the program's
    parameters, through the extension in one push."""
    maxitds = parameters["maxitds"]
    if left.size < 2 * maxitds:
        raise ValueError(too_short(left.size, maxitds))
    core = load_extension()
    stream = core.CueStream(kernels=kernels, **parameters)
    # A push needs room for as many values as it has samples; the last
    # 2*maxitds entries stay unused.
    room = [np.empty(left.size, np.float32) for _ in range(4)]
    count = stream.push_into(left, right, *room)
    stream.finish()
    return Cues(*(values[:count] for values in room), **parameters)
