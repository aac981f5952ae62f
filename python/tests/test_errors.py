"""Bad inputs are Python exceptions with clear messages, never a crash; a
load failure carries the tool's own message."""

import numpy as np
import pandas as pd
import pytest

import patternsweep as ps
from conftest import EXAMPLE


def frame(rows=3, **changes):
    times = pd.date_range("2007-01-02 10:00", periods=rows, freq="h")
    data = pd.DataFrame({"time": times, "open": 1.3, "high": 1.31, "low": 1.29, "close": 1.305,
                         "volume": 10})
    for name, value in changes.items():
        if value is None:
            data = data.drop(columns=name)
        else:
            data[name] = value
    return data


@pytest.mark.parametrize("data,kind,message", [
    (frame(close=None), ValueError, "lacks the column(s) close"),
    (frame(open=["a", "b", "c"]), ValueError, "column 'open' must be numeric"),
    (frame(high=[1.3, np.nan, 1.3]), ValueError, "row 1: a price is not a number"),
    (frame(time=pd.to_datetime(["2007-01-02 10:00", "2007-01-02 09:00", "2007-01-02 11:00"])),
     ValueError, "row 1: the time is not after the row before"),
    (frame(time=pd.to_datetime(["2007-01-02 10:00", "2007-01-02 10:00", "2007-01-02 11:00"])),
     ValueError, "row 1: the time is not after the row before"),
    (frame(rows=0), ValueError, "the frame has no rows"),
    (frame(time=[1, 2, 3]), ValueError, "'time' must hold datetimes"),
    (frame(time=pd.to_datetime(["2007-01-02 10:00:30", "2007-01-02 11:00",
                                "2007-01-02 12:00"])), ValueError, "bar times are whole minutes"),
    (frame(volume=[1.0, np.inf, 2.0]), ValueError, "row 1: volume"),
    (frame().drop(columns="time"), ValueError, "needs a 'time' column or a DatetimeIndex"),
    ("/no/such/file.csv", OSError, "fopen: No such file or directory"),
    (42, TypeError, "bars must be a bar file's path or a DataFrame"),
])
def test_bad_bars_raise(data, kind, message):
    with pytest.raises(kind) as raised:
        ps.sweep(data, progress=False)
    assert message in str(raised.value)


def test_a_line_that_does_not_parse_raises_the_tools_message(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_text("2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\nnot a bar\n")
    with pytest.raises(ValueError) as raised:
        ps.read_bars(path)
    assert str(raised.value) == "Failed to parse: not a bar"


@pytest.mark.parametrize("grid,message", [
    ({"account": {"spred": 0.1}}, "unknown key 'spred'"),
    ({"grid": {"tmeo": {"from": 0.1, "step": 0.0}}}, "grid:"),
    ({"account": 3}, "section 'account' must be a dict"),
    ({"account": {"spread": [1, 2]}}, "has no run-file form"),
    ({"data": {"first_year": 2010, "last_year": 2000}}, "grid:"),
])
def test_bad_grid_dicts_raise(grid, message):
    with pytest.raises(ValueError) as raised:
        ps.sweep(str(EXAMPLE), grid=grid, progress=False)
    assert message in str(raised.value)


@pytest.mark.parametrize("threads", [0, -1, 1.5, True])
def test_bad_thread_counts_raise(threads):
    with pytest.raises(ValueError):
        ps.sweep(str(EXAMPLE), threads=threads, progress=False)


def test_the_package_works_after_errors():
    with pytest.raises(ValueError):
        ps.sweep(frame(rows=0), progress=False)
    result = ps.sweep(str(EXAMPLE), progress=False)
    assert len(result.runs) == 16320
    # The notebook view is compact: the counts and ten runs, not the report page.
    view = result._repr_html_()
    assert "16,320 runs, 81 reported" in view
    assert view.count("</tr>") == 11   # the header and ten runs
    assert "<svg" not in view
