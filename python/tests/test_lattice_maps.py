"""Maps judged against the simulator's truth: flares from a tenth of the disk's
flux to five times it, on the disk and at the limb, in fixed and per-frame
calibration; the sky with four sources at noon, at 10:00 in December and an
hour after sunrise; the lattice imager against WSClean on the same samples.
The truth is worked out in mapfidelity (the sky of truth.txt convolved with
each map's own restoring beam), not by the code under test."""

import subprocess
import sys

import numpy as np
import pytest
from astropy.io import fits
from astropy.table import Table

from conftest import ROOT, Run
from mapfidelity import fidelity, pixel_sky, read_truth, truth_map

LUMMAPS = ROOT / "python" / "lummaps"
DISK_FLUX = 20000.0
NOISE = 2.0


def sky_run(path, mode, sources, flux_scale=1.0, date="20240517", start="120000", frames=60,
            extra=()):
    """A lumsim solar-sky run; with flux_scale < 1 the disk, the sources and
    the noise are all that much fainter (the correlator's words are 16 bits:
    a flare of five disks would overflow them)."""
    args = ["--frames", str(frames), "--date", date, "--start", start, "--solar-sky",
            "--gradient", "25,-15", "--mode", mode, "--disk-flux", str(DISK_FLUX * flux_scale),
            "--noise", str(NOISE * flux_scale)]
    if mode == "none":
        args.append("--unit-gains")
    for x, y, f in sources:
        args += ["--source", f"{x / 60},{y / 60},{f * flux_scale}"]
    return Run(path, args + list(extra))


