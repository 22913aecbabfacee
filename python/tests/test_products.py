"""read_products on runs of lumcon34 --describe: what the run used comes back."""

import shutil
import subprocess
from datetime import datetime, timedelta

import numpy as np
import pytest
from astropy.io import fits
from astropy.time import Time
from conftest import LUMQA

import lumcon34py as lum

# The antenna distances of the T with signs (the user guide's table IPOS).
IPOS = [-160, -144, -128, -112, -96, -80, -64, -56, -48, -40, -32, -28, -24, -20, -16, -14,
        -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
        11, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]


def seconds(hhmmss):
    return hhmmss // 10000 * 3600 + hhmmss // 100 % 100 * 60 + hhmmss % 100


def expected_planes(run):
    """(centre frame, UTC mid time) of every plane, from the simulation's options
    and the run file: frame f starts (f - 1) s after --start (JST) on --date."""
    lines = run.run_file()
    value = lambda n: int(lines[n - 1][32:38])
    start_jst = datetime.strptime(run.option("--date", "20240517") + run.option("--start", "100000"),
                                  "%Y%m%d%H%M%S")
    start, end, imavg, iminc = value(8), value(9), value(11), value(12)
    if start < 0:
        first, last = -start, abs(end)
    else:  # time mode: the tracking period starts with frame 1 at --start
        t0 = seconds(int(run.option("--start", "100000")))
        first, last = 1 + seconds(start) - t0, 1 + seconds(end) - t0
    assert imavg % 2 == 0  # the mid time is then the centre frame's start + 0.5 s
    out = []
    for centre in range(first, last + 1, iminc):
        mid = start_jst + timedelta(seconds=centre - 1 + 0.5) - timedelta(hours=9)
        out.append((centre, mid.isoformat(timespec="milliseconds")))
    return out


@pytest.mark.parametrize("name", ["perframe_run", "point_run"])
def test_plane_frames_and_times_are_those_of_the_run(name, request):
    run = request.getfixturevalue(name)
    p = lum.read_products(run.prefix)
    expect = expected_planes(run)
    assert p.n == len(expect) == len(p.planes)
    assert list(p.planes["PLANE"]) == list(range(1, p.n + 1))
    assert list(p.planes["CENTRE"]) == [c for c, _ in expect]
    assert list(p.planes["FRAME1"]) == [c - 5 for c, _ in expect]
    assert list(p.planes["FRAME2"]) == [c + 5 for c, _ in expect]
    assert set(p.planes["NFRAMES"]) == {11}
    for k, (_, mid) in enumerate(expect):
        if p.stored[k]:
            assert p.times[k].isot == mid, f"plane {k + 1}"
            assert p.planes["MID_UTC"][k] == mid
    assert p.times.scale == "utc"


def test_times_cross_utc_midnight_and_jst_is_nine_hours_ahead(point_run):
    p = lum.read_products(point_run.prefix)
    utc_dates = {t[:10] for t in p.planes["MID_UTC"]}
    assert utc_dates == {"2024-05-16", "2024-05-17"}
    assert {t[:10] for t in p.planes["MID_JST"]} == {"2024-05-17"}
    jst = Time(list(p.planes["MID_JST"]), format="isot", scale="utc")
    assert np.allclose((jst - p.times).sec, 9 * 3600, atol=1e-6)
    assert np.allclose(np.diff(p.times.unix), 60.0, atol=1e-6)
    # start and end: the first frame's start and the last frame's end
    start = Time(list(p.planes["START_UTC"]), format="isot", scale="utc")
    end = Time(list(p.planes["END_UTC"]), format="isot", scale="utc")
    assert np.allclose((p.times - start).sec, 5.5) and np.allclose((end - p.times).sec, 5.5)


def test_skipped_plane_is_marked_and_masked(perframe_run):
    p = lum.read_products(perframe_run.prefix)
    assert list(np.flatnonzero(~p.stored) + 1) == [5]
    assert p.times.mask[4] and not p.times.mask[3]
    assert not p.vis[4].any() and p.vis[3].any()
    assert p.planes["MID_UTC"][4] == "" and np.isnan(p.planes["SOLP"][4])


