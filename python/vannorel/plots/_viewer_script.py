"""The viewer page's own script: decodes the levels, draws the finest
level that the visible time range needs, and again on every zoom.

The page carries ``VIEW`` (see `vannorel.plots.viewer.view_data`). Each panel is one
plotly trace pair: a map (heatmap) or a series (the least and the
largest value of each column, filled between). A zoom or pan picks, for
the range shown, the coarsest level with at least as many columns in
view as the plot is pixels wide (else the finest), and draws only its
columns in view. ``#t0=A&t1=B`` in the address opens the page on that
range. When drawn, the body says so: ``data-drawn`` holds the time in ms
from the start of loading the page to the first drawing, ``data-level`` and
``data-columns`` the level and the columns shown of the first panel.
"""

SCRIPT = r"""
(function () {
  "use strict";
  var view = VIEW;
  function bytes(text) {
    var raw = atob(text), out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  function floats64(text) { return new Float64Array(bytes(text).buffer); }
  function floats32(text) { return new Float32Array(bytes(text).buffer); }
  var decoded = {};
  function level(panel, index) {  // decoded once, when first needed
    var key = panel.trace + ":" + index;
    if (!decoded[key]) {
      var raw = panel.levels[index], d = {columns: raw.columns, time: floats64(raw.time)};
      if (panel.kind === "map") {
        d.cells = bytes(raw.cells);
      } else {
        d.low = floats32(raw.low); d.high = floats32(raw.high);
      }
      decoded[key] = d;
    }
    return decoded[key];
  }
  function firstAtOrAfter(time, t) {
    var lo = 0, hi = time.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (time[mid] < t) lo = mid + 1; else hi = mid; }
    return lo;
  }
  function choose(panel, t0, t1, pixels) {
    var chosen = panel.levels.length - 1;
    for (var i = 0; i < panel.levels.length; i++) {
      var d = level(panel, i);
      var shown = firstAtOrAfter(d.time, t1) - firstAtOrAfter(d.time, t0);
      if (shown >= pixels) { chosen = i; break; }
    }
    return chosen;
  }
  function draw(t0, t1) {
    var plot = document.getElementById("view");
    var pixels = Math.max(100, plot.clientWidth || 1000);
    var traces = [], updates = {x: [], y: [], z: []}, report = null;
    view.panels.forEach(function (panel) {
      var index = choose(panel, t0, t1, pixels), d = level(panel, index);
      var first = Math.max(0, firstAtOrAfter(d.time, t0) - 1);
      var last = Math.min(d.columns, firstAtOrAfter(d.time, t1) + 1);
      var x = Array.prototype.slice.call(d.time.subarray(first, last));
      if (report === null) report = [index, last - first];
      if (panel.kind === "map") {
        var z = [], scale = (panel.high - panel.low) / 254;
        for (var b = 0; b < panel.bands; b++) {
          var row = new Array(last - first), offset = b * d.columns;
          for (var j = first; j < last; j++) {
            var c = d.cells[offset + j];
            row[j - first] = c === 255 ? null : panel.low + c * scale;
          }
          z.push(row);
        }
        traces.push(panel.trace); updates.x.push(x); updates.y.push(panel.y); updates.z.push(z);
      } else {
        var low = Array.prototype.slice.call(d.low.subarray(first, last));
        var high = Array.prototype.slice.call(d.high.subarray(first, last));
        traces.push(panel.trace, panel.trace + 1);
        updates.x.push(x, x); updates.y.push(low, high); updates.z.push(null, null);
      }
    });
    Plotly.restyle(plot, updates, traces);
    document.body.setAttribute("data-level", String(report[0]));
    document.body.setAttribute("data-columns", String(report[1]));
  }
  function asked() {
    var range = {}, parts = window.location.hash.replace(/^#/, "").split("&");
    parts.forEach(function (p) { var kv = p.split("="); range[kv[0]] = parseFloat(kv[1]); });
    return isFinite(range.t0) && isFinite(range.t1) && range.t1 > range.t0 ? range : null;
  }
  var plot = document.getElementById("view");
  Plotly.newPlot(plot, view.figure.data, view.figure.layout, {responsive: true}).then(function () {
    var range = asked();
    if (range) {
      var ranges = {};
      Object.keys(plot.layout).forEach(function (name) {
        if (/^xaxis\d*$/.test(name)) ranges[name + ".range"] = [range.t0, range.t1];
      });
      Plotly.relayout(plot, ranges);
      draw(range.t0, range.t1);
    } else {
      draw(view.start, view.end);
    }
    document.body.setAttribute("data-drawn", performance.now().toFixed(0));
    var drawing = false;
    plot.on("plotly_relayout", function (event) {
      if (drawing) return;
      var t0, t1;  // whichever panel was zoomed: the x axes move together
      Object.keys(event).forEach(function (key) {
        var m = /^xaxis\d*\.(range\[0\]|range\[1\]|range|autorange)$/.exec(key);
        if (!m) return;
        if (m[1] === "range[0]") t0 = event[key];
        else if (m[1] === "range[1]") t1 = event[key];
        else if (m[1] === "range") { t0 = event[key][0]; t1 = event[key][1]; }
        else if (event[key]) { t0 = view.start; t1 = view.end; }
      });
      if (t0 === undefined || t1 === undefined) return;
      drawing = true;
      try { draw(Number(t0), Number(t1)); } finally { drawing = false; }
    });
  });
})();
"""
