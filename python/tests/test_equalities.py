"""What the package returns equals what the command line writes for the same
inputs: the runs against --csv bit for bit, the text against standard output
byte for byte, summary() against --summary, the write_* files against the
options' files."""

import json
import os

import numpy as np
import pandas as pd
import pytest

import patternsweep as ps
from conftest import EXAMPLE, run_tool, shared_file

RUN_TIME = "<dt>Run time</dt><dd>"


def without_run_time(page):
    at = page.find(RUN_TIME)
    if at < 0:
        return page
    end = page.find("<", at + len(RUN_TIME))
    return page[:at + len(RUN_TIME)] + page[end:]


def same_bits(a, b):
    """Every value equal bit for bit; NaN, which the CSV writes without a sign, for NaN."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    both_nan = np.isnan(a) & np.isnan(b)
    return a.shape == b.shape and bool(np.all((a.view(np.int64) == b.view(np.int64)) | both_nan))


def assert_runs_equal(runs, csv_path):
    expected = pd.read_csv(csv_path, float_precision="round_trip")
    assert list(runs.columns) == list(expected.columns)
    assert len(runs) == len(expected)
    for name in expected.columns:
        if name in ("reported", "stopped_out"):
            assert runs[name].dtype == bool
            assert (runs[name].to_numpy() == expected[name].astype(bool).to_numpy()).all(), name
        else:
            assert same_bits(runs[name], expected[name]), name


def tool_outputs(args, zone, folder):
    status, out, err = run_tool(["--csv", "tool.csv", "--summary", "tool.json", "--html",
                                 "tool.html", *args], zone, folder)
    assert status == 0, err
    read = lambda name: open(os.path.join(folder, name)).read()
    return out, read("tool.csv"), read("tool.json"), read("tool.html")


CASES = [
    ("UTC", [str(EXAMPLE)]),
    ("UTC", ["eurusd_h1_2006_2007_from_ticks.csv"]),
    ("Europe/Berlin", ["eurusd_h1_2006_2007_from_ticks.csv"]),
    ("Europe/Berlin", [str(EXAMPLE), "eurusd_m5_2006_2007_from_ticks.csv"]),
]


@pytest.mark.parametrize("zone_name,files", CASES)
def test_sweep_equals_the_command_line(zone, tmp_path, zone_name, files):
    paths = [f if os.path.isabs(f) else shared_file(f) for f in files]
    zone(zone_name)
    out, csv, summary, page = tool_outputs(paths, zone_name, tmp_path)
    result = ps.sweep(*paths, progress=False, paths=True)
    assert result.text == out
    assert_runs_equal(result.runs, tmp_path / "tool.csv")
    assert result.summary() == json.loads(summary)
    result.write_csv(tmp_path / "here.csv")
    result.write_summary(tmp_path / "here.json")
    result.write_html(tmp_path / "here.html")
    assert (tmp_path / "here.csv").read_text() == csv
    assert (tmp_path / "here.json").read_text() == summary
    assert without_run_time((tmp_path / "here.html").read_text()) == without_run_time(page)
    # The frames of the files' bars give the files' sweep.
    frames = [ps.read_bars(p) for p in paths]
    again = ps.sweep(*frames, progress=False, threads=2)
    assert again.text == out
    assert_runs_equal(again.runs, tmp_path / "tool.csv")


def test_any_thread_count_gives_the_same_runs(zone):
    zone("UTC")
    path = shared_file("eurusd_h1_2006_2007_from_ticks.csv")
    one = ps.sweep(path, threads=1, progress=False)
    for threads in (2, 5, None):
        other = ps.sweep(path, threads=threads, progress=False)
        assert other.text == one.text
        for name in one.runs.columns:
            assert same_bits(other.runs[name], one.runs[name]), (threads, name)


def hand_built_frame(path, zone_name):
    """A file's lines read with pandas alone: in UTC its times as they stand,
    elsewhere as the zone's standard time (a fixed offset), which is what the
    tool reads them as."""
    raw = pd.read_csv(path, header=None,
                      names=["date", "clock", "open", "high", "low", "close", "volume"])
    times = pd.to_datetime(raw["date"] + " " + raw["clock"], format="%Y.%m.%d %H:%M")
    if zone_name == "Europe/Berlin":
        times = times.dt.tz_localize("Etc/GMT-1")
    frame = raw[["open", "high", "low", "close", "volume"]].copy()
    frame.index = pd.DatetimeIndex(times)
    return frame


@pytest.mark.parametrize("zone_name", ["UTC", "Europe/Berlin"])
def test_a_frame_built_by_hand_gives_the_files_runs(zone, tmp_path, zone_name):
    zone(zone_name)
    path = shared_file("eurusd_h1_2000_2007.csv")
    status, out, err = run_tool(["--csv", "tool.csv", path], zone_name, tmp_path)
    assert status == 0, err
    result = ps.sweep(hand_built_frame(path, zone_name), progress=False)
    assert result.text == out
    assert_runs_equal(result.runs, tmp_path / "tool.csv")


def test_a_frame_and_a_file_in_one_sweep(zone, tmp_path):
    # A file swept beside a frame is read as the frame's bars are.
    zone("UTC")
    frame_path, file_path = shared_file("eurusd_h1_2006_2007_from_ticks.csv"), str(EXAMPLE)
    frame = hand_built_frame(frame_path, "UTC")
    for learn, trade, args in [(frame, file_path, [frame_path, file_path]),
                               (file_path, frame, [file_path, frame_path])]:
        status, out, err = run_tool(["--csv", "tool.csv", *args], "UTC", tmp_path)
        assert status == 0, err
        result = ps.sweep(learn, trade, progress=False)
        assert result.text == out
        assert_runs_equal(result.runs, tmp_path / "tool.csv")


def test_a_run_file_as_path_and_as_dict(zone, tmp_path):
    zone("UTC")
    path = shared_file("usdjpy_m1_2007_01.csv")
    grid_file = os.path.join(os.path.dirname(EXAMPLE), "usdjpy_run.toml")
    status, out, err = run_tool(["--grid", grid_file, "--csv", "tool.csv", path], "UTC", tmp_path)
    assert status == 0, err
    by_path = ps.sweep(path, grid=grid_file, progress=False)
    assert by_path.text == out
    assert_runs_equal(by_path.runs, tmp_path / "tool.csv")
    as_dict = {
        "account": {"spread": 0.02, "margin_divisor": 10000.0},
        "report": {"min_cell_mean": 0.05},
    }
    (tmp_path / "dict.toml").write_text(
        "[account]\nspread = 0.02\nmargin_divisor = 10000.0\n[report]\nmin_cell_mean = 0.05\n")
    status, out, err = run_tool(["--grid", "dict.toml", path], "UTC", tmp_path)
    assert status == 0, err
    assert ps.sweep(path, grid=as_dict, progress=False).text == out


def test_walk_forward_equals_the_command_line(zone, tmp_path):
    zone("UTC")
    path = shared_file("eurusd_h1_2006_2007_from_ticks.csv")
    status, out, err = run_tool(["--walk-forward", "6:6", "--csv", "tool.csv", "--summary",
                                 "tool.json", path], "UTC", tmp_path)
    assert status == 0, err
    run = ps.walk_forward(path, learn_months=6, trade_months=6)
    assert run.text == out
    summary = json.loads((tmp_path / "tool.json").read_text())
    assert run.summary() == summary
    assert list(run.windows["window"]) == [w["window"] for w in summary["walk_forward"]]
    assert same_bits(run.windows["oos_net_profit"],
                     [w["oos_net_profit"] for w in summary["walk_forward"]])
    assert_runs_equal(run.runs, tmp_path / "tool.csv")
    # The runs keep the types they had when they were read from the CSV.
    read = pd.read_csv(tmp_path / "tool.csv").dtypes.astype(str).to_dict()
    assert run.runs.dtypes.astype(str).to_dict() == {**read, "reported": "bool",
                                                     "stopped_out": "bool"}
