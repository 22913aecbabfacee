"""Maps that say how far to trust them: samples without data left out of the
disk fit and the images, a poor disk fit replaced by the neighbouring planes'
disk and flagged, and the map headers (QUALITY, the instrument, the window)."""

import dataclasses
import subprocess
import sys
from types import SimpleNamespace

import astropy.units as u
import numpy as np
import pytest
from astropy.io import fits
from astropy.table import Table
from astropy.wcs import WCS

from conftest import ROOT, Run
from lumcon34py import read_products
from lumcon34py.geometry import antenna_name, independent_samples, plane_geometry
from lumcon34py.planequality import (FEW_ANTENNAS, FIT_POOR, FROM_NEIGHBOURS, GRADIENT_JUMP,
                                     NOT_TIED, plane_bits)
from lumcon34py.samples import out_of_use_antennas, present_cells
from lumcon34py import diskfits, geometry, mapfiles, measurementset, solarmaps, wscleanmaps
from test_solarmaps import sky_samples

LUMMAPS = ROOT / "python" / "lummaps"
C_LIGHT = 299792458.0


def lummaps(run_dir, *args):
    return subprocess.run([sys.executable, str(LUMMAPS), str(run_dir), *args],
                          capture_output=True, text=True)


def products_of(vis, flagged=None):
    """Products of given (n, 55, 57) samples; FLAGGED text per plane when given."""
    planes = Table({"PLANE": np.arange(1, len(vis) + 1)})
    if flagged is not None:
        planes["FLAGGED"] = flagged
    return SimpleNamespace(vis=vis, planes=planes)


def blank_cells(grid_u, grid_v, name):
    """The cells an antenna out of use leaves blank, by the products' rule: N at
    distance y the rows v = +-y; W at x: u = -x for v > 0, u = +x for v < 0 and
    both at v = 0; E at x: u = +x for v > 0, u = -x for v < 0."""
    from lumcon34py.maps import ipos_table
    x = ipos_table()[28 + int(name[1:]) - (1 if name[0] == "N" else 0)]
    if name[0] == "N":
        return np.abs(grid_v) == x
    sign = -1 if name[0] == "W" else 1
    return ((grid_v > 0) & (grid_u == sign * x)) | ((grid_v < 0) & (grid_u == -sign * x)) | \
        ((grid_v == 0) & (np.abs(grid_u) == x) & (name[0] == "W"))


@pytest.mark.parametrize("out_of_use, flagged, zeros", [
    ([], "", []),
    (["W05"], "", []),
    (["E12"], "", []),
    ([], "N07 W12", []),
    (["E01", "N02"], "W01", [(40, 3)]),
])
def test_cells_without_data_are_those_of_antennas_out_of_use_and_exact_zeros(out_of_use, flagged,
                                                                             zeros):
    from lumcon34py.maps import ipos_table
    rng = np.random.default_rng(5)
    vis = rng.normal(size=(1, 55, 57)) + 1j * rng.normal(size=(1, 55, 57))
    vis[0, 27, 28] = 0
    gu, gv = np.meshgrid(ipos_table(), ipos_table()[1:-1])
    expect = (gu == 0) & (gv == 0)
    for name in out_of_use + flagged.split():
        expect |= blank_cells(gu, gv, name)
    for cell in zeros:
        vis[0][cell] = 0
        expect[cell] = True
    got = present_cells(products_of(vis, [flagged]), 1, out_of_use)
    assert np.array_equal(got == 0, expect)
    # the counts the products' description gives: W05 56 cells, E12 54, N07 114
    counts = {"W05": 56, "E12": 54}
    for name in out_of_use:
        if name in counts:
            assert int(blank_cells(gu, gv, name).sum()) == counts[name]


# Five antennas out of use, three of them inner ones (their cells are the
# short spacings that carry most of the disk), on a quiet Sun at 10:00 in
# December: their cells, taken as measured zeros, made a ripple on the disk.
OUT_OF_USE = "N02,W01,E01,N10,W20"


