"""Wall time of one batch over the same folder, locally and on the
engines that the cluster tests start on this machine: a Dask scheduler
with two one-thread workers, and a one-node Slurm cluster running a job
array. Rounds alternate between the three; the medians are printed,
and every CSV is checked against the local one.

    /usr/bin/python3 bench/cluster_benchmark.py build/release/vannorel [FILES] [ROUNDS]

Needs root (for slurmd), Debian's python3-distributed, slurm-wlm, munge.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [os.fspath(ROOT / "python"), os.fspath(ROOT / "python" / "tests")]

from cluster_engines import (  # noqa: E402
    DaskCluster, SlurmCluster, package_environment, python_command,
)
from test_cluster import make_folder  # noqa: E402


def timed(command, environment) -> float:
    start = time.monotonic()
    subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


def main() -> int:
    program = Path(sys.argv[1]).resolve()
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    scratch = Path(tempfile.mkdtemp(prefix="vannorel-cluster-bench-"))
    os.chmod(scratch, 0o755)
    environment = package_environment(program)
    dask = slurm = None
    try:
        folder = make_folder(scratch / "recordings", files - 1)
        (scratch / "dask").mkdir()
        (scratch / "slurm").mkdir()
        dask = DaskCluster(scratch / "dask", workers=2, environment=environment)
        slurm = SlurmCluster(scratch / "slurm")
        slurm_environment = dict(environment, SLURM_CONF=slurm.environment["SLURM_CONF"])
        batch = [*python_command(), "batch", os.fspath(folder), "-o"]
        times = {"local, 2 processes": [], "Dask, 2 workers": [],
                 "Slurm, 1 file a task": [], "Slurm, 20 files a task": []}
        outputs = {}
        for n in range(rounds):
            for kind, name in enumerate(times):
                output = scratch / f"summary-{kind}-{n}.csv"
                if name.startswith("local"):
                    command = [*batch, os.fspath(output), "--jobs", "2"]
                    run_environment = environment
                elif name.startswith("Dask"):
                    command = [*batch, os.fspath(output), "--dask", dask.address]
                    run_environment = environment
                else:
                    per_task = name.split(", ")[1].split()[0]
                    command = [*batch, os.fspath(output), "--run-folder",
                               os.fspath(scratch / f"run-{per_task}-{n}"),
                               "--files-per-task", per_task, "--slurm", "--wait"]
                    run_environment = slurm_environment
                times[name].append(timed(command, run_environment))
                outputs.setdefault(name, output.read_bytes())
        local = outputs["local, 2 processes"]
        print(f"{files} files, medians of {rounds} alternating rounds:")
        for name, values in times.items():
            same = "same CSV" if outputs[name] == local else "CSV DIFFERS"
            print(f"  {name:20s} {statistics.median(values):6.2f} s  ({same})")
        return 0 if all(output == local for output in outputs.values()) else 1
    finally:
        for engine in (dask, slurm):
            if engine is not None:
                engine.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
