"""The viewer on two hours of maps: page size, time to write it, and time
to load and draw it in headless Chromium, whole and zoomed into a minute.

    PYTHONPATH=python VANNOREL_EXTENSION=... /usr/bin/python3 bench/view_two_hours.py SCRATCH

Synthetic maps (every band of the default filterbank, a value every 10 ms,
a slowly moving source with noise) and broadband cues at the same hop:
the page's size and speed depend on the number of values, not on them.
"""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import vannorel
from vannorel.bands import BandCues
from vannorel.viewer import write_view

scratch = Path(sys.argv[1]).resolve()
scratch.mkdir(parents=True, exist_ok=True)
fs, hop, seconds = 48000, 480, 2 * 3600
count = seconds * fs // hop
cf = vannorel.centre_frequencies()
t = (np.arange(count) * hop + 48) / fs
rng = np.random.default_rng(1)
azimuth = np.sin(2 * np.pi * t / 600.0)
itd = (0.6 * azimuth[None, :] + 0.05 * rng.standard_normal((cf.size, count))).astype(np.float32)
ild = (10 * azimuth[None, :] * (cf[:, None] / 8000) + rng.standard_normal((cf.size, count))
       ).astype(np.float32)
ic = np.clip(0.9 + 0.1 * rng.standard_normal((cf.size, count)), 0, 1).astype(np.float32)
power = np.full((cf.size, count), 0.01, np.float32)
maps = BandCues(cf=cf, time=t, ild=ild, itd=itd, ic=ic, power=power, fs=fs,
                params=dict(maxitds=48, maxild=np.float32(40)))
maps.save(scratch / "maps.npz")
cues = vannorel.Cues(ild[10], itd[10], ic[10], power[10], fs=fs, maxitds=48, hop=hop)
cues.save_npz(scratch / "cues.npz")
print(f"{cf.size} bands x {count} values ({seconds} s at a 10 ms hop), and the broadband "
      f"series")

start = time.perf_counter()
write_view([scratch / "maps.npz", scratch / "cues.npz"], scratch / "view.html")
print(f"view.html written in {time.perf_counter() - start:.1f} s: "
      f"{(scratch / 'view.html').stat().st_size / 1e6:.1f} MB")

flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--window-size=1400,1900", "--dump-dom"]
if os.geteuid() == 0:
    flags.append("--no-sandbox")
for label, anchor in (("whole", ""), ("a minute", "#t0=3600&t1=3660")):
    profile = scratch / f"profile-{label.replace(' ', '-')}"
    start = time.perf_counter()
    done = subprocess.run(["chromium", *flags, f"--user-data-dir={profile}",
                           (scratch / "view.html").as_uri() + anchor],
                          capture_output=True, text=True, timeout=300)
    wall = time.perf_counter() - start
    drawn = dict(re.findall(r'data-(level|columns|drawn)="(\d+)"', done.stdout))
    print(f"{label}: Chromium ran {wall:.1f} s; the page drew level {drawn.get('level')} "
          f"({drawn.get('columns')} columns) {drawn.get('drawn')} ms after the page began to load")
