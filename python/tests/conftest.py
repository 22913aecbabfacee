"""Runs made by the project's simulator and lumcon34 for the reader's tests.

The programs are found through LUMCON34_BIN (lumcon34) and LUM_TOOLS_DIR (lumsim,
lumlook), by default in the build tree build/ of this checkout."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

LUMCON34 = Path(os.environ.get("LUMCON34_BIN", ROOT / "build" / "src" / "control" / "lumcon34")).resolve()
TOOLS = Path(os.environ.get("LUM_TOOLS_DIR", ROOT / "build" / "tools")).resolve()
LUMQA = ROOT / "python" / "lumqa"
# lumqa and the package ask lumcon34 for a run's product names (lumcon34py.runcheck).
os.environ.setdefault("LUMCON34_BIN", str(LUMCON34))


def pytest_configure(config):
    # Without network access astropy finds its leap-second table old; no time here depends on it.
    config.addinivalue_line("filterwarnings", "ignore::astropy.utils.iers.IERSStaleWarning")


def run(args, cwd):
    r = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, f"{args[0]} ended with {r.returncode}:\n{r.stdout}\n{r.stderr}"
    return r


class Run:
    """A simulated observation converted by lumcon34: its directory and options."""

    def __init__(self, path, sim_args, describe=True):
        for prog in (LUMCON34, TOOLS / "lumsim"):
            if not prog.exists():
                pytest.fail(f"{prog} not found: build it or set LUMCON34_BIN / LUM_TOOLS_DIR")
        self.dir = Path(path)
        self.sim_args = list(sim_args)
        run([TOOLS / "lumsim", "--out", self.dir, *self.sim_args], cwd=self.dir.parent)
        run([LUMCON34, *(["--describe"] if describe else [])], cwd=self.dir)
        self.prefix = str(self.dir / "sim")

    def option(self, name, default=None):
        return self.sim_args[self.sim_args.index(name) + 1] if name in self.sim_args else default

    def run_file(self):
        return (self.dir / "lumcon34.inp").read_text().splitlines()


# Twenty minutes of one-second frames with per-frame calibration, W05 out of
# use, N07 with a failing receiver, frame 251 absent (the window of plane 5 is
# frames 246..256: skipped).
PERFRAME = ["--frames", "1200", "--source", "4,3,3000", "--dmpc", "--flag", "W05",
            "--noisy", "N07", "--absent", "251", "--mode", "perframe"]
# A point source on a map pixel (126 pixels east, 51 north) without disk, unit
# gains, no calibration, times that cross 09:00 JST (UTC midnight) and the run
# file in time mode.
POINT = ["--frames", "600", "--time-mode", "--start", "085950", "--no-disk",
         "--source", "-4.976517,2.014305,3000", "--mode", "none", "--unit-gains"]


@pytest.fixture(scope="session")
def perframe_run(tmp_path_factory):
    return Run(tmp_path_factory.mktemp("perframe") / "obs", PERFRAME)


@pytest.fixture(scope="session")
def healthy_run(tmp_path_factory):
    """Ten minutes of the quiet Sun alone (weak long baselines), per-frame, no fault."""
    return Run(tmp_path_factory.mktemp("healthy") / "obs",
               ["--frames", "600", "--mode", "perframe", "--dmpc", "--drift"])


@pytest.fixture(scope="session")
def point_run(tmp_path_factory):
    return Run(tmp_path_factory.mktemp("point") / "obs", POINT)


@pytest.fixture(scope="session")
def plain_run(tmp_path_factory):
    return Run(tmp_path_factory.mktemp("plain") / "obs", ["--frames", "600", "--mode", "none"],
               describe=False)
