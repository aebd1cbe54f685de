"""The page of ``python3 -m vannorel view RESULT... -o view.html``: one
self-contained HTML page (plotly's JavaScript embedded, nothing fetched) with zoomable
time x band maps of ITD, ILD and IC of band results (`bands`), and the
four series of broadband results (`analyze`), one panel under the other
on one time axis.

Hours of values stay a page of a few megabytes: each map and series is
kept at a few decimated levels (`vannorel.plots.viewer_levels`), and the
page draws the level that the range in view needs, again on every zoom.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .._errors import FormatError, SuffixError
from ..files._safe_paths import display_name, reading
from ..files.formats import Cues, PathLike, atomic_write
from ._viewer_script import SCRIPT
from .viewer_levels import FINEST, colour_range, map_levels, series_levels

#: Suffixes of the page.
PAGE_SUFFIXES = (".html", ".htm")
#: Height of one panel, pixels.
PANEL_HEIGHT = 230

Result = Union[Cues, "BandCues"]  # noqa: F821


def _plotly():
    try:
        import plotly
        import plotly.graph_objects
        import plotly.offline
        import plotly.subplots
    except ImportError:
        raise FormatError("the viewer needs plotly (Debian: apt-get install python3-plotly)") \
            from None
    return plotly


def is_band_result(path: PathLike) -> bool:
    """Whether ``path`` (.npz or .mat) holds band maps (centre
    frequencies) rather than broadband cues."""
    suffix = Path(path).suffix.lower()
    if suffix == ".npz":
        with np.load(path) as data:
            return "cf" in data.files
    if suffix == ".mat":
        from scipy.io import whosmat

        return any(name == "cf" for name, _, _ in whosmat(str(path)))
    return False


def load_result(path: PathLike) -> Result:
    """The band maps or the broadband cues in ``path`` (.npz, .mat, or
    .h5 of cues)."""
    from ..analysis.bands import BandCues
    from ..files.cue_outputs import load_cues

    suffix = Path(path).suffix.lower()
    if suffix not in (".npz", ".mat", ".h5", ".hdf5"):
        raise SuffixError(f"{display_name(path)}: unknown result format; view takes .npz, "
                          f".mat (cues or band maps), .h5 or .hdf5 (cues)")
    return BandCues.load(path) if is_band_result(path) else load_cues(path)


def _cue_time(cues: Cues) -> Tuple[np.ndarray, str]:
    time = cues.time
    if time is None:
        return cues.index.astype(np.float64), "value"
    return np.asarray(time, np.float64), "time [s]"


def _band_panels(maps, name: str, finest: int) -> List[Dict[str, object]]:
    maxitd_ms = None
    if maps.params.get("maxitds") is not None and maps.fs:
        maxitd_ms = 1000.0 * float(np.ravel(maps.params["maxitds"])[0]) / float(maps.fs)
    maxild = maps.params.get("maxild")
    maxild = float(np.ravel(maxild)[0]) if maxild is not None else None
    shown = [("itd", "ITD [ms]", "RdBu_r", colour_range(maps.itd, maxitd_ms)),
             ("ild", "ILD [dB]", "RdBu_r", colour_range(maps.ild, maxild)),
             ("ic", "IC", "Viridis", colour_range(maps.ic, 1.0, symmetric=False))]
    return [dict(kind="map", title=f"{name}: {label}", colours=colours, low=low, high=high,
                 bands=int(maps.cf.size), cf=np.asarray(maps.cf, np.float64),
                 levels=map_levels(getattr(maps, key), np.asarray(maps.time, np.float64),
                                   low, high, finest), label=label)
            for key, label, colours, (low, high) in shown]


def _cue_panels(cues: Cues, name: str, finest: int) -> List[Dict[str, object]]:
    time, _ = _cue_time(cues)
    with np.errstate(divide="ignore", invalid="ignore"):
        power_db = (10.0 * np.log10(np.asarray(cues.power, np.float64))).astype(np.float32)
    shown = [("ITD [ms]", cues.itd), ("ILD [dB]", cues.ild), ("IC", cues.ic),
             ("power [dB]", power_db)]
    return [dict(kind="series", title=f"{name}: {label}", label=label,
                 levels=series_levels(np.asarray(values), time, finest))
            for label, values in shown]


def _span(result: Result) -> Tuple[float, float]:
    time = result.time if not isinstance(result, Cues) else _cue_time(result)[0]
    if len(time) == 0:
        return 0.0, 1.0
    return float(time[0]), float(time[-1])


def view_data(results: Sequence[Tuple[str, Result]], finest: int = FINEST,
              title: str = "") -> Dict[str, object]:
    """What the page carries: the panels with their levels, the figure
    (empty traces, laid out) and the time span of every result."""
    plotly = _plotly()
    go = plotly.graph_objects
    panels: List[Dict[str, object]] = []
    for name, result in results:
        if isinstance(result, Cues):
            panels += _cue_panels(result, name, finest)
        else:
            panels += _band_panels(result, name, finest)
    rows = len(panels)
    figure = plotly.subplots.make_subplots(
        rows=rows, cols=1, shared_xaxes=True, vertical_spacing=min(0.06, 0.3 / rows),
        subplot_titles=[str(p["title"]) for p in panels])
    trace = 0
    for row, panel in enumerate(panels, start=1):
        panel["trace"] = trace
        if panel["kind"] == "map":
            domain = figure.layout[f"yaxis{row if row > 1 else ''}"].domain
            cf = panel.pop("cf")
            ticks = np.unique(np.linspace(0, panel["bands"] - 1, min(8, panel["bands"]))
                              .round().astype(int))
            figure.add_trace(go.Heatmap(
                z=[[None]], x=[0.0], y=list(range(int(panel["bands"]))),
                colorscale=panel["colours"], zmin=panel["low"], zmax=panel["high"],
                colorbar=dict(title=panel["label"], y=(domain[0] + domain[1]) / 2,
                              len=domain[1] - domain[0], thickness=12),
                hovertemplate="%{x:.3f} s, band %{y}: %{z:.3g}<extra></extra>"), row=row, col=1)
            figure.update_yaxes(tickvals=ticks.tolist(),
                                ticktext=[f"{cf[i]:.0f}" for i in ticks],
                                title_text="cf [Hz]", row=row, col=1)
            panel["y"] = list(range(int(panel["bands"])))
            trace += 1
        else:
            for part, fill in (("least", None), ("largest", "tonexty")):
                figure.add_trace(go.Scatter(x=[], y=[], mode="lines", name=part, fill=fill,
                                            line=dict(width=1, color="#1f4e9a"),
                                            showlegend=False), row=row, col=1)
            figure.update_yaxes(title_text=panel["label"], row=row, col=1)
            trace += 2
    figure.update_xaxes(title_text="time [s]", row=rows, col=1)
    figure.update_layout(height=PANEL_HEIGHT * rows + 80, title=title,
                         margin=dict(l=70, r=40, t=70, b=50))
    starts, ends = zip(*(_span(result) for _, result in results))
    return dict(panels=panels, figure=figure.to_plotly_json(), start=min(starts), end=max(ends))


def page(data: Dict[str, object], title: str) -> str:
    """The whole HTML page."""
    plotly = _plotly()
    carried = json.dumps(data, cls=plotly.utils.PlotlyJSONEncoder, separators=(",", ":"))
    carried = carried.replace("</", "<\\/")  # never ends the script element
    height = PANEL_HEIGHT * len(data["panels"]) + 80  # type: ignore[arg-type]
    heading = (title.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
               or "vannorel view")
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            f"<title>{heading}</title>\n<script>{plotly.offline.get_plotlyjs()}</script>\n"
            f"</head><body style=\"margin:0\"><div id=\"view\" style=\"width:100%;"
            f"height:{height}px\"></div>\n<script>var VIEW = {carried};</script>\n"
            f"<script>{SCRIPT}</script>\n</body></html>\n")


def write_view(paths: Sequence[PathLike], output: PathLike, *, finest: int = FINEST,
               title: Optional[str] = None) -> None:
    """Write the viewer page of the results ``paths`` to ``output``
    (``.html``), replacing it only once it is complete.

    Parameters
    ----------
    paths : results of ``analyze`` (.npz, .mat, .h5) or ``bands`` (.npz, .mat)
    output : the page, ending in .html or .htm
    finest : columns of the finest level kept of each map and series
        (a zoom into fewer values shows every value)
    title : heading of the page (default: the results' names)
    """
    if Path(output).suffix.lower() not in PAGE_SUFFIXES:
        raise SuffixError(f"{display_name(output)}: unknown page format; -o takes .html "
                          f"or .htm")
    if not (isinstance(finest, int) and finest >= 1):
        raise ValueError(f"the finest level needs 1 column or more, not {finest}")
    results = []
    for path in paths:
        with reading(path, "a result of analyze or bands"):
            results.append((Path(path).name, load_result(path)))
    heading = title if title is not None else ", ".join(name for name, _ in results)
    text = page(view_data(results, finest, heading), heading)
    atomic_write(output, lambda stream: stream.write(text.encode("utf-8")))