def lummaps(run, centre, *options):
    r = subprocess.run([sys.executable, str(LUMMAPS), str(run.dir), f"--centre={centre}",
                        "--no-overview", *options], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return sorted((run.dir / "maps").glob("map_*.fits"))


def source_found(path, x, y):
    """(position error arcsec, map peak over truth peak) of the source at (x, y)."""
    with fits.open(path) as h:
        data, head = h[0].data.astype(float), h[0].header
    px, py = pixel_sky(head)
    near = np.hypot(px - x, py - y) < 15
    j, i = np.unravel_index(np.argmax(np.where(near, data, -np.inf)), data.shape)
    box = data[j - 1:j + 2, i - 1:i + 2]
    def vertex(a, b, c):
        return 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c < 0 else 0.0
    dj, di = vertex(*box[:, 1]), vertex(*box[1, :])
    sub = dict(head)
    sub["NAXIS1"] = sub["NAXIS2"] = 1
    sub["CRPIX1"], sub["CRPIX2"] = head["CRPIX1"] - i - di, head["CRPIX2"] - j - dj
    sx, sy = pixel_sky(sub)
    flux, sources = read_truth(path.parent.parent)
    truth = truth_map(head, flux, sources)
    return float(np.hypot(sx[0, 0] - x, sy[0, 0] - y)), data[j, i] / truth[near].max()


@pytest.fixture(scope="module")
def quiet_noise(tmp_path_factory):
    """Off-source rms(map - truth) of a disk-only run, per calibration mode (K):
    the map's thermal noise."""
    out = {}
    for mode in ("fixed", "perframe"):
        run = sky_run(tmp_path_factory.mktemp("quiet") / "obs", mode, [])
        flux, _ = read_truth(run.dir)
        out[mode] = max(fidelity(m, flux, []).rms for m in lummaps(run, "0,0"))
    return out


def assert_faithful(maps, noise, run):
    """Off the sources rms(map - truth) <= max(1.5 noise, peak / 1000), the
    largest error within four times that; the disk at its temperature (3 %)."""
    flux, sources = read_truth(run.dir)
    for path in maps:
        f = fidelity(path, flux, sources)
        limit = max(1.5 * noise, f.peak / 1000)
        assert f.rms <= limit and f.largest <= 4 * limit, (path.name, f, limit)
        assert f.disk == pytest.approx(10000, rel=0.03), (path.name, f)


# Flares at (240", 180") on the disk and (-655", -655") at the limb (0.98 of
# the radius), the maps centred near them.
FLARES = [(ratio, where, mode) for ratio in (0.1, 0.5, 1.0, 3.0, 5.0)
          for where in ("disk", "limb") for mode in ("fixed", "perframe")]
PLACES = {"disk": ((240.0, 180.0), "240,180"), "limb": ((-655.0, -655.0), "-500,-500")}


@pytest.mark.parametrize("ratio, where, mode", FLARES)
def test_a_flare_leaves_the_disk_and_the_maps_right(tmp_path, quiet_noise, ratio, where, mode):
    (x, y), centre = PLACES[where]
    scale = 1.0 if ratio <= 1 else 1.0 / ratio
    run = sky_run(tmp_path / "obs", mode, [(x, y, ratio * DISK_FLUX)], flux_scale=scale)
    maps = lummaps(run, centre)
    table = Table.read(run.dir / "maps" / "diskfit.ecsv")
    assert np.allclose(table["FLUX"], DISK_FLUX * scale, rtol=0.01), list(table["FLUX"])
    assert_faithful(maps, quiet_noise[mode], run)
    for path in maps:
        err, ratio_found = source_found(path, x, y)
        assert err < 2 and ratio_found == pytest.approx(1, abs=0.1), (path.name, err, ratio_found)


# The three sources of test_solarmaps and a fainter fourth; near noon in May,
# at 10:00 in December, an hour after sunrise in May; at noon with five
# antennas out of use, inner ones among them (their cells hold no data).
FOUR = [(0.0, 250.0, 600.0), (300.0, 0.0, 600.0), (-600.0, -600.0, 600.0), (120.0, -300.0, 300.0)]
DAYS = [("20240517", "120000", ()), ("20241220", "100000", ()), ("20240517", "053000", ()),
        ("20240517", "120000", ("--flag", "N02,N05,W01,E03,W12"))]


@pytest.mark.parametrize("date, start, extra", DAYS, ids=["noon", "december", "sunrise", "five-out"])
def test_the_default_sky_is_mapped_to_the_noise(tmp_path_factory, date, start, extra):
    base = tmp_path_factory.mktemp("day")
    quiet = sky_run(base / "quiet", "none", [], date=date, start=start)   # all antennas
    flux, _ = read_truth(quiet.dir)
    noise = max(fidelity(m, flux, []).rms for m in lummaps(quiet, "-150,-150"))
    run = sky_run(base / "obs", "none", FOUR, date=date, start=start, extra=extra)
    maps = lummaps(run, "-150,-150")
    assert_faithful(maps, noise, run)
    for path in maps:
        for x, y, _ in FOUR:
            err, ratio = source_found(path, x, y)
            assert err < 2 and ratio == pytest.approx(1, abs=0.1), (path.name, x, y, err, ratio)


def test_the_lattice_imager_and_wsclean_agree_within_the_noise(tmp_path):
    """The same samples (the quiet Sun and a faint source) through both
    imagers: the maps differ by less than their noise (maps of two noise
    draws would differ by 1.4 times it); the two CLEANs and restoring beams
    account for the difference."""
    run = sky_run(tmp_path / "obs", "fixed", [(-200.0, 100.0, 30.0)])
    flux, sources = read_truth(run.dir)
    lattice = [fits.getdata(m).astype(float) for m in lummaps(run, "-150,-150")]
    noise = max(fidelity(m, flux, sources).rms for m in (run.dir / "maps").glob("map_*.fits"))
    wsclean = [fits.getdata(m).astype(float) for m in lummaps(run, "-150,-150", "--imager", "wsclean")]
    for a, b in zip(lattice, wsclean):
        inner = (slice(20, -20), slice(20, -20))
        assert np.sqrt(np.mean((a - b)[inner] ** 2)) < noise


def test_a_clean_that_stops_short_of_its_threshold_is_flagged(tmp_path):
    """--niter 3 on the four-source sky: CLEAN cannot reach the noise; every
    map and row of diskfit.ecsv carries QUALITY bit 8."""
    from lumcon34py.planequality import CLEAN_NOT_CONVERGED
    run = sky_run(tmp_path / "obs", "none", FOUR)
    maps = lummaps(run, "-150,-150", "--niter", "3")
    table = Table.read(run.dir / "maps" / "diskfit.ecsv")
    assert all(q & CLEAN_NOT_CONVERGED for q in table["QUALITY"])
    assert all(fits.getheader(m)["QUALITY"] & CLEAN_NOT_CONVERGED for m in maps)
