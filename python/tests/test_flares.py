"""lumflares on simulated days: no flare on a quiet day whatever the receivers do,
every flare found once with its start, peak and end, in 1 s and 50 ms frames and
through an antenna failure; maps that place it and give its flux; the light
curve read by astropy; the folder that appears whole."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
from astropy.io import fits
from astropy.table import Table
from astropy.time import Time

from conftest import LUMCON34, ROOT, TOOLS, run

LUMFLARES = ROOT / "python" / "lumflares"
ENV = dict(os.environ, LUMCON34_BIN=str(LUMCON34), LUM_TOOLS_DIR=str(TOOLS))

# Flares: X,Y arcmin (solar west, north), peak (correlator units, the disk is
# 20000), start JST, rise and e-folding decay in seconds.
IMPULSIVE = "3,4,6000,100500,20,60"       # 30 % of the disk's flux, 20 s rise
GRADUAL = "-5,-2,1000,101000,180,300"     # 5 %, 3 min rise
DAY = ["--solar-sky", "--drift"]          # half an hour or 40 minutes from 10:00 JST

CASES = [
    # a quiet day: gains drifting, antennas out of use, a receiver dying mid-day
    ("quiet", DAY + ["--frames", "1800", "--flag", "N05,W20", "--dead", "E07@101500"]),
    ("impulsive and gradual", DAY + ["--frames", "2400", "--flag", "N05", "--flare", IMPULSIVE,
                                     "--flare", GRADUAL]),
    # W10 dies in the impulsive flare's decay
    ("flare during a failure", DAY + ["--frames", "1800", "--flare", IMPULSIVE, "--dead", "W10@100530"]),
    ("event data", ["--event", "--frames", "1200", "--solar-sky", "--flare", "2,3,4000,100020,2,3"]),
]


def lumflares(run_dir, *options, check=True):
    r = subprocess.run([sys.executable, str(LUMFLARES), str(run_dir), *options], capture_output=True,
                       text=True, env=ENV)
    if check:
        assert r.returncode == 0, r.stdout + r.stderr
    return r


def truth_flares(run_dir):
    """(peak, start, end as Time; rise, decay s; x, y arcmin; peak) of the truth file."""
    out = []
    for line in (run_dir / "truth.txt").read_text().splitlines():
        w = line.split()
        if w and w[0] == "flare":
            out.append(dict(x=float(w[1]), y=float(w[2]), peak_ct=float(w[3]), rise=float(w[5]),
                            decay=float(w[6]), start=Time(w[7]), peak=Time(w[8]), end=Time(w[9])))
    return out


def seconds(a, b):
    return abs((a - b).to_value("s"))


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def day(request, tmp_path_factory):
    name, sim = request.param
    d = tmp_path_factory.mktemp(name.replace(" ", "_")) / "obs"
    run([TOOLS / "lumsim", "--out", d, *sim], cwd=d.parent)
    lumflares(d, "--no-maps")
    return d, sim


def test_every_flare_found_once_where_and_when_the_truth_says(day):
    d, sim = day
    found = Table.read(d / "flares" / "flares.ecsv")
    truth = truth_flares(d)
    assert len(found) == len(truth), found
    frame = 0.05 if "--event" in sim else 1.0
    for t in truth:
        row = min(found, key=lambda r: seconds(r["peak_utc"], t["peak"]))
        tol_peak = 0.15 if frame < 1 else max(3 * frame, 0.15 * t["rise"])
        assert seconds(row["peak_utc"], t["peak"]) <= tol_peak
        assert seconds(row["start_utc"], t["start"]) <= 0.35 * t["rise"]
        assert seconds(row["end_utc"], t["end"]) <= 0.35 * t["decay"]
        assert row["quality"] & 8  # no maps asked for


def test_list_has_its_columns_even_when_empty_and_the_pictures(day):
    d, sim = day
    found = Table.read(d / "flares" / "flares.ecsv")
    for col in ("start_utc", "peak_utc", "end_utc", "tx_arcsec", "ty_arcsec", "tb_peak_k",
                "flux_peak_sfu", "rise_s", "decay_s", "quality"):
        assert col in found.colnames
    assert found["tx_arcsec"].unit == "arcsec" and found["flux_peak_sfu"].unit == "1e-22 W / (Hz m2)"
    assert (d / "flares" / "day.png").stat().st_size > 0
    for n in found["number"]:
        assert (d / "flares" / f"flare_{n:02d}.png").stat().st_size > 0
    assert not list(d.glob(".flares*"))


def test_light_curve_reads_with_units_and_marks_the_dead_receiver(day):
    d, sim = day
    t = Table.read(d / "lightcurve.fits", hdu="LIGHTCURVE", astropy_native=True)
    assert t["CORR_FLUX"].unit == "ct" and isinstance(t["TIME"], Time)
    e = Table.read(d / "lightcurve.ecsv")
    assert len(e) == len(t) and isinstance(e["time"], Time)
    if "--dead" in sim:  # the health check left the dying receiver out
        assert e["antennas"][-1] == e["antennas"][0] - 1


@pytest.fixture(scope="module")
def mapped(tmp_path_factory):
    """Both flares of the day, closer together, mapped."""
    d = tmp_path_factory.mktemp("mapped") / "obs"
    run([TOOLS / "lumsim", "--out", d, "--frames", "1600", "--solar-sky", "--drift", "--flag", "N05",
         "--flare", "-5,-2,1000,100100,180,300", "--flare", "3,4,6000,102000,20,60"], cwd=d.parent)
    lumflares(d, "--threads", "4")
    return d


def truth_flux_sfu(peak_ct, header):
    """The flare's flux in sfu on the map's kelvin scale: its share of the disk's
    20000 correlator units times the disk's 2k/lambda^2 T pi R^2."""
    lam = float(header["WAVELNTH"]) * 1e-3
    r = math.radians(float(header["RDISK"]) / 3600)
    disk = 2 * 1.380649e-23 / lam ** 2 * float(header["TDISK"]) * math.pi * r * r / 1e-22
    return peak_ct / 20000.0 * disk


