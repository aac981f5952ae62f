"""Sweeps and walk-forward runs on Dask give patternsweep.sweep's and
patternsweep.walk_forward's results, value for value: on a LocalCluster of
worker processes, when a worker is killed in the middle, and
on a scheduler and workers started as processes of their own on loopback."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import patternsweep as ps  # noqa: E402
import patternsweep.distributed as psd  # noqa: E402
from conftest import EXAMPLE, shared_file  # noqa: E402

# Few pairs and many points: shards cut pairs into parts, and a shard runs
# long enough to be killed in.
GRID = {"grid": {"t_small": {"from": 0.0002, "step": 0.0003, "to": 0.0008001},
                 "tmec": {"from": -0.0047, "step": 0.0001, "to": 0.0030001}}}


def assert_same_sweep(actual, expected):
    assert actual.text == expected.text
    assert list(actual.runs.columns) == list(expected.runs.columns)
    for name in expected.runs.columns:
        a = np.asarray(actual.runs[name], dtype=np.float64)
        b = np.asarray(expected.runs[name], dtype=np.float64)
        assert np.array_equal(a.view(np.int64), b.view(np.int64)), name
    assert actual.notable.equals(expected.notable)
    assert actual.summary() == expected.summary()


@pytest.fixture(scope="module")
def cluster():
    from distributed import Client, LocalCluster

    local = LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                         dashboard_address=None)
    client = Client(local)
    yield client
    client.close()
    local.close()


def test_a_local_cluster_gives_the_same_sweep(zone, cluster):
    zone("UTC")
    two = shared_file("eurusd_h1_2006_2007_from_ticks.csv")
    # Without paths the tasks send less, and summary() sweeps again here.
    for args, shards, paths in [((str(EXAMPLE),), 7, True), ((str(EXAMPLE), two), 64, True),
                                ((str(EXAMPLE),), 3, False)]:
        expected = ps.sweep(*args, progress=False, paths=paths)
        actual = psd.sweep(*args, client=cluster, shards=shards, progress=False, paths=paths)
        assert_same_sweep(actual, expected)
    frame = ps.read_bars(two)
    many = psd.sweep_many([str(EXAMPLE), two], client=cluster, grid=GRID, progress=False)
    assert many[two].text == ps.sweep(two, grid=GRID, progress=False).text
    assert psd.sweep(frame, client=cluster, shards=4, progress=False).text == \
        ps.sweep(two, progress=False).text


def assert_same_walk_forward(actual, expected):
    assert actual.text == expected.text
    assert actual.summary() == expected.summary()
    assert list(actual.runs.columns) == list(expected.runs.columns)
    for name in expected.runs.columns:
        a = np.asarray(actual.runs[name], dtype=np.float64)
        b = np.asarray(expected.runs[name], dtype=np.float64)
        assert np.array_equal(a.view(np.int64), b.view(np.int64)), name


def test_a_local_cluster_gives_the_same_walk_forward(zone, cluster):
    zone("Europe/Berlin")
    path = shared_file("eurusd_h1_2006_2007_from_ticks.csv")
    for grid, shards in [(None, 5), (GRID, 64)]:
        expected = ps.walk_forward(path, learn_months=6, trade_months=3, grid=grid)
        actual = psd.walk_forward(path, learn_months=6, trade_months=3, grid=grid,
                                  client=cluster, shards=shards, progress=False)
        assert_same_walk_forward(actual, expected)
        assert len(actual.windows) == len(expected.windows) > 1


def test_a_killed_worker_changes_nothing(zone, cluster):
    zone("UTC")
    path = shared_file("eurusd_m5_2006_2007_from_ticks.csv")
    expected = ps.sweep(path, grid=GRID, progress=False, paths=True)
    pids = list(cluster.run(os.getpid).values())
    result = {}

    def run():
        result["sweep"] = psd.sweep(path, grid=GRID, client=cluster, shards=12, threads=1,
                                    progress=False, paths=True)

    runner = threading.Thread(target=run)
    runner.start()
    # Kill a worker once shards are running on it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not any(cluster.processing().values()):
        time.sleep(0.02)
    time.sleep(0.2)
    os.kill(pids[0], signal.SIGKILL)
    runner.join(timeout=600)
    assert not runner.is_alive()
    assert_same_sweep(result["sweep"], expected)


def test_a_task_the_cluster_cancels_runs_again(cluster):
    import operator

    from patternsweep.distributed import _MOST_RERUNS, _Tasks, _arriving

    def cancelled():
        future = cluster.submit(time.sleep, 60, pure=False)
        cluster.cancel(future)
        return future

    futures = [cluster.submit(operator.mul, i, 10, pure=False) for i in range(3)]
    tasks = _Tasks(futures + [cancelled()],
                   lambda index: cluster.submit(operator.mul, index, 10, pure=False))
    assert dict(_arriving(tasks, False)) == {0: 0, 1: 10, 2: 20, 3: 30}
    # One that the cluster cancels every time ends the run with a message.
    always = _Tasks([cancelled()], lambda index: cancelled())
    with pytest.raises(RuntimeError,
                       match=f"cancelled the task of shard 0 {_MOST_RERUNS + 1} times"):
        list(_arriving(always, False))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_scheduler_and_workers_of_their_own(zone, tmp_path):
    zone("UTC")
    from distributed import Client

    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = dict(os.environ)
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                   "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(2):
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "2",
                 "--no-dashboard", "--local-directory", str(tmp_path)],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        client = Client(address, timeout=60)
        try:
            client.wait_for_workers(2, timeout=60)
            expected = ps.sweep(str(EXAMPLE), progress=False, paths=True)
            actual = psd.sweep(str(EXAMPLE), client=client, shards=5, progress=False, paths=True)
            assert_same_sweep(actual, expected)
        finally:
            client.close()
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            process.wait(timeout=30)
