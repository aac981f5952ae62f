"""Sweeps and walk-forward runs, their results as DataFrames."""

import html
import html.parser
import json
import os
import sys
import tempfile

import numpy as np
import pandas as pd

from . import _core
from ._inputs import bars_of, settings_of, sweep_bars, threads_of

RUN_COLUMNS = _core.CSV_HEADER.strip().split(",")
BOOLEAN_COLUMNS = ("reported", "stopped_out")


def _in_notebook():
    shell = sys.modules.get("IPython")
    if shell is None:
        return False
    try:
        return type(shell.get_ipython()).__name__ == "ZMQInteractiveShell"
    except Exception:
        return False


def _progress_bar(progress, total):
    """A tqdm bar by default on a terminal or in a notebook; False: none."""
    if progress is False or (progress is None and not (sys.stderr.isatty() or _in_notebook())):
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="backtest", unit_scale=True, desc="sweep", leave=False)


class _Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def plain_text(markup):
    """The text of a piece of HTML, tags dropped and entities read."""
    reader = _Text()
    reader.feed(markup)
    reader.close()
    return "".join(reader.parts)


class Sweep:
    """The results of one sweep. `runs` holds every backtest as the CSV's
    columns in sweep order; `notable` every pair's notable contexts; `text`
    the tool's standard output. The write_* methods write the files the
    options write, byte for byte."""

    def __init__(self, result, labels, keep=None):
        self._result = result
        self._labels = labels
        self._keep = keep   # what the result's files are written from (shards' databases)
        self._runs = None
        self._notable = None
        self._summary = json.loads(result.summary_json) if result.summary_json else None
        self.text = result.text

    @property
    def runs(self):
        if self._runs is None:
            columns = self._result.runs()
            frame = pd.DataFrame({name: columns[name] for name in RUN_COLUMNS}, copy=False)
            for name in BOOLEAN_COLUMNS:
                frame[name] = frame[name].astype(bool)
            self._runs = frame
        return self._runs

    @property
    def notable(self):
        if self._notable is None:
            self._notable = pd.DataFrame(self._result.notable())
        return self._notable

    def summary(self):
        """The dict that --summary writes."""
        if self._summary is None:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "summary.json")
                self._result.write_files(summary=path)
                with open(path) as file:
                    self._summary = json.load(file)
        return self._summary

    def verdict(self):
        """The report's line on whether the best run is distinguishable from the
        luck of picking the best of many (PBO and deflated Sharpe ratio)."""
        if not self._result.verdict_html:
            self._summary = None
            self.summary()
        return plain_text(self._result.verdict_html).replace(" Overfitting \u2193", "").strip()

    def write_csv(self, path):
        self._result.write_files(csv=os.fspath(path))

    def write_html(self, path):
        self._result.write_files(html=os.fspath(path))

    def write_summary(self, path):
        self._result.write_files(summary=os.fspath(path))

    def __repr__(self):
        runs = self.runs
        return (f"<patternsweep.Sweep of {' on '.join(self._labels)}: {len(runs)} runs, "
                f"{int(runs['reported'].sum())} reported>")

    def _repr_html_(self):
        runs = self.runs
        reported = runs[runs["reported"]]
        best = reported.sort_values("net_profit", ascending=False, kind="stable").head(10)
        files = " / ".join(html.escape(label) for label in self._labels)
        if self._result.verdict_html:
            judged = html.escape(self.verdict())
        else:
            judged = "Overfitting: call <code>summary()</code> (or sweep with paths=True)."
        table = best[["net_profit", "balance", "max_drawdown", "trades", "profit_factor",
                      "t_small", "t_large", "tmeo", "tmec"]].to_html(index=False,
                                                                      float_format="%.4g")
        return (f"<div><b>patternsweep sweep</b> of {files}: {len(runs):,} runs, "
                f"{len(reported):,} reported.<br>{judged}<br>The ten best reported runs:"
                f"{table}</div>")


def sweep(learn, trade=None, *, grid=None, threads=None, progress=None, paths=False):
    """Sweeps the grid (None: the built-in one; a run file's path; a dict of
    its sections) over the bars: learn from `learn`, trade `trade` (or `learn`
    again). Each is a bar file's path or a DataFrame with a `time` column or a
    DatetimeIndex and open, high, low, close and optionally volume. With
    paths=True the runs' paths are recorded, so that summary() needs no
    second sweep."""
    settings = settings_of(grid)
    threads = threads_of(threads)
    learning, trading, labels = sweep_bars(learn, trade, settings, threads)
    bar = _progress_bar(progress, settings.runs)
    shown = [0]

    def advance(done, total):
        if bar is not None and done > shown[0]:
            bar.update(done - shown[0])
            shown[0] = done

    try:
        result = _core.sweep(learning, trading, labels, settings, threads, bool(paths), advance)
    finally:
        if bar is not None:
            bar.close()
    return Sweep(result, labels)


class WalkForward:
    """The results of a walk-forward run: `windows` (the summary's window
    entries), `runs` (every window's runs, with a `window` column), `text`
    (standard output) and summary()."""

    def __init__(self, text, summary, runs):
        self.text = text
        self._summary = summary
        self.runs = runs
        self.windows = pd.json_normalize(summary["walk_forward"])

    def summary(self):
        return self._summary


def walk_forward_result(run):
    """The WalkForward of a run that writes its summary: run(summary) returns
    its standard output, every window's runs as columns and each window's
    number of runs."""
    with tempfile.TemporaryDirectory() as folder:
        summary_path = os.path.join(folder, "summary.json")
        text, columns, counts = run(summary_path)
        with open(summary_path) as file:
            summary = json.load(file)
    numbers = [window["window"] for window in summary["walk_forward"]]
    # The CSV's columns and types: the window first, whole numbers as int64.
    frame = {"window": np.repeat(np.asarray(numbers, dtype=np.int64),
                                 np.asarray(counts, dtype=np.int64))}
    for name in RUN_COLUMNS:
        values = columns[name]
        if name in BOOLEAN_COLUMNS:
            values = values.astype(bool)
        elif values.dtype.kind in "iu":
            values = values.astype(np.int64)
        frame[name] = values
    return WalkForward(text, summary, pd.DataFrame(frame, copy=False))


def walk_forward(learn, *, learn_months, trade_months, grid=None, threads=None):
    """Walk-forward windows of one bar file or frame: learn on learn_months,
    trade the trade_months after them, move on by trade_months."""
    settings = settings_of(grid)
    threads = threads_of(threads)
    learning, label = bars_of(learn, settings, threads)
    return walk_forward_result(
        lambda summary: _core.walk_forward(learning, [label], int(learn_months),
                                           int(trade_months), settings, threads,
                                           summary=summary))
