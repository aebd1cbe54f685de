"""check_mex.py BUILD SCRATCH: the MEX functions in Octave against the
program and the Python package on the same samples.

Makes a noise pair with a known delay and level difference, runs the
program on it (the expected cue file) and, when the build has the Python
extension, the package's per-band analysis (the expected maps); then runs
check_mex.m in octave-cli, which calls the MEX functions on the same
samples and compares bit for bit, and tries every refused call."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

build, scratch = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
here = Path(__file__).resolve().parent
scratch.mkdir(parents=True, exist_ok=True)
os.chdir(scratch)

FS, N, DELAY = 16000, 6000, 5  # 5 samples: 0.3125 ms
rng = np.random.default_rng(3)
left = (0.3 * rng.standard_normal(N)).astype(np.float32)
right = (np.concatenate([np.zeros(DELAY), left[:-DELAY]]) * 0.5).astype(np.float32)
np.concatenate([left, right]).tofile("samples.f32")

# The program with parameters given as it takes them.
raw = ["16000", "30", "12", "0.01", "0.02", "0.005"]
subprocess.run([str(build / "vannorel"), *raw, "samples.f32", "raw.cue"], check=True)

bands = "0"
extension = sorted((build / "python" / "vannorel").glob("_core*.so"))
if extension:
    sys.path.insert(0, str(here.parent.parent / "python"))
    os.environ["VANNOREL_EXTENSION"] = str(extension[0])
    import vannorel
    from vannorel.analysis.stream import parameters_from_times

    # The package's defaults in ms and dB, as the program's parameters.
    p = parameters_from_times(FS)
    arguments = [str(p["fs"]), repr(p["maxild"]), str(p["maxitds"]), repr(p["a"]),
                 repr(p["a1"]), repr(p["a2"])]
    subprocess.run([str(build / "vannorel"), *arguments, "samples.f32", "timed.cue"], check=True)
    # The MEX function gives each band's whole-lag cues (the program's on the
    # band's samples): the package's maps with cues="integer".
    cases = {"default": dict(cues="integer"),
             "envelope": dict(high_hz=4000, envelope="above", envelope_above_hz=1000,
                              tau_cycles=20, hop_ms=0, max_itd_ms=0.5, max_ild_db=25, jobs=1,
                              cues="integer")}
    for name, options in cases.items():
        maps = vannorel.analyze_bands(left, right, FS, **options)
        with open(f"bands_{name}.f32", "wb") as out:
            for key in ("ild", "itd", "ic", "power"):
                out.write(maps[key].tobytes() if isinstance(maps, dict) else
                          getattr(maps, key).tobytes())
        np.concatenate([maps.cf, maps.time]).tofile(f"axes_{name}.f64")
        Path(f"shape_{name}.txt").write_text(f"{maps.cf.size} {maps.time.size}\n")
    bands = "1"

script = (f"addpath('{build / 'matlab'}'); fs = {FS}; n = {N}; delay = {DELAY}; "
          f"check_bands = {bands}; source('{here / 'check_mex.m'}');")
done = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", script],
                      capture_output=True, text=True, timeout=300)
sys.stdout.write(done.stdout)
sys.stderr.write(done.stderr)
sys.exit(done.returncode)
