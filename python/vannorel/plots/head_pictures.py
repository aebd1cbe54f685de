"""The picture of a head's cues: ITD and ILD against azimuth
(broadband), the program's next to the HRIRs' own, and band x azimuth
maps of the per-band values. Every axis says which sign means what."""

from __future__ import annotations

import io
from typing import Optional

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ..files.formats import PathLike, atomic_write
from ..heads.hrtf_cues import HeadTable, sorted_by_azimuth
from ..heads.sofa import wrapped_azimuth

#: Size of the picture in pixels (width, height) with one row of
#: per-band maps (the HRIRs' own); a second row (the program's per-band
#: cues) adds `MAP_ROW_HEIGHT`.
HEAD_PICTURE_SIZE = (1400, 1000)
MAP_ROW_HEIGHT = 450
_DPI = 100
AZIMUTH_LABEL = "azimuth [deg] (counter-clockwise: +90 = left, -90 = right)"


def sign_words(flip_sign: bool) -> str:
    """What a positive value means, for the axes."""
    return "> 0: source on the right" if flip_sign else "> 0: source on the left"


def itd_label(flip_sign: bool, short: bool = False) -> str:
    """The ITD axis label, with what its sign means."""
    if short:
        return f"ITD [ms], > 0: source {'right' if flip_sign else 'left'}"
    lag = "left ear lags" if flip_sign else "right ear lags"
    return f"ITD [ms]\n({sign_words(flip_sign)}, {lag})"


def ild_label(flip_sign: bool, short: bool = False) -> str:
    """The ILD axis label, with what its sign means."""
    if short:
        return f"ILD [dB], > 0: source {'right' if flip_sign else 'left'}"
    louder = "right louder" if flip_sign else "left louder"
    return f"ILD [dB]\n({sign_words(flip_sign)}, {louder})"


def _azimuth_axis(axes) -> None:
    axes.set_xlim(-180, 180)
    axes.set_xticks(np.arange(-180, 181, 45))
    axes.set_xlabel(AZIMUTH_LABEL)
    axes.grid(True, linewidth=0.3)


def _edges(values: np.ndarray) -> np.ndarray:
    """Cell edges around sorted centres (for pcolormesh)."""
    if values.size == 1:
        return np.array([values[0] - 0.5, values[0] + 0.5])
    middle = 0.5 * (values[1:] + values[:-1])
    return np.concatenate([[2 * values[0] - middle[0]], middle, [2 * values[-1] - middle[-1]]])


def _map(figure, axes, azimuth, cf, values, title, label, limit, colours) -> None:
    mesh = axes.pcolormesh(_edges(azimuth), _edges(np.log10(cf)), values.T, cmap=colours,
                           vmin=-limit, vmax=limit, shading="flat")
    ticks = [f for f in (100, 200, 500, 1000, 2000, 5000, 10000, 20000)
             if cf[0] * 0.9 <= f <= cf[-1] * 1.1]
    axes.set_yticks(np.log10(ticks))
    axes.set_yticklabels([f"{f / 1000:g}k" if f >= 1000 else f"{f}" for f in ticks])
    axes.set_ylabel("band centre [Hz]")
    axes.set_title(title, fontsize=10)
    _azimuth_axis(axes)
    figure.colorbar(mesh, ax=axes, label=label, fraction=0.05, pad=0.02)


def head_picture_size(table: HeadTable) -> tuple:
    """(width, height) in pixels of the picture of ``table``."""
    extra = 0 if table.band_cf is None else MAP_ROW_HEIGHT
    return HEAD_PICTURE_SIZE[0], HEAD_PICTURE_SIZE[1] + extra


