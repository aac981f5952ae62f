"""What a sweep takes: bars from a path or a DataFrame, and the run settings
from nothing (the built-in run), a run file or a dict of its sections."""

import math
import numbers
import os

import numpy as np
import pandas as pd

from . import _core

PRICE_COLUMNS = ["open", "high", "low", "close"]
FRAME_LABEL = "<DataFrame>"


def settings_of(grid):
    """The run settings: built-in for None, a run file's for a path, else a
    dict of the run file's sections and keys, checked as --grid checks a file."""
    if grid is None:
        return _core.Settings()
    if isinstance(grid, (str, os.PathLike)):
        return _core.settings_from_file(os.fspath(grid))
    if isinstance(grid, dict):
        return _core.settings_from_text(_run_file_text(grid), "grid")
    raise TypeError("grid must be None, a run file's path or a dict of its sections, not "
                    + type(grid).__name__)


def _toml_value(where, value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        if math.isnan(number):
            return "nan"
        if math.isinf(number):
            return "inf" if number > 0 else "-inf"
        return repr(number)   # the shortest text that reads back as the same double
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, dict):
        parts = [f"{name} = {_toml_value(where + '.' + str(name), v)}" for name, v in value.items()]
        return "{ " + ", ".join(parts) + " }"
    raise ValueError(f"grid: {where}: a {type(value).__name__} has no run-file form")


def _run_file_text(grid):
    lines = []
    for section, keys in grid.items():
        if not isinstance(keys, dict):
            raise ValueError(f"grid: section '{section}' must be a dict of its keys")
        lines.append(f"[{section}]")
        for name, value in keys.items():
            lines.append(f"{name} = {_toml_value(f'{section}.{name}', value)}")
    return "\n".join(lines) + "\n"


def threads_of(threads):
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 1:
        raise ValueError(f"threads must be a positive whole number, not {threads!r}")
    return int(threads)


def read_bars(path, *, grid=None):
    """The bars of a bar file as the loader keeps them (the process's time
    zone, the kept years, no weekends): a DataFrame with `time` (the bar's
    normalised local time) and open, high, low, close, volume. A failure
    raises OSError or ValueError with the tool's message."""
    settings = settings_of(grid)
    bars = _core.load(os.fspath(path), settings, 0)
    return _frame_of(bars)


def _frame_of(bars):
    columns = bars.columns()
    frame = pd.DataFrame({
        "time": columns["time"].view("datetime64[ns]"),
        "open": columns["open"],
        "high": columns["high"],
        "low": columns["low"],
        "close": columns["close"],
        "volume": columns["volume"],
    })
    return frame


def bars_of(data, settings, threads, columns=True):
    """The core's bars and their label for the report: a path is loaded as
    the tool loads it (as columns, a third of a list's memory, unless
    columns=False), a DataFrame's rows go through the same conversion."""
    if isinstance(data, (str, os.PathLike)):
        path = os.fspath(data)
        return _core.load(path, settings, threads, columns), path
    if isinstance(data, pd.DataFrame):
        return _bars_from_frame(data, settings), FRAME_LABEL
    raise TypeError("bars must be a bar file's path or a DataFrame, not " + type(data).__name__)


def _bars_from_frame(frame, settings):
    if "time" in frame.columns:
        times = frame["time"]
    elif isinstance(frame.index, pd.DatetimeIndex):
        times = frame.index.to_series(index=pd.RangeIndex(len(frame)))
    else:
        raise ValueError("the frame needs a 'time' column or a DatetimeIndex")
    if not pd.api.types.is_datetime64_any_dtype(times):
        raise ValueError(f"'time' must hold datetimes, not {times.dtype}")
    if len(frame) == 0:
        raise ValueError("the frame has no rows")
    missing = [name for name in PRICE_COLUMNS if name not in frame.columns]
    if missing:
        raise ValueError("the frame lacks the column(s) " + ", ".join(missing))
    for name in PRICE_COLUMNS + (["volume"] if "volume" in frame.columns else []):
        column = frame[name]
        if not pd.api.types.is_numeric_dtype(column) or pd.api.types.is_bool_dtype(column):
            raise ValueError(f"column '{name}' must be numeric, not {column.dtype}")
    prices = np.ascontiguousarray(frame[PRICE_COLUMNS].to_numpy(dtype=np.float64))
    if "volume" in frame.columns:
        volume = frame["volume"].to_numpy(dtype=np.float64)
        bad = ~np.isfinite(volume) | (volume < -2**31) | (volume >= 2**31)
        if bad.any():
            raise ValueError(f"row {int(np.argmax(bad))}: volume is not a 32-bit whole number")
        volume = volume.astype(np.int64).astype(np.int32)
    else:
        volume = np.zeros(len(frame), dtype=np.int32)
    if times.isna().any():
        raise ValueError(f"row {int(np.argmax(times.isna().to_numpy()))}: the time is missing")
    aware = times.dt.tz is not None
    whole = times.dt.tz_convert("UTC") if aware else times
    partial = (whole.dt.second != 0) | (whole.dt.microsecond != 0) | (whole.dt.nanosecond != 0)
    if partial.any():
        raise ValueError(f"row {int(np.argmax(partial.to_numpy()))}: bar times are whole minutes")
    if aware:
        instants = (whole.dt.tz_localize(None).to_numpy().astype("datetime64[s]")
                    .astype(np.int64))
        fields = np.zeros((0, 5), dtype=np.int32)
    else:
        instants = np.zeros(0, dtype=np.int64)
        fields = np.ascontiguousarray(np.column_stack([
            times.dt.year, times.dt.month, times.dt.day, times.dt.hour, times.dt.minute,
        ]).astype(np.int32))
    return _core.bars_from_columns(aware, instants, fields, prices, volume, settings)


def sweep_bars(learn, trade, settings, threads):
    """The learning and trading bars of a sweep and their labels: the trading
    bars are the learning bars themselves when trade is None."""
    # A sweep reads both as columns or both as lists; a frame gives a list.
    columns = not isinstance(learn, pd.DataFrame) and not isinstance(trade, pd.DataFrame)
    learning, learn_label = bars_of(learn, settings, threads, columns)
    if trade is None:
        return learning, learning, [learn_label]
    trading, trade_label = bars_of(trade, settings, threads, columns)
    return learning, trading, [learn_label, trade_label]