@pytest.mark.parametrize("which", ["gradual", "impulsive"])
def test_maps_place_the_flare_and_give_its_flux(mapped, which):
    found = Table.read(mapped / "flares" / "flares.ecsv")
    t = [f for f in truth_flares(mapped) if (f["rise"] > 60) == (which == "gradual")][0]
    row = min(found, key=lambda r: seconds(r["peak_utc"], t["peak"]))
    assert math.hypot(row["tx_arcsec"] - 60 * t["x"], row["ty_arcsec"] - 60 * t["y"]) <= 2.0
    header = fits.getheader(mapped / row["peak_map"])
    assert row["flux_peak_sfu"] == pytest.approx(truth_flux_sfu(t["peak_ct"], header), rel=0.10)
    source = Table.read(mapped / "flares" / f"flare_{row['number']:02d}" / "source.ecsv")
    assert np.nanargmax(source["flux"]) > 0


def test_maps_that_place_a_flare_wrong_are_flagged(mapped):
    """Where the maps' quiet disk did not hold at the peak, the row says so (bit 32)."""
    found = Table.read(mapped / "flares" / "flares.ecsv")
    for t in truth_flares(mapped):
        row = min(found, key=lambda r: seconds(r["peak_utc"], t["peak"]))
        off = math.hypot(row["tx_arcsec"] - 60 * t["x"], row["ty_arcsec"] - 60 * t["y"])
        assert off <= 2.0 or row["quality"] & 32, (off, row["quality"])


def test_a_second_run_replaces_the_folder_whole_and_errors_are_one_line(tmp_path):
    d = tmp_path / "obs"
    run([TOOLS / "lumsim", "--out", d, "--frames", "300", "--flare", "2,2,3000,100100,5,10"], cwd=tmp_path)
    lumflares(d, "--no-maps")
    (d / "flares" / "stale.txt").write_text("left by hand")
    lumflares(d, "--no-maps")
    assert sorted(p.name for p in (d / "flares").iterdir()) == ["day.png", "flare_01.png", "flares.ecsv"]
    r = lumflares(tmp_path, "--no-maps", check=False)
    assert r.returncode == 1 and "lumcon34.inp" in r.stderr and len(r.stderr.splitlines()) == 1
    assert lumflares(d, "--edge", "2", check=False).returncode == 2
    assert lumflares(d, "--help", check=False).returncode == 0