def draw_head_table(table: HeadTable, title: Optional[str] = None) -> Figure:
    """The picture of ``table`` as a matplotlib `Figure`
    (`head_picture_size` pixels): ITD and ILD against azimuth, then
    band x azimuth maps of ITD and ILD, the program's per band (when the
    table has them) above the HRIRs' own."""
    width, height = head_picture_size(table)
    rows = 2 if table.band_cf is None else 3
    figure = Figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(rows, 2, hspace=0.38, wspace=0.3, left=0.07, right=0.96,
                               top=1 - 90 / height, bottom=70 / height)
    order = sorted_by_azimuth(table)
    azimuth = wrapped_azimuth(table.azimuth)[order]
    own = table.own
    flip = table.flip_sign

    itd = figure.add_subplot(grid[0, 0])
    itd.plot(azimuth, own.itd_xcorr_ms[order], "-", color="black", linewidth=1.2,
             label="HRIR cross-correlation")
    itd.plot(azimuth, own.itd_xcorr_low_ms[order], "-", color="tab:green", linewidth=1,
             label="HRIR cross-correlation < 1.5 kHz")
    itd.plot(azimuth, own.itd_onset_ms[order], "--", color="tab:orange", linewidth=1,
             label="HRIR onsets")
    itd.plot(azimuth, table.itd_ms[order], "o", color="tab:blue", markersize=3.5,
             label="vannorel on rendered noise")
    itd.set_ylabel(itd_label(flip))
    itd.set_title("ITD, broadband", fontsize=10)
    itd.legend(fontsize=8, loc="best")
    _azimuth_axis(itd)

    ild = figure.add_subplot(grid[0, 1])
    ild.plot(azimuth, own.ild_db[order], "-", color="black", linewidth=1.2,
             label="HRIR energy ratio")
    ild.plot(azimuth, table.ild_db[order], "o", color="tab:blue", markersize=3.5,
             label="vannorel on rendered noise")
    clipped = table.clipped[order]
    if clipped.any():
        ild.plot(azimuth[clipped], table.ild_db[order][clipped], "x", color="tab:red",
                 label=f"clipped at +-{table.max_ild_db:g} dB")
    ild.set_ylabel(ild_label(flip))
    ild.set_title("ILD, broadband", fontsize=10)
    ild.legend(fontsize=8, loc="best")
    _azimuth_axis(ild)

    maps = [(own.cf, own.band_itd_ms, own.band_ild_db, "HRIRs' own (gammatone-weighted spectra)")]
    if table.band_cf is not None:
        maps.insert(0, (table.band_cf, table.band_itd_ms, table.band_ild_db,
                        "vannorel per band on rendered noise"))
    values = [m[1] for m in maps], [m[2] for m in maps]
    itd_limit = max([0.1] + [float(np.nanmax(np.abs(v))) for v in values[0] if v.size])
    ild_limit = max([1.0] + [float(np.nanmax(np.abs(v))) for v in values[1] if v.size])
    for row, (cf, band_itd, band_ild, source) in enumerate(maps, start=1):
        _map(figure, figure.add_subplot(grid[row, 0]), azimuth, cf, band_itd[order],
             f"ITD per band: {source}", itd_label(flip, short=True), itd_limit, "RdBu_r")
        _map(figure, figure.add_subplot(grid[row, 1]), azimuth, cf, band_ild[order],
             f"ILD per band: {source}", ild_label(flip, short=True), ild_limit, "RdBu_r")
    heading = title or table.source
    figure.suptitle(f"{heading}: cues at elevation 0 against azimuth "
                    f"({sign_words(flip)})", fontsize=12)
    return figure


def head_picture(table: HeadTable, title: Optional[str] = None) -> bytes:
    """The PNG bytes of the picture of ``table`` (`draw_head_table`)."""
    buffer = io.BytesIO()
    draw_head_table(table, title).savefig(buffer, format="png", dpi=_DPI)
    return buffer.getvalue()


def plot_head_table(table: HeadTable, path: PathLike, title: Optional[str] = None) -> None:
    """Write the picture of ``table`` (`draw_head_table`) as a PNG."""
    picture = head_picture(table, title)
    atomic_write(path, lambda stream: stream.write(picture))
