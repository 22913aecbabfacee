"""Solar maps: the projection of the samples, the disk fit, the Measurement Set
and lummaps on days of the simulator's solar sky (the array's true projection
at every frame's time, the disk, compact sources, an antenna phase gradient)."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits
from astropy.table import Table

from conftest import ROOT, Run
from lumcon34py import read_products
from lumcon34py.disk import ARCSEC, disk_visibility, fit_disk
from lumcon34py.geometry import (antenna_positions, ground_baselines, plane_geometry,
                                 products_geometry, sample_pairs)

LUMMAPS = ROOT / "python" / "lummaps"
GRADIENT = (25.0, -15.0)   # degrees per basic spacing, east-west and north-south


def sky_samples(geo, radius, flux, sources=(), gradient=GRADIENT):
    """(55, 57) samples of a disk on the phase centre and compact sources at
    (west, north) arcsec on the sky, through an antenna phase gradient."""
    u, v, w = np.moveaxis(geo.uvw, -1, 0)
    vis = flux * disk_visibility(geo.uvw, radius * ARCSEC) + 0j
    for west, north, f in sources:
        l, m = -west * ARCSEC, north * ARCSEC
        vis = vis + f * np.exp(-2j * np.pi * (u * l + v * m + w * (np.sqrt(1 - l * l - m * m) - 1)))
    g = ground_baselines(1.0)
    a, b = np.radians(gradient)
    return vis * np.exp(-1j * (a * g[..., 0] + b * g[..., 1]))


def independent_uvw(first, second, ha, dec, lat=35.07967, spacing=170.0):
    """The projection written out from the rotation matrices: local (east, north,
    up) to equatorial, then towards (ha, dec)."""
    pos = antenna_positions()
    d = (pos[second - 1] - pos[first - 1]) * spacing
    enu = np.array([-d[0], d[1], 0.0])
    p, h, de = np.radians([lat, ha, dec])
    to_xyz = np.array([[0, -np.sin(p), np.cos(p)], [1, 0, 0], [0, np.cos(p), np.sin(p)]])
    to_uvw = np.array([[np.sin(h), np.cos(h), 0],
                       [-np.sin(de) * np.cos(h), np.sin(de) * np.sin(h), np.cos(de)],
                       [np.cos(de) * np.cos(h), -np.cos(de) * np.sin(h), np.sin(de)]])
    return to_uvw @ to_xyz @ enu


def test_every_sample_is_one_pair_of_the_two_arms_at_its_spacing():
    pairs = sample_pairs()
    pos = antenna_positions()
    g = ground_baselines(1.0)
    d = pos[pairs[..., 1] - 1] - pos[pairs[..., 0] - 1]
    assert np.array_equal(-d[..., 0], g[..., 0]) and np.array_equal(d[..., 1], g[..., 1])
    corners = {(54, 0): (84, 28),    # u = -160, v = 144: W28 with N28
               (54, 56): (29, 28),   # u = 160, v = 144: E28 with N28
               (27, 0): (84, 1),     # W28 with N01
               (27, 56): (1, 84),    # its conjugate
               (0, 28): (28, 1)}     # u = 0, v = -144: N28 with N01
    for (row, col), pair in corners.items():
        assert tuple(pairs[row, col]) == pair


@pytest.mark.parametrize("ha, dec", [(0.0, 35.07967), (0.0, 20.0), (-75.0, 20.0), (60.0, -20.0)])
def test_projected_spacing_is_the_rotated_ground_baseline(ha, dec):
    geo = plane_geometry(ha, dec, 35.07967, 170.0)
    for row, col in [(54, 0), (54, 56), (27, 3), (0, 28), (40, 17)]:
        first, second = geo.pairs[row, col]
        assert geo.uvw[row, col] == pytest.approx(independent_uvw(first, second, ha, dec), abs=1e-6)
    if ha == 0 and dec == 35.07967:    # the Sun at the zenith: the ground lattice itself
        g = ground_baselines(170.0)
        assert np.allclose(geo.uvw[..., :2], g) and np.allclose(geo.uvw[..., 2], 0, atol=1e-9)


def horizon_uvw(east, north, ha, dec, lat=35.07967):
    """(u, v, w) of a ground baseline from the Sun's horizon coordinates: the
    altitude and azimuth of (ha, dec) seen from lat, the unit vector towards
    the Sun in (east, north, up), and the sky's east and north at the Sun (the
    pole's direction with its part along the Sun taken out)."""
    p, h, d = np.radians([lat, ha, dec])
    alt = np.arcsin(np.clip(np.sin(p) * np.sin(d) + np.cos(p) * np.cos(d) * np.cos(h), -1, 1))
    az = np.arctan2(-np.cos(d) * np.sin(h), np.sin(d) * np.cos(p) - np.cos(d) * np.sin(p) * np.cos(h))
    sun = np.array([np.cos(alt) * np.sin(az), np.cos(alt) * np.cos(az), np.sin(alt)])
    pole = np.array([0.0, np.cos(p), np.sin(p)])
    sky_north = pole - (pole @ sun) * sun
    sky_north /= np.linalg.norm(sky_north)
    sky_east = np.cross(sky_north, sun)
    b = np.array([east, north, 0.0])
    return np.array([b @ sky_east, b @ sky_north, b @ sun])