@pytest.fixture(scope="module")
def out_of_use_run(tmp_path_factory):
    return Run(tmp_path_factory.mktemp("outofuse") / "obs",
               ["--frames", "300", "--date", "20241215", "--start", "100000", "--mode", "none",
                "--unit-gains", "--solar-sky", "--gradient", "25,-15", "--flag", OUT_OF_USE])


def disk_ripple(path):
    """rms (K) of a map less 10,000 K within 0.8 of the disk radius."""
    head = fits.getheader(path)
    data = fits.getdata(path)
    wcs = WCS(head)
    yy, xx = np.indices(data.shape)
    tx, ty = wcs.pixel_to_world_values(xx, yy)
    inside = np.hypot(tx, ty) < 0.8 * head["RSUN_OBS"]
    return float(np.sqrt(np.mean((data[inside] - 10000.0) ** 2)))


def test_antennas_out_of_use_are_flagged_not_zeros_and_leave_no_ripple(out_of_use_run, tmp_path):
    """Without their cells taken as zeros the disk is as smooth as with every
    antenna (456 K rms; 2,100 K with the zeros); the Measurement Set flags
    exactly those samples with weight 0; the maps name the antennas."""
    from casacore.tables import table
    run = out_of_use_run
    r = lummaps(run.dir, "--no-overview")
    assert r.returncode == 0, r.stderr
    maps = sorted((run.dir / "maps").glob("map_*.fits"))
    for path in maps:
        head = fits.getheader(path)
        assert disk_ripple(path) < 700, path
        assert head["QUALITY"] == 0 and head["NANT"] == 79
        assert sorted(head["FLAGGED"].split()) == sorted(OUT_OF_USE.split(","))
    assert out_of_use_antennas(run.dir) == ["N02", "N10", "E01", "W01", "W20"]   # ephem.par
    assert out_of_use_antennas(tmp_path) == []
    p = read_products(run.prefix)
    opts = solarmaps.MapOptions(threads=1)
    fits_ = diskfits.fit_run(p, opts)
    ms = str(tmp_path / "run.ms")
    measurementset.write_ms(ms, wscleanmaps._ms_planes(fits_, p, opts), (0.0, 0.0), 1.49896)
    keep = independent_samples()
    absent = np.concatenate([(present_cells(p, f.index) == 0)[keep] for f in fits_])
    with table(ms, ack=False) as t:
        flag, weight = t.getcol("FLAG")[:, 0, 0], t.getcol("WEIGHT")[:, 0]
    names = [antenna_name(k) for k in range(1, 85)]
    out = [names.index(n) + 1 for n in OUT_OF_USE.split(",")]
    theirs = np.concatenate([np.isin(f.geometry.pairs, out).any(axis=-1)[keep] for f in fits_])
    # every sample of theirs, and beside them only the odd sample that is an exact zero
    assert np.all(absent[theirs]) and (absent & ~theirs).sum() < 0.005 * absent.size
    assert np.array_equal(flag, absent) and np.all(weight[absent] == 0) and np.all(weight[~absent] > 0)


def plane_row(k):
    return {"PLANE": k, "SOLR": 950.0, "SOLP": -20.0, "NANT": 84, "CALMODE": "none",
            "START_UTC": "2024-05-17T03:00:00.000", "END_UTC": "2024-05-17T03:00:11.000"}


def flare_day(flares, scales=None, gradient=(25.0, -15.0)):
    """PlaneFits of consecutive planes one minute apart near noon: a disk of
    20,000 units and, in each plane, a compact source at the limb of the
    flux given (0: none), the samples times the scale given (1: none); with
    their products."""
    from astropy.time import Time
    rng = np.random.default_rng(2)
    vis, jobs = [], []
    for k, flare in enumerate(flares, 1):
        geo = plane_geometry(-0.25 * (len(flares) - k), 20.0, 35.07967, 170.0)
        v = sky_samples(geo, 950.0, 20000.0, [(-900, 200, flare)] if flare else [], gradient)
        v = v * (1 if scales is None else scales[k - 1]) + rng.normal(0, 2, v.shape) * (1 + 1j)
        v[27, 28] = 0
        vis.append(v)
        time = Time(60447.125 + k / 1440, format="mjd", scale="utc")
        jobs.append((k, time, plane_row(k), v, geo, solarmaps.MapOptions(), 170.0,
                     present_cells(products_of(np.array([v])), 1)))
    products = SimpleNamespace(vis=np.array(vis), planes=SimpleNamespace(meta={"SPACWAVE": 170.0}))
    return [diskfits._fit_one(j) for j in jobs], products