def test_spacings_and_sample_layout(perframe_run):
    p = lum.read_products(perframe_run.prefix)
    assert list(p.u) == IPOS and list(p.v) == IPOS[1:-1]
    assert list(lum.ipos_table()) == IPOS
    assert p.vis.shape == (p.n, 55, 57) and np.iscomplexobj(p.vis)
    # V(-u, -v) = conj V(u, v): row l + 27, column i + 28 against row -l + 27, column -i + 28
    plane = p.vis[0]
    assert np.allclose(plane[::-1, ::-1], np.conj(plane))
    assert plane[27, 28] == 0


def test_calibration_mode_sun_and_run_file_are_described(perframe_run, point_run):
    for run, mode in ((perframe_run, "per-frame"), (point_run, "none")):
        p = lum.read_products(run.prefix)
        assert set(p.planes["CALMODE"]) == {mode}
        assert p.planes.meta["TIMESYS"] == "UTC"
        assert p.planes.meta["CREATOR"] == "lumcon34"
        assert p.planes.meta["VERSION"]
        history = [str(h) for h in p.planes.meta["HISTORY"]]
        assert history == [line.rstrip() for line in run.run_file()]
        # The same, as read_products hands them on (not in the primary header).
        assert p.calmode == mode and list(p.history) == history
        assert "CALMODE" not in p.header and "HISTORY" not in p.header
        solr = np.asarray(p.planes["SOLR"][p.stored])
        assert np.all((solr > 940) & (solr < 960))
        assert p.planes["SOLR"].unit == "arcsec"
        alt = np.asarray(p.planes["ALTITUDE"][p.stored])
        assert np.all((alt > 0) & (alt < 90))
        # The first plane's Sun is the primary header's (same ephemeris, same time).
        assert abs(p.planes["SOLP"][0] - p.header["SOLP1"]) < 1e-3
        assert abs(p.planes["ALTITUDE"][0] - p.header["ALTITUD1"]) < 1e-3


def test_products_without_tables_say_what_is_still_there(plain_run):
    with pytest.raises(lum.MissingTablesError) as e:
        lum.read_products(plain_run.prefix)
    text = str(e.value)
    for word in ("--describe", "read_cubes", "JST-STRT", "STARTFRM", "10 planes"):
        assert word in text
    vis, header = lum.read_cubes(plain_run.prefix)
    assert vis.shape == (10, 55, 57) and header["NAXIS3"] == 10


def _card(path, key, value):
    """The header card KEY of the primary header set to an integer, in place."""
    data = bytearray(path.read_bytes())
    at = data.find(key.ljust(8).encode() + b"= ")
    data[at + 10:at + 30] = b"%20d" % value
    path.write_bytes(bytes(data))


def _tables_replaced(path, tables):
    with fits.open(path) as h:
        primary = h[0].copy()
    hdus = [fits.BinTableHDU.from_columns([fits.Column(name=col, format="E", array=np.zeros(3))],
                                          name=name) for name, col in tables]
    fits.HDUList([primary] + hdus).writeto(path, overwrite=True)


def _flattened(path):
    with fits.open(path) as h:
        hdus = [fits.PrimaryHDU(h[0].data[0], h[0].header)] + [t.copy() for t in h[1:]]
    fits.HDUList(hdus).writeto(path, overwrite=True)


def _cut_at_table(path, index):
    with fits.open(path) as h:
        start = h.fileinfo(index)["hdrLoc"]
    with open(path, "r+b") as f:
        f.truncate(start)


def _cut(path, size):
    with open(path, "r+b") as f:
        f.truncate(size if size > 0 else path.stat().st_size + size)