@pytest.mark.parametrize("ha, dec", [(0.0, 35.07967), (0.0, -23.4), (-80.0, 23.4), (70.0, -10.0),
                                     (-40.0, 5.0)])
def test_projection_agrees_with_the_suns_horizon_coordinates(ha, dec):
    """The (u, v, w) of every kind of sample (along each arm, between them, the
    longest) against the geometry of the Sun's altitude and azimuth."""
    geo = plane_geometry(ha, dec, 35.07967, 170.0)
    g = ground_baselines(170.0)
    for row, col in [(54, 0), (54, 56), (27, 3), (27, 50), (0, 28), (40, 17), (30, 40)]:
        expect = horizon_uvw(g[row, col, 0], g[row, col, 1], ha, dec)
        assert geo.uvw[row, col] == pytest.approx(expect, abs=1e-6 * max(1.0, np.abs(expect).max()))


def test_disk_visibility_is_the_sum_over_the_disks_points():
    """A direct two-dimensional sum over the disk's points, exp(-2 pi i (u l + v m
    + w (n - 1))), on a long foreshortened spacing with a large w."""
    radius = 960 * ARCSEC
    k = (np.arange(1200) + 0.5) / 600 - 1
    l, m = np.meshgrid(k * radius, k * radius)
    inside = l * l + m * m < radius * radius
    l, m = l[inside], m[inside]
    for u, v, w in [(40.0, -25.0, 0.0), (120.0, 300.0, 21000.0), (-700.0, 90.0, -9000.0)]:
        expect = np.mean(np.exp(-2j * np.pi * (u * l + v * m + w * (np.sqrt(1 - l * l - m * m) - 1))))
        got = disk_visibility(np.array([[u, v, w]]), radius)[0]
        assert abs(got - expect) < 2e-3, (u, v, w, got, expect)


@pytest.mark.parametrize("q, w", [(500.0, 0.0), (2.0, 27000.0), (60.0, -25000.0),
                                  (170.0, 300.0), (5000.0, -8000.0), (30000.0, 20000.0)])
def test_disk_visibility_carries_the_w_term_of_every_point_of_the_disk(q, w):
    """The disk against a plain quadrature of its visibility with the w term,
    from the zenith (w = 0) to a long baseline foreshortened near the horizon;
    (-u, -v, -w) gives the conjugate."""
    from scipy.special import j0
    radius = 960 * ARCSEC
    rho = (np.arange(100000) + 0.5) / 100000
    expect = 2 * np.mean(rho * j0(2 * np.pi * radius * q * rho) *
                         np.exp(-2j * np.pi * w * (np.sqrt(1 - (radius * rho) ** 2) - 1)))
    uvw = np.array([[q * 0.6, q * 0.8, w], [-q * 0.6, -q * 0.8, -w]])
    got = disk_visibility(uvw, radius)
    assert abs(got[0] - expect) < 2e-5 and abs(got[1] - np.conj(got[0])) < 1e-12


