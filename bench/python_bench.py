"""The Python package against the command line (run with Debian's python3,
the package importable, e.g. PYTHONPATH=SITE):

  - sweep() on the M5 shared file against `patternsweep --csv` of the same
    file, interleaved, medians of ROUNDS runs each;
  - Sweep.runs of the 1.6-million-run grid: the time to build the frame and
    what it holds a run, against the runs' raw 20 values x 8 bytes.

  /usr/bin/python3 bench/python_bench.py PATTERNSWEEP_BINARY [ROUNDS]
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("TZ", "UTC")
time.tzset()

import patternsweep as ps  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"
BIG_GRID = {"grid": {"sl": {"from": 0.01, "step": 0.03, "to": 0.1000001},
                     "tmeo": {"from": 0.0003, "step": 0.0001, "to": 0.0100001},
                     "tmec": {"from": -0.0047, "step": 0.0001, "to": 0.0030001}}}


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    m5 = str(DATA / "eurusd_m5_2006_2007_from_ticks.csv")
    hourly = str(DATA / "eurusd_h1_2000_2007.csv")
    package, tool = [], []
    with tempfile.TemporaryDirectory() as folder:
        csv = os.path.join(folder, "runs.csv")
        for _ in range(rounds):
            started = time.perf_counter()
            subprocess.run([binary, "--csv", csv, m5], check=True, stdout=subprocess.DEVNULL)
            tool.append(time.perf_counter() - started)
            started = time.perf_counter()
            ps.sweep(m5, progress=False).runs
            package.append(time.perf_counter() - started)
    p, t = statistics.median(package), statistics.median(tool)
    print(f"M5 file: sweep() with .runs {p:.3f} s, command line with --csv {t:.3f} s: "
          f"{p / t:.2f} x (goal <= 1.1)")

    result = ps.sweep(hourly, grid=BIG_GRID, progress=False)
    started = time.perf_counter()
    runs = result.runs
    built = time.perf_counter() - started
    held = runs.memory_usage(index=False, deep=True).sum()
    print(f"big grid: {len(runs):,} runs, .runs built in {built:.3f} s (goal <= 0.5), "
          f"holds {held / len(runs):.0f} B a run = {held / len(runs) / 160:.2f} x the raw "
          f"20 x 8 B (goal <= 1.5)")


if __name__ == "__main__":
    main()
