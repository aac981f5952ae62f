"""What the package's tests share: the project's folders, the built tool to
compare with, the shared real-data files and the process's time zone."""

import os
import pathlib
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT.parent / "shared" / "data"
EXAMPLE = ROOT / "examples" / "eurusd_h1_example.csv"


def tool_binary():
    binary = os.environ.get("PATTERNSWEEP_BINARY", str(ROOT / "build" / "release" / "patternsweep"))
    if not os.access(binary, os.X_OK):
        pytest.fail(f"the tool to compare with is not built: {binary}")
    return binary


def shared_file(name):
    """A shared real-data file; absent, the test is skipped (failed under CI=true)."""
    path = DATA / name
    if not path.exists():
        if os.environ.get("CI") == "true":
            pytest.fail(f"{path} is missing")
        pytest.skip(f"{path} absent")
    return str(path)


def run_tool(args, zone, cwd):
    """The tool's run: status, standard output and standard error."""
    env = dict(os.environ, TZ=zone)
    done = subprocess.run([tool_binary(), *args], cwd=cwd, env=env, capture_output=True)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.fixture
def zone(request):
    """Sets the process's time zone for one test: the C library reads TZ."""
    previous = os.environ.get("TZ")

    def set_zone(name):
        os.environ["TZ"] = name
        time.tzset()
        return name

    yield set_zone
    if previous is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = previous
    time.tzset()