# Disk fit cases: near noon the phase of the shortest spacing is in the disk's
# first negative lobe (calibration shifts the sky by half a period), an hour
# after sunrise the foreshortened spacing is in the main lobe.
FIT_CASES = [  # ha, dec, gradient, sources (west, north, flux)
    (0.0, 20.0, GRADIENT, [(300, 200, 300), (-100, -500, 200)]),
    (-75.0, 20.0, GRADIENT, [(0, 600, 400)]),
    (60.0, -20.0, (-170.0, 179.0), [(-850, 0, 300)]),
    (0.0, -20.0, (0.0, 0.0), []),
]


@pytest.mark.parametrize("ha, dec, gradient, sources", FIT_CASES)
def test_disk_fit_finds_flux_and_gradient_whatever_the_shift(ha, dec, gradient, sources):
    geo = plane_geometry(ha, dec, 35.07967, 170.0)
    vis = sky_samples(geo, 950.0, 20000.0, sources, gradient)
    vis = vis + np.random.default_rng(1).normal(0, 2, vis.shape) * (1 + 1j)
    fit = fit_disk(vis, geo, 950.0, 170.0)
    wrap = lambda x: (x + 180) % 360 - 180
    assert fit.flux == pytest.approx(20000.0, rel=0.01)
    assert wrap(np.degrees(fit.alpha) - gradient[0]) == pytest.approx(0, abs=0.3)
    assert wrap(np.degrees(fit.beta) - gradient[1]) == pytest.approx(0, abs=0.3)
    centred = vis * fit.gradient_phasor()
    fit2 = fit_disk(centred, geo, 950.0, 170.0)
    assert abs(fit2.west) < 2 and abs(fit2.north) < 2


# Compact sources at helioprojective (west, north) arcsec: at solar north, at
# solar west, near the south-east limb; the maps are centred between them.
SOURCES = [(0.0, 250.0, 600.0), (300.0, 0.0, 600.0), (-600.0, -600.0, 600.0)]
CENTRE = "-150,-150"


def solar_sky_run(path, date="20240517", start="120000", frames=40):
    """A run of lumsim's solar sky: the disk, SOURCES, the gradient GRADIENT."""
    sources = [f"{x / 60},{y / 60},{f}" for x, y, f in SOURCES]
    run = Run(path, ["--frames", str(frames), "--date", date, "--start", start, "--mode", "none",
                     "--unit-gains", "--solar-sky", "--gradient", ",".join(map(str, GRADIENT)),
                     *[w for s in sources for w in ("--source", s)]])
    return run, read_products(run.prefix)


@pytest.fixture(scope="module")
def solar_run(tmp_path_factory):
    return solar_sky_run(tmp_path_factory.mktemp("solar") / "obs", frames=180)


def test_measurement_set_reads_back(solar_run, tmp_path):
    from casacore.tables import table
    from lumcon34py.measurementset import MsPlane, write_ms
    run, p = solar_run
    geos = [g for g in products_geometry(p) if g is not None]
    times = p.times[p.stored].mjd * 86400.0
    planes = [MsPlane(t, 11.0, g, {"DATA": p.vis[k]}) for k, (t, g) in enumerate(zip(times, geos))]
    ms = write_ms(tmp_path / "run.ms", planes, (0.0, 0.3), 1.49896)
    with table(ms, ack=False) as t:
        assert t.nrows() == 1567 * len(planes)
        a1, a2, uvw, time = (t.getcol(c) for c in ("ANTENNA1", "ANTENNA2", "UVW", "TIME"))
        data = t.getcol("DATA")
    assert np.array_equal(np.unique(time), np.sort(times))
    lam = 299792458.0 / 34e9
    for row in np.random.default_rng(3).choice(len(time), 40, replace=False):
        k = int(np.searchsorted(np.sort(times), time[row]))
        g = geos[k]
        want = independent_uvw(a1[row] + 1, a2[row] + 1, g.ha_deg, g.dec_deg) * lam
        assert uvw[row] == pytest.approx(want, abs=1e-6)
        hit = (g.pairs[..., 0] == a2[row] + 1) & (g.pairs[..., 1] == a1[row] + 1)
        assert data[row, 0, 0] == pytest.approx(p.vis[k][hit][0], rel=1e-6)
    assert {frozenset(x) for x in zip(a1[:1567], a2[:1567])} == \
        {frozenset(x) for x in zip(a1[-1567:], a2[-1567:])}
    with table(ms + "/ANTENNA", ack=False) as t:
        assert t.nrows() == 84 and t.getcol("NAME")[0] == "N01" and t.getcol("NAME")[83] == "W28"
    with table(ms + "/POLARIZATION", ack=False) as t:
        assert list(t.getcell("CORR_TYPE", 0)) == [1]