def test_a_plane_whose_disk_cannot_be_fitted_takes_the_neighbours_disk_and_says_so():
    """A flare of half the disk's flux at the limb in planes 4 and 5 no longer
    breaks their fits (the disk is solved with the compact sources): all good.
    Planes 4 and 5 holding noise alone (their own fits far off): they get the
    flux and gradient of the planes around them, within 1 % and 0.5 degrees
    of the truth, and QUALITY 1 + 2; the others stay good. A plane whose
    samples are half as strong as its neighbours' is judged the same way.
    With every plane's fit failed there is no neighbour: each keeps its own
    fit, flagged poor."""
    fits_, products = flare_day([0, 0, 0, 10000, 10000, 0, 0])
    settled = diskfits.settle_run(fits_, products, solarmaps.MapOptions())
    assert [f.quality for f in settled] == [0] * 7
    assert all(f.fit.flux == pytest.approx(20000, rel=0.01) for f in settled)
    fits_, products = flare_day([0] * 7, [1, 1, 1, 0, 0, 1, 1])
    assert all(abs(f.fit.flux / 20000 - 1) > 0.3 or f.fit.residual > 0.3
               for f in fits_[3:5])
    own = [(f.fit.flux, f.fit.residual) for f in fits_]
    settled = diskfits.settle_run(fits_, products, solarmaps.MapOptions())
    assert [f.quality for f in settled] == [0, 0, 0, 3, 3, 0, 0]
    # diskfit.ecsv: FLUX the disk the map was made with, OWN_FLUX the plane's own fit
    table = diskfits.fit_table(settled, products.planes.meta["SPACWAVE"])
    assert list(zip(table["OWN_FLUX"], table["OWN_RESID"])) == own
    assert list(table["FLUX"]) == [f.fit.flux for f in settled]
    assert list(table["QUALITY"]) == [0, 0, 0, 3, 3, 0, 0]
    wrap = lambda x: (x + 180) % 360 - 180
    for f in settled:
        assert f.fit.flux == pytest.approx(20000, rel=0.01)
        assert abs(wrap(np.degrees(f.fit.alpha) - 25)) < 0.5
        assert abs(wrap(np.degrees(f.fit.beta) + 15)) < 0.5
        assert f.kelvin > 0
    assert settled[3].own is not None and settled[3].problems
    fits_, products = flare_day([0] * 6, [1, 1, 1, 0.5, 1, 1])
    settled = diskfits.settle_run(fits_, products, solarmaps.MapOptions())
    assert [f.quality for f in settled] == [0, 0, 0, 3, 0, 0]
    assert settled[3].fit.flux == pytest.approx(20000, rel=0.01) and "off the" in settled[3].problems[0]
    fits_, products = flare_day([0] * 3)
    for f in fits_:                  # fits that failed: no kelvin scale
        f.fit = dataclasses.replace(f.fit, flux=-f.fit.flux)
    settled = diskfits.settle_run(fits_, products, solarmaps.MapOptions())
    assert [f.quality for f in settled] == [FIT_POOR] * 3 and all(f.own is None for f in settled)


