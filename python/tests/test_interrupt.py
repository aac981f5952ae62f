"""Ctrl-C stops a running sweep within half a second, leaves no thread
behind, and the next call works."""

import _thread
import os
import threading
import time

import pytest

import patternsweep as ps
from conftest import EXAMPLE, shared_file

# A grid of about 3.1 million runs, swept on two threads: several seconds on
# any machine, so that the interrupt finds it running.
BIG_GRID = {"grid": {"sl": {"from": 0.01, "step": 0.03, "to": 0.1000001},
                     "tmeo": {"from": 0.0003, "step": 0.0001, "to": 0.0100001},
                     "tmec": {"from": -0.0047, "step": 0.00005, "to": 0.0030001}}}


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_keyboard_interrupt_stops_a_long_sweep(zone):
    zone("UTC")
    path = shared_file("eurusd_m5_2006_2007_from_ticks.csv")
    ps.sweep(str(EXAMPLE), progress=False)   # the first call's threads and pools are made
    before = thread_count()
    interrupted_at = []

    def interrupt():
        interrupted_at.append(time.monotonic())
        _thread.interrupt_main()

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        ps.sweep(path, grid=BIG_GRID, threads=2, progress=False)
    stopped = time.monotonic() - interrupted_at[0]
    timer.join()
    assert stopped < 0.5, f"the sweep took {stopped:.2f} s to stop"
    assert thread_count() <= before
    assert len(ps.sweep(str(EXAMPLE), progress=False).runs) == 16320