DAMAGE = {
    "2-D cube": (_flattened, "the primary array is 57 x 55"),
    "cut inside a table": (lambda p: _cut(p, -2880 - 100), "cut short"),
    "cut before a table": (lambda p: _cut_at_table(p, 2), "has the table PLANES but not UVPOS"),
    "cut in the data": (lambda p: _cut(p, 20000), "the file ends within its data"),
    "NAXIS3 too large": (lambda p: _card(p, "NAXIS3", 40), "NAXIS3 = 40 planes need"),
    "NAXIS3 too small": (lambda p: _card(p, "NAXIS3", 3), "NAXIS3 = 3 does not describe the data"),
    "foreign tables": (lambda p: _tables_replaced(p, [("PLANES", "X"), ("UVPOS", "Y")]),
                       "table PLANES has no column PLANE"),
    "other tables": (lambda p: _tables_replaced(p, [("EVENTS", "X")]),
                     "its extensions (EVENTS) are not the tables PLANES and UVPOS"),
}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("case", sorted(DAMAGE))
def test_damaged_product_raises_one_error_naming_the_file(perframe_run, tmp_path, case):
    """One ProductError naming the file and what is wrong, from the reader and
    from lumqa (exit status 2), whatever the damage."""
    for name in ("lumcon34.inp", "calib.dat", "simc.fits", "sims.fits"):
        shutil.copy(perframe_run.dir / name, tmp_path / name)
    damage, what = DAMAGE[case]
    damage(tmp_path / "simc.fits")
    with pytest.raises(lum.ProductError) as e:
        lum.read_products(str(tmp_path / "sim"))
    assert str(e.value).startswith(f"{tmp_path / 'simc.fits'}: ") and what in str(e.value)
    r = subprocess.run([str(LUMQA), str(tmp_path)], capture_output=True, text=True)
    assert r.returncode == 2 and "simc.fits: " in r.stderr and what in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


def _planes_value(path, column, row, value):
    with fits.open(path, mode="update") as h:
        h["PLANES"].data[column][row] = value


def _history_added(path):
    with fits.open(path, mode="update") as h:
        h["PLANES"].header.add_history("a line of another run file")


def _both(change):
    return lambda d: [change(d / f) for f in ("simc.fits", "sims.fits")]


# A cosine and a sine of two runs, a time that is none, a binary calib.dat:
# (what is done to the run folder, the files the message names, what it says).
NOT_ONE_RUN = {
    "sine with other frames in a plane": (
        lambda d: _planes_value(d / "sims.fits", "NFRAMES", 0, 9),
        ("simc.fits", "sims.fits"), "PLANES NFRAMES of plane 1 is 11 in simc.fits and 9 in"),
    "sine of a run over other frames": (
        lambda d: _card(d / "sims.fits", "STARTFRM", 7),
        ("simc.fits", "sims.fits"), "not the two products of one run: STARTFRM"),
    "sine of another run file": (
        lambda d: _history_added(d / "sims.fits"),
        ("simc.fits", "sims.fits"), "the run file (HISTORY card"),
    "a mid time that is no time": (
        _both(lambda p: _planes_value(p, "MID_UTC", 1, "2024-13-17T03:00:05.500")),
        ("simc.fits",), "MID_UTC of plane 2 is '2024-13-17T03:00:05.500', no UTC time"),
    "a binary calib.dat": (
        lambda d: (d / "calib.dat").write_bytes(bytes(range(256)) * 4),
        ("calib.dat",), "not a text file of integers: byte 0x80 at offset 128"),
}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("case", sorted(NOT_ONE_RUN))
def test_products_of_two_runs_or_values_that_are_none_are_refused_naming_the_files(
        perframe_run, tmp_path, case):
    """The reader and lumqa (status 2) refuse them in one message naming every
    file concerned (before: the mixed pair was read as one run; UnicodeDecodeError
    and astropy's messages named no file)."""
    for name in ("lumcon34.inp", "calib.dat", "simc.fits", "sims.fits"):
        shutil.copy(perframe_run.dir / name, tmp_path / name)
    change, files, what = NOT_ONE_RUN[case]
    change(tmp_path)
    with pytest.raises(ValueError) as e:
        lum.run_quality(tmp_path)
    assert what in str(e.value) and all(str(tmp_path / f) in str(e.value) for f in files), e.value
    r = subprocess.run([str(LUMQA), str(tmp_path)], capture_output=True, text=True)
    assert r.returncode == 2 and what in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and "Traceback" not in r.stderr
    assert all(str(tmp_path / f) in r.stderr for f in files)