def lummaps(run_dir, *args):
    return subprocess.run([sys.executable, str(LUMMAPS), str(run_dir), *args],
                          capture_output=True, text=True)


DIVERGED_WSCLEAN = """#!/usr/bin/python3
# Ends well and writes images of VALUE everywhere, as a CLEAN that diverged.
import sys
import numpy as np
from astropy.io import fits
a = sys.argv
n, name, parts = int(a[a.index("-size") + 1]), a[a.index("-name") + 1], \\
    int(a[a.index("-intervals-out") + 1])
head = fits.Header({"BMAJ": 2e-3, "BMIN": 2e-3, "BPA": 0.0})
for k in range(parts):
    out = f"{name}-t{k:04d}-image.fits" if parts > 1 else f"{name}-image.fits"
    fits.PrimaryHDU(np.full((1, 1, n, n), VALUE, np.float32), head).writeto(out)
"""


@pytest.mark.parametrize("wsclean", ["/nonexistent/wsclean", "false", "nan", "1e30"])
def test_without_a_working_wsclean_one_line_and_no_maps(solar_run, tmp_path, wsclean):
    """WSClean missing, failing, or ending well with images of a CLEAN that
    diverged: one line, status 1, no maps."""
    run, _ = solar_run
    if wsclean in ("nan", "1e30"):
        fake = tmp_path / "wsclean"
        fake.write_text(DIVERGED_WSCLEAN.replace("VALUE", f"float('{wsclean}')"))
        fake.chmod(0o755)
        wsclean = str(fake)
    r = lummaps(run.dir, "--imager", "wsclean", "--wsclean", wsclean, "--size", "64", "--no-overview")
    assert r.returncode == 1
    assert len(r.stderr.strip().splitlines()) == 1 and "WSClean" in r.stderr
    assert not list((run.dir / "maps").glob("*"))


@pytest.mark.parametrize("folder, option, status, message", [
    ("gone", [], 1, ": no such run folder"),
    ("run file", [], 1, "no run file lumcon34.inp in it: give the folder where lumcon34 ran"),
    ("run file only", [], 1, "simc.fits not found: run lumcon34 --describe in"),
    ("without tables", [], 1, "(the run was made without --describe): run lumcon34 "
     "--describe --overwrite in"),
    ("obs", ["--centre", "-1e9,0"], 2, "--centre: -1e9,0 puts the map more than 90 degrees"),
    ("obs", ["--centre=100000,0"], 1, "--centre=100000,0 lies too far from the disk centre"),
    ("obs", ["--niter", "0"], 2, "--niter at least 1"),
])
def test_what_lummaps_cannot_map_is_named_with_what_to_do(solar_run, tmp_path, folder,
                                                         option, status, message):
    """A wrong folder, a run folder without products, a centre far off the Sun, no
    CLEAN (WSClean then fits no restoring beam and the maps were NaN):
    the reason and the remedy, never a traceback or a Python error number."""
    run, _ = solar_run
    (tmp_path / "run file").mkdir()
    (tmp_path / "run file only").mkdir()
    run_file = (run.dir / "lumcon34.inp").read_bytes()
    (tmp_path / "run file only" / "lumcon34.inp").write_bytes(run_file)
    (tmp_path / "without tables").mkdir()
    (tmp_path / "without tables" / "lumcon34.inp").write_bytes(run_file)
    for part in "cs":      # the products as a run without --describe writes them
        with fits.open(run.dir / f"sim{part}.fits") as hdus:
            hdus[0].writeto(tmp_path / "without tables" / f"sim{part}.fits")
    where = run.dir if folder == "obs" else tmp_path / folder
    def files():   # the lock of lummaps's folder aside: it stays, as a lock does
        return sorted(p for p in run.dir.rglob("*") if p.is_file() and p.name != "lock")
    before = files()
    r = lummaps(where, "--size", "64", "--no-overview", *option)
    assert r.returncode == status and message in r.stderr, r.stderr
    assert "Traceback" not in r.stderr and "Errno" not in r.stderr
    assert status == 2 or len(r.stderr.strip().splitlines()) == 1
    assert files() == before


