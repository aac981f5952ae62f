"""Sweeps and walk-forward runs spread over a Dask cluster (distributed),
merged exactly.

Each shard of the grid (whole threshold pairs, interleaved; runs when the grid
has fewer pairs than shards) is one Dask task: it sweeps its part on the
worker, in the package's core with the GIL released, and returns the part's
results as bytes (with the runs' paths when paths=True). The client merges
them into the same Sweep that patternsweep.sweep returns, value for value,
while the other tasks run, after checking that each is of this sweep and
holds its shard's runs. A task
is a pure function of its inputs, so a lost worker costs only its task, which
Dask runs again elsewhere. A worker process keeps the bars it loaded for the
tasks that follow.

    from dask.distributed import Client
    import patternsweep.distributed as psd
    result = psd.sweep("eurusd_h1.csv", client=Client("tcp://scheduler:8786"))

A walk-forward run's shards each sweep their part of every window (its
in-sample choice and its out-of-sample runs) and return it as bytes in the
same way.
Without a client, a LocalCluster on this machine runs the shards.
"""

import os
import tempfile
import threading

from . import _core
from ._inputs import bars_of, settings_of, sweep_bars, threads_of
from ._sweep import Sweep, walk_forward_result

def _local_cluster():
    """The embedded default: a few worker processes that share this machine's
    CPUs."""
    from distributed import Client, LocalCluster

    cpus = os.cpu_count() or 1
    workers = 3 if cpus >= 6 else 1
    cluster = LocalCluster(n_workers=workers, threads_per_worker=max(1, cpus // workers),
                           processes=True, dashboard_address=None)
    return Client(cluster)


def default_shards(pairs, worker_threads):
    """How many tasks a sweep is cut into by default: a pair each, between two
    and four a worker thread. Small tasks balance the workers, and the merge
    takes each pair as soon as its task ends, so that little of it is left
    once the last one does; a grid of few pairs is cut into parts of pairs."""
    threads = max(1, worker_threads)
    return max(2 * threads, min(pairs, 4 * threads))


def _input_of(data, send_bytes):
    """What a task gets of an input: a path the workers can read, the file's
    bytes, or a DataFrame."""
    if isinstance(data, (str, os.PathLike)):
        path = os.fspath(data)
        if send_bytes:
            with open(path, "rb") as file:
                return ("bytes", path, file.read())
        return ("path", path)
    return ("frame", data)


def _sent(client, given):
    """A path goes with each task; a file's bytes or a frame reach every
    worker once, ahead of the tasks."""
    if given[0] == "path":
        return given
    return client.scatter([given], broadcast=True)[0]


# The bars a worker process loaded, by what names them, for the shards that
# follow: the inputs' descriptions (name, size, SHA-256), the kept years and
# the zone. A few are kept. The worker's threads share them; two that miss at
# once both load.
_LOADED = {}
_LOADED_MOST = 4
_LOADED_LOCK = threading.Lock()


def _cached_bars(key, load):
    with _LOADED_LOCK:
        bars = _LOADED.get(key)
    if bars is None:
        bars = load()
    with _LOADED_LOCK:
        _LOADED.pop(key, None)
        _LOADED[key] = bars   # the most recent last
        while len(_LOADED) > _LOADED_MOST:
            del _LOADED[next(iter(_LOADED))]
    return bars


def _worker_bars(given, settings, threads, folder, columns):
    kind = given[0]
    if kind == "path":
        return bars_of(given[1], settings, threads, columns)[0]
    if kind == "bytes":
        local = os.path.join(folder, "bars-%d.csv" % len(os.listdir(folder)))
        with open(local, "wb") as file:
            file.write(given[2])
        return bars_of(local, settings, threads, columns)[0]
    return bars_of(given[1], settings, threads)[0]


def _set_zone(zone):
    """The client's time zone for the bars' times (None: TZ unset)."""
    import time

    if zone is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = zone
    time.tzset()


def _task_bars(learn, trade, described, settings, threads, zone):
    """A task's learning and trading bars (one list when trade is None), from
    its worker's cache or loaded."""
    # Files load as columns unless the other input is a frame, whose bars
    # are a list: a sweep reads both alike.
    columns = learn[0] != "frame" and (trade is None or trade[0] != "frame")

    def load():
        with tempfile.TemporaryDirectory() as folder:
            learning = _worker_bars(learn, settings, threads, folder, columns)
            trading = learning if trade is None else _worker_bars(trade, settings, threads,
                                                                   folder, columns)
            return learning, trading

    key = (tuple(map(tuple, described)), trade is None, settings.first_year, settings.last_year,
           zone)
    return _cached_bars(key, load)


def _shard_task(index, learn, trade, labels, described, grid, threads, count, zone, paths):
    """Runs on a worker: shard `index` of `count`, whose results it returns as
    bytes. The bars' times are read in the client's zone."""
    _set_zone(zone)
    settings = settings_of(grid)
    learning, trading = _task_bars(learn, trade, described, settings, threads, zone)
    return _core.sweep_shard_stream(learning, trading, labels, described, settings, threads,
                                    index, count, paths)


def _walk_forward_task(index, learn, labels, described, grid, threads, months, count, zone):
    """Runs on a worker: shard `index` of `count` of a walk-forward run, whose
    results (every window's choice and runs) it returns as bytes."""
    _set_zone(zone)
    settings = settings_of(grid)
    learning, _ = _task_bars(learn, None, described, settings, threads, zone)
    return _core.walk_forward_shard_stream(learning, labels, described, months[0], months[1],
                                           settings, threads, index, count)


def _described(data, bars, label):
    if isinstance(data, (str, os.PathLike)):
        return _core.describe_file(os.fspath(data))
    return _core.describe_bars(bars, label)


class _Tasks:
    """The shards' tasks, and how to run shard i's again."""

    def __init__(self, futures, again):
        self.futures = futures
        self.again = again


# How often one shard's task is run again after the cluster cancelled it
# (it does when a worker that held the task's result is lost before the
# result is fetched): a task is a pure function of its inputs, so running it
# again gives the same bytes.
_MOST_RERUNS = 3


def _submit(client, data_learn, data_trade, grid, shards, threads, send_bytes, months=None,
            paths=False):
    """The shard tasks of one sweep (or, with months, of a walk-forward run),
    and what the client needs to merge them."""
    settings = settings_of(grid)
    local_threads = threads_of(threads)
    learning, trading, labels = sweep_bars(data_learn, data_trade, settings, local_threads)
    described = [_described(data_learn, learning, labels[0])]
    if data_trade is not None:
        described.append(_described(data_trade, trading, labels[1]))
    # Dask runs as many tasks at once on a worker as it has threads: by
    # default each task sweeps on one.
    task_threads = 1 if threads is None else threads_of(threads)
    if shards is None:
        workers = client.scheduler_info().get("workers", {}).values()
        shards = default_shards(settings.pairs,
                                sum(worker.get("nthreads", 1) for worker in workers))
    learn_input = _sent(client, _input_of(data_learn, send_bytes))
    trade_input = None if data_trade is None else _sent(client, _input_of(data_trade, send_bytes))
    zone = os.environ.get("TZ")
    # One map for all the shards: submitting them one by one costs the
    # client a few milliseconds a task before the first can start.
    common = dict(learn=learn_input, labels=labels, described=described, grid=grid,
                  threads=task_threads, count=shards, zone=zone)
    if months is None:
        task, own = _shard_task, dict(trade=trade_input, paths=bool(paths))
    else:
        task, own = _walk_forward_task, dict(months=months)
    futures = client.map(task, range(shards), pure=False, **own, **common)
    tasks = _Tasks(futures, lambda index: client.submit(task, index, pure=False, **own, **common))
    return tasks, (learning, trading, labels, described, settings, local_threads, shards)


def _arriving(tasks, progress):
    """Each task's shard and result as the task ends, while the others run;
    with a bar of the shards done. A task the cluster cancelled runs again."""
    from ._sweep import _progress_bar
    from distributed import as_completed

    bar = _progress_bar(progress, len(tasks.futures))
    position = {future.key: index for index, future in enumerate(tasks.futures)}
    reruns = {}
    try:
        completed = as_completed(tasks.futures, with_results=True)
        for future, result in completed:
            index = position[future.key]
            if future.status == "cancelled":
                reruns[index] = reruns.get(index, 0) + 1
                if reruns[index] > _MOST_RERUNS:
                    raise RuntimeError(f"the cluster cancelled the task of shard {index} "
                                       f"{reruns[index]} times")
                again = tasks.again(index)
                position[again.key] = index
                completed.add(again)
                continue
            yield index, result
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()


def _gathered(tasks, progress):
    """The tasks' results in shard order."""
    results = [None] * len(tasks.futures)
    for index, result in _arriving(tasks, progress):
        results[index] = result
    return results


def _merged(tasks, merge_inputs, paths, progress):
    """The Sweep merged from the tasks' results: the merge runs on a thread of
    its own while the tasks end, taking each shard's results once it needs
    them."""
    learning, trading, labels, described, settings, threads, shards = merge_inputs
    inbox = _core.StreamInbox(shards)
    merged = {}

    def merge():
        try:
            merged["result"] = _core.merge_streams(learning, trading, labels, described,
                                                   settings, threads, inbox, bool(paths),
                                                   bool(paths), None)
        except BaseException as error:   # raised on the calling thread below
            merged["error"] = error

    merging = threading.Thread(target=merge, name="patternsweep-merge")
    merging.start()
    try:
        for index, data in _arriving(tasks, progress):
            inbox.put(index, data)
    finally:
        inbox.close()   # a shard that has not come will not: the merge gives up
        merging.join()
    if "error" in merged:
        raise merged["error"]
    return Sweep(merged["result"], labels)


def _own_cluster(client, work):
    """work(client) on the given client, or on a LocalCluster of its own that
    is closed afterwards."""
    own = client is None
    client = _local_cluster() if own else client
    try:
        return work(client, own)
    finally:
        if own:
            cluster = client.cluster
            client.close()
            cluster.close()


def sweep(learn, trade=None, *, grid=None, client=None, shards=None, threads=None,
          progress=None, paths=False, send_bytes=None):
    """patternsweep.sweep on a Dask cluster: the same Sweep, value for value.

    client: a distributed.Client; None starts a LocalCluster on this machine.
    shards: how many tasks (default: default_shards, a pair each, between two
    and four a worker thread). threads: each
    task's threads (default: one; Dask runs a task on each worker thread).
    paths: the tasks record the runs' paths too, so that summary() and the
    report need no second sweep (without them, as for patternsweep.sweep,
    summary() sweeps again, on this machine). send_bytes: send the bar
    files' bytes to the workers rather than their paths (default: with a
    client, so that workers elsewhere need not see the files)."""
    def work(client, own):
        tasks, merge_inputs = _submit(client, learn, trade, grid, shards, threads,
                                      not own if send_bytes is None else send_bytes,
                                      paths=paths)
        return _merged(tasks, merge_inputs, paths, progress)

    return _own_cluster(client, work)


def sweep_many(files, *, grid=None, client=None, shards=None, threads=None, progress=None,
               paths=False, send_bytes=None):
    """One sweep of each file (its own learning and trading bars), all their
    shards on the cluster at once: a dict from file to Sweep."""
    def work(client, own):
        sending = not own if send_bytes is None else send_bytes
        submitted = {file: _submit(client, file, None, grid, shards, threads, sending,
                                   paths=paths)
                     for file in files}
        return {file: _merged(tasks, merge_inputs, paths, progress)
                for file, (tasks, merge_inputs) in submitted.items()}

    return _own_cluster(client, work)


def walk_forward(learn, *, learn_months, trade_months, grid=None, client=None, shards=None,
                 threads=None, progress=None, send_bytes=None):
    """patternsweep.walk_forward on a Dask cluster: the same WalkForward, value
    for value; the options as for sweep."""
    months = (int(learn_months), int(trade_months))
    if months[0] <= 0 or months[1] <= 0:
        raise ValueError("learn_months and trade_months must be positive whole numbers")

    def work(client, own):
        tasks, merge_inputs = _submit(client, learn, None, grid, shards, threads,
                                      not own if send_bytes is None else send_bytes, months)
        learning, _, labels, described, settings, local_threads, _ = merge_inputs
        shards_results = _gathered(tasks, progress)
        return walk_forward_result(
            lambda summary: _core.walk_forward_merge_streams(
                learning, labels, described, months[0], months[1], settings, local_threads,
                shards_results, summary=summary))

    return _own_cluster(client, work)
