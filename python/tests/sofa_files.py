"""Tiny SOFA files for the tests, written with h5py the way a
SimpleFreeFieldHRIR file lays out its variables."""

from __future__ import annotations

import os

import h5py
import numpy as np

KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
#: Left ear first, on +y.
EARS = [[0.0, 0.09, 0.0], [0.0, -0.09, 0.0]]


def write_sofa(path, ir, fs=48000.0, positions=None, *, position_type="spherical",
               units="degree, degree, metre", receivers=EARS, receiver_type="cartesian",
               convention="SimpleFreeFieldHRIR", omit=(), delay=None, rate_units="hertz",
               extra=None):
    """Write ``ir`` [M, 2, N] with its source ``positions`` [M, 3]
    (default: azimuths 0, 360/M, ... at elevation 0, 1.2 m); ``extra``
    maps more variable names to (values, attributes)."""
    ir = np.asarray(ir, dtype=np.float64)
    if positions is None:
        azimuth = np.arange(ir.shape[0]) * 360.0 / ir.shape[0]
        positions = np.stack([azimuth, 0 * azimuth, 1.2 + 0 * azimuth], axis=1)
    with h5py.File(path, "w") as f:
        f.attrs["Conventions"] = np.bytes_("SOFA")
        if convention is not None:
            f.attrs["SOFAConventions"] = np.bytes_(convention)
        variables = {
            "Data.IR": (ir, {}),
            "Data.SamplingRate": (np.array([fs]), {"Units": rate_units}),
            "SourcePosition": (np.asarray(positions, dtype=np.float64),
                               {"Type": position_type, "Units": units}),
            "ReceiverPosition": (np.asarray(receivers, dtype=np.float64)[:, :, None],
                                 {"Type": receiver_type, "Units": "metre"}),
        }
        if delay is not None:
            variables["Data.Delay"] = (np.asarray(delay, dtype=np.float64), {})
        for name, (values, attributes) in (extra or {}).items():
            variables[name] = (np.asarray(values, dtype=np.float64), attributes)
        for name, (values, attributes) in variables.items():
            if name in omit:
                continue
            dataset = f.create_dataset(name, data=values)
            for key, value in attributes.items():
                dataset.attrs[key] = np.bytes_(value)
    return os.fspath(path)


def kemar_subset(path, step_deg=30, *, swap_responses=False, receivers=None,
                 elevations=(0,), **options):
    """The Debian KEMAR set's directions every ``step_deg`` degrees of
    azimuth at ``elevations``, as a small file of its own. With
    ``swap_responses`` the two ears' responses change places while
    ReceiverPosition stays (the metadata then contradicts them);
    ``receivers`` replaces ReceiverPosition; ``options`` go to
    `write_sofa`."""
    with h5py.File(KEMAR, "r") as f:
        positions = f["SourcePosition"][()]
        ir = f["Data.IR"][()]
        fs = float(f["Data.SamplingRate"][0])
        own_receivers = f["ReceiverPosition"][()][:, :, 0]
    chosen = np.flatnonzero(np.isin(positions[:, 1], elevations)
                            & (positions[:, 0] % step_deg == 0))
    ir = ir[chosen][:, ::-1] if swap_responses else ir[chosen]
    write_sofa(path, ir, fs, positions[chosen],
               receivers=own_receivers if receivers is None else receivers, **options)
    return chosen