@pytest.mark.parametrize("options", [["--weighting", "natural"],
                                     ["--threshold", "1", "--niter", "20000"]])
def test_clean_run_deep_converges(solar_run, options):
    """Natural weights and a deep CLEAN: the maps stay what the sky is (an
    unpadded grid made CLEAN diverge here, to maps of 1e11 to 1e26 K)."""
    run, _ = solar_run
    r = lummaps(run.dir, f"--centre={CENTRE}", "--no-overview", *options)
    assert r.returncode == 0, r.stderr
    for path in sorted((run.dir / "maps").glob("map_*.fits"))[::4]:
        disk, found = map_accuracy(path)
        assert disk == pytest.approx(10000, rel=0.05)
        for (tx, ty, _), (err, ratio) in zip(SOURCES, found):
            assert err < 3 and ratio == pytest.approx(1, abs=0.2), (tx, ty, err, ratio)


def test_maps_open_in_sunpy_as_the_planes_maps(solar_run):
    import sunpy.map
    run, p = solar_run
    r = lummaps(run.dir, "--size", "16", "--pixel", "76.8", "--no-overview", "--movie")
    assert r.returncode == 0, r.stderr          # an earlier run's maps and movie
    (run.dir / "maps" / "notes.txt").write_bytes(b"the user's")
    r = lummaps(run.dir, f"--centre={CENTRE}", "--size", "128", "--pixel", "9.6")
    assert r.returncode == 0, r.stderr
    assert not (run.dir / "maps" / "movie.mp4").exists()
    assert (run.dir / "maps" / "notes.txt").read_bytes() == b"the user's"
    maps = sorted((run.dir / "maps").glob("map_*.fits"))
    assert [m.name for m in maps] == [f"map_{t.replace('-', '').replace(':', '')}.fits"
                                      for t in p.planes["MID_UTC"][p.stored]]
    assert fits.getheader(maps[0])["NAXIS1"] == 128
    assert (run.dir / "maps" / "overview.png").stat().st_size > 0
    assert sorted(p.name for p in (run.dir / ".lummaps").iterdir()) == \
        ["lock", os.readlink(run.dir / "maps").split("/")[-1]]
    m = sunpy.map.Map(maps[0])
    assert m.unit.to_string() == "K"
    assert m.rsun_obs.value == pytest.approx(float(p.planes["SOLR"][0]))
    assert m.date.isot == p.times[0].isot
    assert m.coordinate_frame.name == "helioprojective" and m.observatory == "radioheliograph"
    assert m.meta["bmaj"] > 0 and -90 <= m.meta["bpa"] <= 90


def _vertex(three):
    """Sub-pixel offset of the peak of a parabola through three values."""
    a, b, c = three
    return 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c < 0 else 0.0