@pytest.mark.parametrize("columns, bits", [
    ({}, 0),
    ({"GRADJUMP": 170.0}, GRADIENT_JUMP),
    ({"GRADJUMP": -2.5}, GRADIENT_JUMP),
    ({"GRADJUMP": 1.4}, 0),
    ({"GRADJUMP": float("nan")}, 0),
    ({"NANT": 69}, FEW_ANTENNAS),
    ({"NANT": 70}, 0),
    ({"JUNCTION": 1}, NOT_TIED),
    ({"JUNCTION": 0, "GRADJUMP": 170.0, "NANT": 40}, GRADIENT_JUMP | FEW_ANTENNAS),
])
def test_the_planes_table_sets_its_quality_bits(columns, bits):
    assert plane_bits(columns) == bits
    # with every block turned to its window's first gradient a jump moves nothing
    assert plane_bits(columns, aligned=True) == bits & ~GRADIENT_JUMP


def judged(flux, resid=None, alpha_deg=None):
    """judge_run of planes one minute apart (windows of 11 s) whose disk fits
    have the fluxes, residuals (0.01 when not given) and gradients (alpha in
    degrees, beta 0; 0 when not given) given."""
    from lumcon34py.planequality import judge_run
    return judge_run(judged_fits(flux, resid, alpha_deg))


def judged_fits(flux, resid=None, alpha_deg=None):
    """The made-up PlaneFits that judged() judges."""
    from lumcon34py.disk import DiskFit
    n = len(flux)
    resid = resid or [0.01] * n
    alpha_deg = alpha_deg or [0.0] * n
    return [SimpleNamespace(fit=DiskFit(flux=f, alpha=np.radians(a), beta=0.0, west=0.0, north=0.0,
                                         residual=r),
                             time=SimpleNamespace(mjd=60447.0 + k / 1440),
                             row={"START_UTC": f"2024-05-17T03:{k:02d}:00.000",
                                  "END_UTC": f"2024-05-17T03:{k:02d}:11.000"})
             for k, (f, r, a) in enumerate(zip(flux, resid, alpha_deg))]


POOR = FIT_POOR | FROM_NEIGHBOURS


@pytest.mark.parametrize("flux, resid, alpha, quality, disks", [
    # every fit good: no disk taken from elsewhere
    ([100, 102, 98, 101], None, None, [0, 0, 0, 0], {}),
    # 40 % low against the others' median of 100
    ([100, 100, 100, 60, 100], None, None, [0, 0, 0, POOR, 0], {3: (100, 0)}),
    # 35 % high against the others (100, 100, 135): the median without the plane
    # itself; at the run's end the one good plane before it
    ([100, 100, 135, 135], None, None, [0, 0, POOR, POOR], {2: (100, 0), 3: (100, 0)}),
    # the implausible fits (residual 0.5) give no median: three good planes alone
    ([100, 100, 100, 300, 300, 300], [.01, .01, .01, .5, .5, .5], None,
     [0, 0, 0, POOR, POOR, POOR], {3: (100, 0), 4: (100, 0), 5: (100, 0)}),
    # at the run's start the first good plane after it
    ([500, 100, 100, 100], [.5, .01, .01, .01], None, [POOR, 0, 0, 0], {0: (100, 0)}),
    # two poor planes between 100 at 1 min and 120 at 4 min: a third and two thirds
    # of the way, the gradient the short way round from 170 to -170 degrees
    ([100, 100, 1000, 1000, 120, 120], [.01, .01, .5, .5, .01, .01], [170, 170, 0, 0, -170, -170],
     [0, 0, POOR, POOR, 0, 0], {2: (100 + 20 / 3, 170 + 20 / 3), 3: (100 + 40 / 3, -170 - 20 / 3)}),
    # no good plane: each keeps its own fit, flagged poor
    ([100, 100, 100], [.5, .5, .5], None, [FIT_POOR] * 3, {}),
    # the gradient turning 0.5 degrees a second: 5.5 degrees in each window
    ([100] * 4, None, [0, 30, 60, 90], [GRADIENT_JUMP] * 4, {}),
    # one step of 30 degrees between two minutes: a turn inside neither window
    ([100] * 6, None, [0, 0, 0, 30, 30, 30], [0] * 6, {}),
])
def test_each_plane_is_judged_against_its_neighbours(flux, resid, alpha, quality, disks):
    """QUALITY and the disk (flux, alpha in degrees) each plane is given, for
    disk fits made up in the test; a run with its windows' blocks aligned
    (GRADALGN) has no gradient turning inside a window."""
    from lumcon34py.planequality import judge_run
    assert [j.quality for j in judge_run(judged_fits(flux, resid, alpha), aligned=True)] == \
        [q & ~GRADIENT_JUMP for q in quality]
    got = judged(flux, resid, alpha)
    assert [j.quality for j in got] == quality
    for k, j in enumerate(got):
        if k not in disks:
            assert j.disk is None, k
            continue
        f, a, b = j.disk
        assert f == pytest.approx(disks[k][0], rel=1e-6) and b == pytest.approx(0.0, abs=1e-12)
        assert (np.degrees(a) - disks[k][1] + 180) % 360 - 180 == pytest.approx(0.0, abs=1e-5)
        assert j.problems


