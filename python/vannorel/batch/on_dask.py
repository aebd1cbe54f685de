"""Batch summaries on a running Dask cluster: one task per recording.

The workers read the recordings themselves, so every path must name the
same file on every worker (a shared file system). Each task runs the
same per-file summary as a local batch, so the rows, and the CSV made
from them, are those of a local batch. A worker that dies while it
works costs a retry of its tasks on another worker (the scheduler's
own rule); a recording that fails is its own error row.
"""

from __future__ import annotations

import os
import socket
from pathlib import Path
from typing import Callable, Dict, List, Sequence, Tuple

from .._errors import VannorelError

#: How many workers may die while running one task before the scheduler
#: gives up on it; it then becomes that file's error row.
TASK_RETRIES = 3


class ClusterError(VannorelError):
    """A cluster that cannot be reached or used."""


def scheduler_host_port(address: str) -> Tuple[str, str, int]:
    """(scheme, host, port) of a scheduler address ``tcp://HOST:PORT``,
    ``tls://HOST:PORT`` or ``HOST:PORT``; raises `ClusterError` for
    anything else (an in-process or empty address names no scheduler)."""
    scheme, separator, rest = address.partition("://")
    if not separator:
        scheme, rest = "tcp", address
    host, colon, port = rest.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if scheme not in ("tcp", "tls") or not colon or not host or not port.isdigit() \
            or not 0 < int(port) < 65536 or "/" in host:
        raise ClusterError(f"--dask {address!r}: not the address of a Dask scheduler; give "
                           f"tcp://HOST:PORT")
    return scheme, host, int(port)


def _refuse_unreachable(address: str, timeout_s: float) -> None:
    """A scheduler that refuses connections, or a host that cannot be
    found, is named at once, before a client is made (one that fails
    leaves warnings behind at the interpreter's exit)."""
    scheme, host, port = scheduler_host_port(address)
    try:
        with socket.create_connection((host, port), timeout=timeout_s):
            pass
    except OSError as error:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: "
                           f"{error.strerror or error}") from None


def connect(address: str, timeout_s: float = 10.0):
    """A ``distributed.Client`` of the scheduler at ``address``
    (``tcp://HOST:PORT``)."""
    _refuse_unreachable(address, timeout_s)
    try:
        from distributed import Client
    except ImportError as error:  # pragma: no cover - Debian's python3-distributed
        raise ClusterError(f"--dask needs Dask's distributed package: {error}") from error
    try:
        return Client(address, timeout=f"{timeout_s}s", set_as_default=False)
    except (OSError, TimeoutError) as error:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: {error}") from error


def summarize_on_dask(
    client, recordings: Sequence[Path], summarise: Callable[..., Dict[str, object]],
    advance: Callable[[Dict[str, object]], None], **arguments: object,
) -> List[Dict[str, object]]:
    """``summarise(path, **arguments)`` for every recording on the
    workers of ``client``; the rows in the order of ``recordings``.
    ``summarise`` gives a file's row, or its list of rows (one per band);
    ``advance`` is called with each file's first row as it arrives."""
    from distributed import as_completed

    futures = client.map(summarise, list(recordings), pure=False, retries=TASK_RETRIES,
                         **arguments)
    index = {future.key: position for position, future in enumerate(futures)}
    rows: List[List[Dict[str, object]]] = [[] for _ in futures]
    try:
        for future in as_completed(futures, loop=client.loop):
            position = index[future.key]
            try:
                result = future.result()
            except Exception as error:  # the task itself failed on every try
                result = {"file": os.fspath(recordings[position]), "status": "error",
                          "error": f"cluster task failed: {error!r}"}
            rows[position] = result if isinstance(result, list) else [result]
            advance(rows[position][0])
    finally:
        client.cancel(futures)
    return [row for file_rows in rows for row in file_rows]