def map_accuracy(path):
    """(disk temperature, [(position error arcsec, peak over expected)] of SOURCES)."""
    import astropy.units as u
    import sunpy.map
    from astropy.coordinates import SkyCoord
    m = sunpy.map.Map(path)
    data, scale = m.data, m.meta["cdelt1"]
    centre = [float(q.value) for q in m.world_to_pixel(SkyCoord(0 * u.arcsec, 0 * u.arcsec,
                                                                frame=m.coordinate_frame))]
    yy, xx = np.indices(data.shape)
    disk = np.median(data[np.hypot(xx - centre[0], yy - centre[1]) < 100 / scale])
    beam = np.pi * m.meta["bmaj"] * m.meta["bmin"] * 3600 ** 2 / (4 * np.log(2))
    omega = np.pi * m.meta["rsun_obs"] ** 2
    out = []
    for tx, ty, flux in SOURCES:
        c = SkyCoord(tx * u.arcsec, ty * u.arcsec, frame=m.coordinate_frame)
        x, y = (int(round(float(q.value))) for q in m.world_to_pixel(c))
        box = data[y - 5:y + 6, x - 5:x + 6]
        j, i = np.unravel_index(np.argmax(box), box.shape)
        dy, dx = (_vertex(box[j - 1:j + 2, i]), _vertex(box[j, i - 1:i + 2]))
        w = m.pixel_to_world((x - 5 + i + dx) * u.pix, (y - 5 + j + dy) * u.pix)
        expect = 10000 * flux / 20000 * omega / beam + 10000
        out.append((float(np.hypot(w.Tx.value - tx, w.Ty.value - ty)), box.max() / expect))
    return disk, out


# Near noon on days with P of -20 and +20 degrees, and an hour after sunrise.
SKY_CASES = [("20240517", "120000"), ("20241120", "120000"), ("20240517", "053000")]


@pytest.mark.parametrize("date, start", SKY_CASES)
def test_simulated_solar_day_maps_where_the_truth_says(tmp_path, date, start):
    """lumsim's solar sky (projection at every frame's time, true gradient)
    through lumcon34 and lummaps: disk centre, disk temperature, sources."""
    run, p = solar_sky_run(tmp_path / "obs", date, start)
    truth = [ln.split() for ln in (run.dir / "truth.txt").read_text().splitlines()]
    where = [float(x) * 60 for ln in truth if ln[:1] == ["source"] for x in ln[1:3]]
    assert where == pytest.approx([c for x, y, _ in SOURCES for c in (x, y)], abs=1e-3)
    assert [ln[1:] for ln in truth if ln[:1] == ["solar_sky"]] == \
        [["1", "gradient", *(f"{g:.6f}" for g in GRADIENT)]]
    r = lummaps(run.dir, f"--centre={CENTRE}", "--no-overview")
    assert r.returncode == 0, r.stderr
    table = Table.read(run.dir / "maps" / "diskfit.ecsv")
    for row, ha, dec in zip(table, p.planes["HA"][p.stored], p.planes["DEC"][p.stored]):
        # the sample of antennas (first, second) carries theta_second - theta_first
        a = np.array([independent_uvw(57, 1, ha, dec)[:2], independent_uvw(1, 2, ha, dec)[:2]])
        l0, m0 = np.linalg.solve(2 * np.pi * a, -np.radians(GRADIENT))
        assert np.hypot(row["WEST"] + l0 / ARCSEC, row["NORTH"] - m0 / ARCSEC) < 2
    for path in sorted((run.dir / "maps").glob("map_*.fits")):
        head = fits.getheader(path)
        beam = sorted((head["BMAJ"] * 3600, head["BMIN"] * 3600))
        # about 8 arcsec near noon (the default weights; an hour after sunrise
        # the foreshortened spacings stretch it to some 36 arcsec along one axis)
        assert 7 < beam[0] and beam[1] < (10 if start == "120000" else 45), beam
        assert head["QUALITY"] == 0, head["QUALTEXT"]      # a quiet day is no flagged one
        disk, found = map_accuracy(path)
        assert disk == pytest.approx(10000, rel=0.05)
        for (tx, ty, _), (err, ratio) in zip(SOURCES, found):
            assert err < 3 and ratio == pytest.approx(1, abs=0.2), (tx, ty, err, ratio)