@pytest.fixture(scope="module")
def flare_run(tmp_path_factory):
    """Ten minutes near noon in May: a source at the east limb that grows by
    1,000 units a minute from nothing (5 % of the disk's flux a minute);
    frame 130 absent, so plane 3 is skipped."""
    return Run(tmp_path_factory.mktemp("flare") / "obs",
               ["--frames", "560", "--date", "20240517", "--start", "120000", "--mode", "none",
                "--unit-gains", "--solar-sky", "--gradient", "25,-15",
                "--source", " -15.3,3,0,1000", "--absent", "130"])


def test_map_headers_say_what_the_products_and_the_fit_say(flare_run):
    """Every map: QUALITY as in diskfit.ecsv (the growing flare leaves every fit good);
    the telescope and instrument of the products; the window; the calibration
    mode; the wavelength in its unit; diskfit.ecsv's planes the products' own
    (a skipped plane keeps its number)."""
    import sunpy.map
    from lumcon34py.planequality import RESIDUAL_LIMIT
    run = flare_run
    r = lummaps(run.dir, "--no-overview", "--size", "128", "--pixel", "9.6")
    assert r.returncode == 0, r.stderr
    p = read_products(run.prefix)
    table = Table.read(run.dir / "maps" / "diskfit.ecsv")
    stored = p.planes[p.stored]
    assert not p.stored[2] and list(table["PLANE"]) == list(stored["PLANE"])
    assert list(table["MID_UTC"]) == list(stored["MID_UTC"])
    maps = sorted((run.dir / "maps").glob("map_*.fits"))
    assert len(maps) == len(table)
    poor = (table["OWN_FLUX"] <= 0) | (table["OWN_RESID"] > RESIDUAL_LIMIT)
    # the flare, up to 45 % of the disk's flux, no longer breaks a fit
    assert not poor.any() and (table["QUALITY"] == 0).all() and "flagged" not in r.stdout
    for path, row, plane in zip(maps, table, stored):
        head = fits.getheader(path)
        assert head["QUALITY"] == row["QUALITY"]
        assert head["DFRESID"] == pytest.approx(row["RESIDUAL"])
        assert head["TELESCOP"] == p.header["TELESCOP"] == "radioheliograph"
        assert head["INSTRUME"] == "LUM34" and head["CALMODE"] == p.calmode == "none"
        window = (np.datetime64(plane["END_UTC"]) - np.datetime64(plane["START_UTC"]))
        assert head["EXPTIME"] == pytest.approx(window / np.timedelta64(1, "s")) == 11.0
        assert head["FLAGGED"] == ""
    m = sunpy.map.Map(maps[0])
    assert m.wavelength.to(u.m).value == pytest.approx(C_LIGHT / 34e9, rel=1e-9)
    assert (head["WAVELNTH"] * u.Unit(head["WAVEUNIT"])).to(u.mm).value == pytest.approx(8.8174, abs=1e-4)


