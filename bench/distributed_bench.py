"""Sweeps on Dask against one process: the 1.6-million-run grid on the
shared hourly file, swept by patternsweep.sweep on every CPU and by
patternsweep.distributed.sweep over a LocalCluster of three worker processes
of five threads each (run with Debian's python3, the package importable):

  /usr/bin/python3 bench/distributed_bench.py [ROUNDS]

Prints both times (medians), their ratio (goal <= 1.25) and each shard's
share of the runs.
"""

import os
import pathlib
import statistics
import sys
import time

os.environ.setdefault("TZ", "UTC")
time.tzset()

import patternsweep as ps  # noqa: E402
import patternsweep.distributed as psd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOURLY = str(ROOT.parent / "shared" / "data" / "eurusd_h1_2000_2007.csv")
BIG_GRID = {"grid": {"sl": {"from": 0.01, "step": 0.03, "to": 0.1000001},
                     "tmeo": {"from": 0.0003, "step": 0.0001, "to": 0.0100001},
                     "tmec": {"from": -0.0047, "step": 0.0001, "to": 0.0030001}}}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    client = Client(LocalCluster(n_workers=3, threads_per_worker=5, processes=True,
                                 dashboard_address=None))
    psd.sweep(HOURLY, client=client, progress=False)   # the workers import the package
    one, spread = [], []
    for _ in range(rounds):
        started = time.perf_counter()
        ps.sweep(HOURLY, grid=BIG_GRID, progress=False).text
        one.append(time.perf_counter() - started)
        started = time.perf_counter()
        result = psd.sweep(HOURLY, grid=BIG_GRID, client=client, progress=False)
        spread.append(time.perf_counter() - started)
    a, b = statistics.median(one), statistics.median(spread)
    pairs = len(set(zip(result.runs.t_small, result.runs.t_large)))
    shards = psd.default_shards(pairs, 15)
    print(f"{len(result.runs):,} runs: one process on every CPU {a:.2f} s, LocalCluster of 3 x 5 "
          f"threads {b:.2f} s: {b / a:.2f} x (goal <= 1.25)")
    print(f"{shards} shards of whole pairs over {pairs} pairs: "
          f"{pairs // shards}-{-(-pairs // shards)} pairs a shard")
    client.close()


if __name__ == "__main__":
    main()
