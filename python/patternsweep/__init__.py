"""patternsweep in a notebook: the tool's exact core in process, with bars in
and results out as pandas objects.

    import patternsweep as ps
    bars = ps.read_bars("eurusd_h1.csv")
    result = ps.sweep(bars)
    result.runs.sort_values("net_profit").tail()
    result.summary()["pbo"]

Every value equals what the command line writes for the same inputs: the runs
are the CSV's values bit for bit, `text` is its standard output, `summary()`
its --summary file.
"""

from ._core import VERSION as __version__
from ._inputs import read_bars
from ._sweep import Sweep, WalkForward, sweep, walk_forward

__all__ = ["read_bars", "sweep", "walk_forward", "Sweep", "WalkForward", "__version__"]