@pytest.mark.parametrize("bpa_sky, p_angle", [(30.0, -20.2), (-60.0, 15.0), (80.0, 25.0)])
def test_beam_position_angle_is_measured_from_solar_north_through_east(flare_run, bpa_sky,
                                                                      p_angle):
    """A beam whose major axis lies bpa_sky from celestial north through east,
    followed through the map's own WCS into solar coordinates: its angle from
    solar north through solar east is the header's BPA."""
    p = read_products(flare_run.prefix)
    opts = solarmaps.MapOptions(size=128, pixel=9.6)
    f = diskfits.fit_plane(p, 1, geometry.products_geometry(p)[0], opts, 170.0)
    f.row["SOLP"] = p_angle
    head = mapfiles.map_header(f, opts, (20.0, 8.0, bpa_sky), {}, 170.0)
    wcs = WCS(head)
    c = opts.size // 2
    th = np.radians(bpa_sky)    # pixels: x towards celestial west, y towards celestial north
    tx, ty = wcs.pixel_to_world_values([c, c - 10 * np.sin(th)], [c, c + 10 * np.cos(th)])
    (x0, x1), (y0, y1) = (np.asarray(tx) + 180) % 360 - 180, ty     # degrees, west and north
    solar = np.degrees(np.arctan2(-(x1 - x0), y1 - y0))     # from solar north through solar east
    assert (head["BPA"] - solar + 90) % 180 - 90 == pytest.approx(0, abs=0.01)


def disk_seen_through(tx, ty, radius, beam, bpa_solar):
    """The unit disk centred on the Sun convolved with the beam (bmaj, bmin
    arcsec, its major axis bpa_solar from solar north through solar east), at
    points (tx, ty) arcsec solar west and north: the beam summed over a grid of
    half-arcsecond steps, each point weighed by the part of its step on the disk."""
    sig = np.array(beam[:2]) / np.sqrt(8 * np.log(2))
    d = np.arange(-4 * sig[0], 4 * sig[0] + 0.25, 0.5)
    dw, dn = (g.ravel() for g in np.meshgrid(d, d))
    th = np.radians(bpa_solar)
    major, minor = -dw * np.sin(th) + dn * np.cos(th), dw * np.cos(th) + dn * np.sin(th)
    weight = np.exp(-0.5 * ((major / sig[0]) ** 2 + (minor / sig[1]) ** 2))
    on = lambda x, y: np.clip((radius - np.hypot(x + dw, y + dn)) / 0.5 + 0.5, 0, 1)    # edge cells in part
    return np.array([(weight * on(x, y)).sum() for x, y in zip(tx, ty)]) / weight.sum()


@pytest.mark.parametrize("p_angle, bpa_sky, centre", [(-20.2, 30.0, (700.0, 500.0)),
                                                        (25.0, -70.0, (-850.0, -200.0))])
def test_disk_added_back_is_the_disk_through_the_beam_on_the_maps_pixels(flare_run, p_angle,
                                                                        bpa_sky, centre):
    """The disk a map adds back to WSClean's image, on the pixels near the limb,
    against the disk at the map's TDISK and RDISK seen through the beam of the
    header (BMAJ, BMIN, BPA from solar north) at the solar coordinates the map's
    own WCS gives each pixel."""
    p = read_products(flare_run.prefix)
    opts = solarmaps.MapOptions(size=96, pixel=4.8, centre=centre)
    f = diskfits.fit_plane(p, 1, geometry.products_geometry(p)[0], opts, 170.0)
    f.row["SOLP"] = p_angle
    beam = (30.0, 9.0, bpa_sky)
    head = mapfiles.map_header(f, opts, beam, {}, 170.0)
    image = mapfiles.disk_image(opts, p_angle, f.radius, beam)
    yy, xx = np.indices(image.shape)
    tx, ty = WCS(head).pixel_to_world_values(xx, yy)
    tx, ty = ((tx + 180) % 360 - 180) * 3600, ty * 3600
    near = np.abs(np.hypot(tx, ty) - head["RDISK"]) < 40
    assert near.sum() > 100
    expect = head["TDISK"] * disk_seen_through(tx[near], ty[near], head["RDISK"],
                                               (head["BMAJ"] * 3600, head["BMIN"] * 3600), head["BPA"])
    # within 1.5 %: the map takes the limb as a straight edge, which the disk's
    # curvature under the beam's long axis moves by up to 0.1 arcsec (90 K here)
    assert np.abs(image[near] - expect).max() < 0.015 * head["TDISK"]


