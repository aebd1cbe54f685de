"""Real cluster engines for the tests, on this machine, loopback only:
a Dask scheduler with worker processes, and a single-node Slurm
cluster (munged, slurmctld, slurmd) with its own configuration, state
and logs in a scratch folder. Each is started by the test and stopped
after it. An engine that cannot start fails the test and says why."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional

import pytest


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _wait_until(ready, what: str, timeout_s: float, log: Optional[Path] = None) -> None:
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.2)
    tail = ""
    if log is not None and log.exists():
        tail = "\n" + "\n".join(log.read_text(errors="replace").splitlines()[-15:])
    pytest.fail(f"{what} did not start within {timeout_s:.0f} s{tail}")


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class DaskCluster:
    """``dask-scheduler`` and worker processes of one thread each, no
    nanny: killing a worker's process kills the worker."""

    def __init__(self, folder: Path, workers: int, environment: Dict[str, str]) -> None:
        for tool in ("dask-scheduler", "dask-worker"):
            if shutil.which(tool) is None:
                pytest.fail(f"{tool} is missing: install Debian's python3-distributed")
        self.folder = folder
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.environment = environment
        self.client = None
        self.workers: List[subprocess.Popen] = []
        self.scheduler: Optional[subprocess.Popen] = None
        try:
            self._start_all(workers)
        except BaseException:
            self.close()  # no engine outlives a failed start
            raise

    def _start_all(self, workers: int) -> None:
        from distributed import Client

        port = self.address.rsplit(":", 1)[1]
        self.scheduler = self._start("scheduler", ["dask-scheduler", "--host", "127.0.0.1",
                                                   "--port", port, "--no-dashboard"])
        for n in range(workers):
            self.workers.append(self._start(
                f"worker-{n}", ["dask-worker", self.address, "--nthreads", "1", "--no-nanny",
                                "--no-dashboard", "--host", "127.0.0.1", "--name",
                                f"worker-{n}"]))
        deadline = time.monotonic() + 60
        while self.client is None and time.monotonic() < deadline:
            try:
                self.client = Client(self.address, timeout="5s", set_as_default=False)
            except (OSError, TimeoutError):
                time.sleep(0.5)
        if self.client is None:
            pytest.fail(f"the Dask scheduler at {self.address} did not start: see "
                        f"{self.folder}/scheduler.log")
        try:
            self.client.wait_for_workers(workers, timeout=60)
        except TimeoutError:
            pytest.fail(f"the Dask workers did not start: see {self.folder}/worker-*.log")

    def _start(self, name: str, command: List[str]) -> subprocess.Popen:
        with open(self.folder / f"{name}.log", "wb") as log:
            return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=self.environment,
                                    start_new_session=True)

    def kill_worker(self, n: int) -> None:
        os.killpg(self.workers[n].pid, signal.SIGKILL)
        self.workers[n].wait()

    def close(self) -> None:
        if self.client is not None:
            self.client.close()
        for process in [*self.workers, self.scheduler]:
            if process is not None:
                _stop(process)


SLURM_CONF = """\
ClusterName=vannoreltest
SlurmctldHost={host}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CryptoType=crypto/munge
AuthInfo=socket={folder}/munge/munge.socket
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
SlurmctldLogFile={folder}/slurmctld.log
SlurmdLogFile={folder}/slurmd.log
SlurmctldPort={ctld_port}
SlurmdPort={d_port}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName={host} CPUs={cpus} State=UNKNOWN
PartitionName=test Nodes={host} Default=YES MaxTime=INFINITE State=UP
"""


class SlurmCluster:
    """One node, this machine: ``munged`` with its own key and socket,
    ``slurmctld`` and ``slurmd`` in the foreground as root, all their
    files under ``folder``. ``environment`` has SLURM_CONF set for the
    client commands."""

    def __init__(self, folder: Path) -> None:
        for tool in ("munged", "slurmctld", "slurmd", "sbatch", "sinfo"):
            if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
                pytest.fail(f"{tool} is missing: install Debian's slurm-wlm and munge")
        if os.geteuid() != 0:
            pytest.fail("a test Slurm cluster needs root (slurmd runs the jobs as "
                        "SlurmUser=root)")
        self.folder = folder
        self.processes: List[subprocess.Popen] = []
        self.environment = dict(os.environ, SLURM_CONF=os.fspath(folder / "slurm.conf"))
        try:
            self._start()
        except BaseException:
            self.close()  # no daemon outlives a failed start
            raise

    def _start(self) -> None:
        for part in ("munge", "state", "spool"):
            (self.folder / part).mkdir(parents=True)
        self._start_munge()
        (self.folder / "slurm.conf").write_text(SLURM_CONF.format(
            host=socket.gethostname().split(".")[0], folder=self.folder,
            ctld_port=free_port(), d_port=free_port(), cpus=os.cpu_count()))
        self._daemon("slurmctld", ["/usr/sbin/slurmctld", "-D", "-i"])
        self._daemon("slurmd", ["/usr/sbin/slurmd", "-D"])
        _wait_until(self._node_idle, "the Slurm node", 60, self.folder / "slurmctld.log")

    def _start_munge(self) -> None:
        munge = self.folder / "munge"  # socket, log: reachable by all
        secret = self.folder / "munge-key"  # the key: the munge user's alone
        secret.mkdir()
        key = secret / "munge.key"
        key.write_bytes(os.urandom(1024))
        for path in (munge, secret, key):
            shutil.chown(path, "munge", "munge")
        os.chmod(munge, 0o755)
        os.chmod(secret, 0o700)
        os.chmod(key, 0o400)
        # munged refuses a socket folder that others may write to, and runs
        # as the munge user, who must be able to reach its folder.
        os.chmod(self.folder, 0o755)
        command = ["/usr/sbin/munged", "--foreground", f"--socket={munge}/munge.socket",
                   f"--key-file={key}", f"--log-file={munge}/munged.log",
                   f"--pid-file={munge}/munged.pid", f"--seed-file={munge}/munged.seed"]
        self._daemon("munged", ["runuser", "-u", "munge", "--", *command])
        _wait_until(lambda: (munge / "munge.socket").exists(), "munged", 30,
                    munge / "munged.log")

    def _daemon(self, name: str, command: List[str]) -> None:
        with open(self.folder / f"{name}.out", "wb") as log:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, env=self.environment,
                                       start_new_session=True)
        self.processes.append(process)
        time.sleep(0.3)
        if process.poll() is not None:
            output = (self.folder / f"{name}.out").read_text(errors="replace")
            pytest.fail(f"{name} did not start (status {process.returncode}): {output[-800:]}")

    def _node_idle(self) -> bool:
        done = subprocess.run(["sinfo", "-h", "-o", "%t"], env=self.environment,
                              capture_output=True, text=True)
        return done.returncode == 0 and done.stdout.strip() == "idle"

    def close(self) -> None:
        if self.processes:
            subprocess.run(["scancel", "--full", "-u", "root"], env=self.environment,
                           capture_output=True, timeout=30)
        for process in reversed(self.processes):
            _stop(process)


def package_environment(program: Path) -> Dict[str, str]:
    """The environment in which engines and tasks import this package."""
    root = Path(__file__).resolve().parent.parent
    path = os.pathsep.join(filter(None, [os.fspath(root), os.environ.get("PYTHONPATH")]))
    return dict(os.environ, PYTHONPATH=path, VANNOREL_PROGRAM=os.fspath(program),
                PYTHONDONTWRITEBYTECODE="1")


def python_command() -> List[str]:
    return [sys.executable, "-m", "vannorel"]