def test_overview_of_several_runs_draws_from_all_their_maps_in_time_order(tmp_path):
    """--overview makes no maps: it draws one picture from those already made in
    the run folders given (the parts of a day, in any order), over all of them
    in time order, and leaves no temporary file beside it. The folders' names
    sort against their times, and they are given later first."""
    from lumcon34py.mapset import maps_of_runs
    runs = [solar_sky_run(tmp_path / name, start=start, frames=130)[0]
            for name, start in (("afternoon", "130000"), ("noon", "120000"))]
    for run in runs:
        r = lummaps(run.dir, "--size", "32", "--pixel", "38.4", "--no-overview")
        assert r.returncode == 0, r.stderr
    before = {p: p.stat().st_mtime_ns for run in runs for p in (run.dir / "maps").iterdir()}
    out = tmp_path / "day.png"
    r = subprocess.run([sys.executable, str(LUMMAPS), "--overview", str(out),
                        *(str(run.dir) for run in runs)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["afternoon", "day.png", "noon"]
    assert {p: p.stat().st_mtime_ns for run in runs for p in (run.dir / "maps").iterdir()} == before
    maps = maps_of_runs([run.dir for run in runs])
    assert [m.parents[2].name for m in maps] == ["noon"] * 2 + ["afternoon"] * 2
    assert [m.name for m in maps] == sorted(m.name for m in maps)


def test_overview_that_fails_while_drawn_leaves_no_picture(tmp_path, monkeypatch):
    """A picture whose drawing fails half way is not left under its name, nor
    its temporary file beside it."""
    from lumcon34py import mapplots
    from lumcon34py.solarmaps import write_overview
    from lumcon34py.maplanding import write_manifest
    (tmp_path / "run" / "maps").mkdir(parents=True)
    (tmp_path / "run" / "maps" / "map_20240517T030000.000.fits").write_bytes(b"")
    write_manifest(tmp_path / "run" / "maps", ["map_20240517T030000.000.fits"], {})

    def draw_half(paths, out, panels):
        Path(out).write_bytes(b"\x89PNG half")
        raise OSError("disk full")
    monkeypatch.setattr(mapplots, "plot_overview", draw_half)
    with pytest.raises(OSError, match="disk full"):
        write_overview([tmp_path / "run"], tmp_path / "day.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run"]


@pytest.mark.parametrize("folders, overview, status, message", [
    (["empty"], True, 1, "no maps (map_*.fits) in"),
    (["empty", "empty"], True, 1, "the maps/ folders of the 2 run folders given"),
    (["gone"], True, 1, "no such run folder"),
    (["empty", "empty"], False, 2, "only with --overview"),
])
def test_overview_without_maps_is_refused_and_writes_nothing(tmp_path, folders, overview,
                                                             status, message):
    (tmp_path / "empty" / "maps").mkdir(parents=True)
    out = tmp_path / "day.png"
    option = ["--overview", str(out)] if overview else []
    r = subprocess.run([sys.executable, str(LUMMAPS), *option,
                        *(str(tmp_path / f) for f in folders)], capture_output=True, text=True)
    assert r.returncode == status and message in r.stderr, r.stderr
    assert status == 2 or len(r.stderr.strip().splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty"]


def test_a_prefix_that_is_not_utf8_maps_and_is_named_in_the_header(tmp_path):
    """A run folder and a product prefix whose names are not UTF-8 (lumcon34
    writes them as given): lummaps maps them, and the header names the products
    in printable ASCII."""
    from conftest import LUMCON34, TOOLS
    day = os.path.join(os.fsencode(tmp_path), b"d\xe9")
    subprocess.run([str(TOOLS / "lumsim"), "--out", day, "--frames", "30", "--solar-sky",
                    "--source", "3,2,600", "--mode", "none"], check=True, capture_output=True)
    run_file = os.path.join(day, b"lumcon34.inp")
    lines = open(run_file, "rb").read().split(b"\n")
    lines[6] = lines[6][:32] + b"donn\xe9es"
    open(run_file, "wb").write(b"\n".join(lines))
    subprocess.run([str(LUMCON34), "--describe"], cwd=day, check=True, capture_output=True)
    r = subprocess.run([sys.executable, str(LUMMAPS), day, "--size", "64", "--pixel", "19.2"],
                       capture_output=True, env={**os.environ, "LUMCON34_BIN": str(LUMCON34)})
    assert r.returncode == 0, r.stderr
    maps = sorted(os.listdir(os.path.join(day, b"maps")))
    first = next(m for m in maps if m.startswith(b"map_"))
    head = fits.getheader(os.fsdecode(os.path.join(day, b"maps", first)))
    assert head["PRODUCT"] == "donn\\xe9esc.fits donn\\xe9ess.fits"