def source_in_map(path, tx, ty):
    """(position error arcsec, peak K) of the brightest pixel within 30 arcsec
    of (tx, ty) solar west and north."""
    head = fits.getheader(path)
    data = fits.getdata(path)
    wcs = WCS(head)
    yy, xx = np.indices(data.shape)
    wx, wy = wcs.pixel_to_world_values(xx, yy)
    wx, wy = ((wx + 180) % 360 - 180) * 3600, wy * 3600
    near = np.hypot(wx - tx, wy - ty) < 30
    k = np.argmax(np.where(near, data, -np.inf))
    return float(np.hypot(wx.flat[k] - tx, wy.flat[k] - ty)), float(data.flat[k])


def test_across_the_disks_null_each_plane_is_right_or_flagged(tmp_path):
    """Twenty minutes of a December morning in per-frame calibration while one
    basic spacing crosses the disk's first null: the calibration's free
    gradient swings by 165 degrees, up to 28 degrees a minute, and the planes
    whose window it turned by more than 1.5 degrees in smear the source (peaks
    to 40-75 % of its peak); they are flagged, every other map holds the
    source where it is at 80 % of its peak or more."""
    run = Run(tmp_path / "obs", ["--frames", "1200", "--date", "20241215", "--start", "085000",
                                 "--mode", "perframe", "--solar-sky", "--gradient", "25,-15",
                                 "--source", "3,2,300"])
    r = lummaps(run.dir, "--no-overview", "--size", "256", "--pixel", "4.8")
    assert r.returncode == 0, r.stderr
    table = Table.read(run.dir / "maps" / "diskfit.ecsv")
    assert table["DISK1"][0] > 0 > table["DISK1"][-1]          # the null is crossed
    found = [source_in_map(p, 180.0, 120.0) for p in sorted((run.dir / "maps").glob("map_*.fits"))]
    good = table["QUALITY"] == 0
    assert 0 < (~good).sum() < len(table) / 2
    assert all(q & GRADIENT_JUMP and "turned" in text for q, text in
               zip(table["QUALITY"][~good], table["PROBLEM"][~good]))
    peaks = np.array([peak for _, peak in found])
    reference = np.median(peaks[good])
    for ok, (err, peak) in zip(good, found):
        assert not ok or (err < 3.5 and peak > 0.8 * reference), (err, peak / reference)


@pytest.mark.parametrize("quality, own", [(0, False), (1 | 2, True), (4 | 8 | 32, False),
                                          (1 | 2 | 16, True)])
def test_a_maps_cards_carry_the_planes_quality_and_the_disk_it_was_made_with(quality, own):
    """QUALITY is every bit of the plane's; DFRESID and DFFLUX are those of the
    disk the map was made with (the neighbours' where bit 2 says so), not the
    plane's own fit."""
    from lumcon34py.disk import DiskFit
    from lumcon34py.mapcards import plane_cards
    used = DiskFit(flux=20000.0, alpha=0.0, beta=0.0, west=0.0, north=0.0, residual=0.002)
    mine = DiskFit(flux=-500.0, alpha=0.0, beta=0.0, west=0.0, north=0.0, residual=0.4)
    f = SimpleNamespace(row={"START_UTC": "2024-05-17T03:00:00.000", "END_UTC": "2024-05-17T03:00:11.000",
                             "CALMODE": "fixed"},
                        present=None, quality=quality, fit=used, own=mine if own else None)
    cards = plane_cards(f)
    assert cards["QUALITY"][0] == quality
    assert (cards["DFRESID"][0], cards["DFFLUX"][0]) == (0.002, 20000.0)
