"""Pictures of maps: the overview and the movie drawn solar north up, read
back from the rendered pixels and the tick labels against the map's own WCS;
the heliographic grid against SunPy's frames; flagged maps marked; the movie's
size and frames."""

import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from astropy.io import fits
from astropy.wcs import WCS, FITSFixedWarning

from conftest import ROOT
from lumcon34py import mapplots
from lumcon34py.maplanding import write_manifest

LUMMAPS = ROOT / "python" / "lummaps"
SOURCE = (417.0, -240.0)          # arcsec, solar west and north
R_SUN_M = 695700e3


def map_header(p_deg, centre, size, pixel, form="pc", quality=None, time="2024-05-17T03:00:05.500",
               b0=-2.4, rsun=948.88):
    """A helioprojective map header with solar north at p_deg from the pixel
    columns: lummaps' layout (CDELT and a PC rotation), or the CD form."""
    h = fits.Header()
    c, s = np.cos(np.radians(p_deg)), np.sin(np.radians(p_deg))
    for ax, (ctype, val) in enumerate((("HPLN-TAN", centre[0]), ("HPLT-TAN", centre[1])), 1):
        h[f"CTYPE{ax}"], h[f"CUNIT{ax}"] = ctype, "arcsec"
        h[f"CRPIX{ax}"], h[f"CRVAL{ax}"] = size // 2 + 1, float(val)
    if form == "pc":
        h["CDELT1"], h["CDELT2"] = pixel, pixel
        h["PC1_1"], h["PC1_2"], h["PC2_1"], h["PC2_2"] = c, s, -s, c
    else:
        h["CD1_1"], h["CD1_2"], h["CD2_1"], h["CD2_2"] = pixel * c, pixel * s, -pixel * s, pixel * c
    h["TELESCOP"], h["DATE-OBS"], h["FREQ"] = "LUM34", time, 34e9
    h["DSUN_OBS"] = R_SUN_M / np.tan(np.radians(rsun / 3600))
    h["HGLN_OBS"], h["HGLT_OBS"], h["RSUN_OBS"], h["RSUN_REF"] = 0.0, b0, rsun, R_SUN_M
    h["BMAJ"], h["BMIN"], h["BPA"], h["TDISK"] = 10 / 3600, 8 / 3600, 30.0, 1e4
    if quality is not None:
        h["QUALITY"] = quality
    return h


def wrapped(deg):
    return (np.asarray(deg) + 180) % 360 - 180


def write_map(path, p_deg=-20.2, centre=(-150.0, -150.0), size=240, pixel=6.0, sources=(SOURCE,),
              peak=1e6, **kw):
    """A map of a 10,000 K disk and Gaussian sources of 12 arcsec at helioprojective
    (Tx, Ty), each pixel's position taken from the header's WCS."""
    h = map_header(p_deg, centre, size, pixel, **kw)
    rows, cols = np.indices((size, size))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FITSFixedWarning)
        tx, ty = (wrapped(a) * 3600 for a in WCS(h).pixel_to_world_values(cols, rows))
    data = np.where(np.hypot(tx, ty) < h["RSUN_OBS"], 1e4, 0.0)
    for x, y in sources:
        data += peak * np.exp(-4 * np.log(2) * ((tx - x) ** 2 + (ty - y) ** 2) / 12.0 ** 2)
    fits.PrimaryHDU(data.astype(np.float32), h).writeto(path)
    return path


def brightest_drawn(rgba, ax, cmap):
    """(x, y) display pixels of the centroid of the brightest colours of the
    colour map drawn inside the axes (the lines drawn over the map are no
    colour of the map and are left out)."""
    x0, y0, x1, y1 = ax.bbox.extents
    height = rgba.shape[0]
    top, left = int(height - y1) + 1, int(x0) + 1
    box = rgba[top:int(height - y0), left:int(x1), :3].astype(float)
    r, c = np.nonzero(box[..., 0] > 150)          # the upper half of the colour map, and white
    lut = cmap(np.linspace(0, 1, 256))[128:, :3] * 255
    dist = np.linalg.norm(box[r, c][:, None, :] - lut[None, :, :], axis=-1)
    index = np.where(dist.min(axis=-1) < 6, dist.argmin(axis=-1), -1)
    bright = index >= index.max() - 8
    w = index[bright] + 1.0
    return (left + np.average(c[bright], weights=w) + 0.5,
            height - (top + np.average(r[bright], weights=w) + 0.5))


def read_off_axis(axis, ax, display):
    """The value at `display` (pixels along the axis) read from the tick
    labels: the straight line through the labelled ticks' positions."""
    ticks = [(t.get_position(), t.get_text()) for t in axis.get_ticklabels() if t.get_text()]
    locs = np.array([p[0] if axis is ax.xaxis else p[1] for p, _ in ticks])
    values = np.array([float(text.rstrip("\u2033").replace("\u2212", "-")) for _, text in ticks])
    where = ax.transData.transform(np.column_stack([locs, locs]))[:, 0 if axis is ax.xaxis else 1]
    slope, offset = np.polyfit(where, values, 1)
    assert np.allclose(slope * where + offset, values, atol=1e-6 * np.ptp(values))
    return slope * display + offset, abs(slope)


def check_reads_true(rgba, ax, cmap, where):
    """The drawn source lands at `where` in data coordinates, and reading it
    off the tick labels gives `where` too, within a screen pixel."""
    x, y = brightest_drawn(np.asarray(rgba), ax, cmap)
    data = ax.transData.inverted().transform((x, y))
    read_x, per_px = read_off_axis(ax.xaxis, ax, x)
    read_y, _ = read_off_axis(ax.yaxis, ax, y)
    tol = 1.5 * per_px
    assert np.hypot(*(data - where)) < tol, (data, where, per_px)
    assert np.hypot(read_x - where[0], read_y - where[1]) < tol, ((read_x, read_y), where)


# P from -26 to +26 degrees, centred near the source or on the disk centre,
# lummaps' PC layout and the CD form, a coarser map.
CASES = [(-20.2, (-150.0, -150.0), "pc", 6.0), (26.0, (300.0, -200.0), "pc", 4.8),
         (-26.0, (0.0, 0.0), "cd", 6.0), (0.0, (417.0, -240.0), "pc", 9.6)]


@pytest.mark.parametrize("p_deg, centre, form, pixel", CASES)
def test_a_drawn_source_reads_true_off_the_axes(tmp_path, p_deg, centre, form, pixel):
    """A source at (417", -240") lands there in the picture's data coordinates
    and reads (417", -240") off the tick labels, in the overview and in a
    movie frame, whatever the P angle (the old overview read it as (580", -480"))."""
    path = write_map(tmp_path / "map.fits", p_deg, centre, pixel=pixel, form=form)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    fig, panels = mapplots.overview_figure([mapplots.read_picture(path)])
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    check_reads_true(canvas.buffer_rgba(), panels[0].ax, panels[0].image.cmap, SOURCE)
    frames = mapplots.MovieFrames([path])
    rgba = np.asarray(frames.frame(0))
    assert rgba.shape == (720, 960, 4)
    check_reads_true(rgba, frames.panel.ax, frames.panel.image.cmap, SOURCE)


@pytest.mark.parametrize("b0", [-7.25, 0.0, 4.0])
def test_heliographic_grid_and_limb_where_sunpy_puts_them(b0):
    """The grid's points, drawn from heliocentric Cartesian coordinates, against
    SunPy's transformation from Stonyhurst to the map's helioprojective frame."""
    import astropy.units as u
    from astropy.coordinates import SkyCoord
    from sunpy.coordinates import frames
    rsun = 975.0
    tx, ty = mapplots.heliographic_grid(rsun, b0, step=15.0)
    lon, lat = (np.degrees(a) for a in mapplots._grid_lines(15.0, 0.0))
    seen = np.isfinite(tx)
    assert 0.3 < seen.mean() < 0.6           # about the facing hemisphere
    time = "2024-05-17T03:00:05"
    observer = SkyCoord(0 * u.deg, b0 * u.deg, R_SUN_M / np.tan(np.radians(rsun / 3600)) * u.m,
                        frame=frames.HeliographicStonyhurst, obstime=time)
    pts = SkyCoord(lon[seen] * u.deg, lat[seen] * u.deg, frame=frames.HeliographicStonyhurst,
                   obstime=time, rsun=R_SUN_M * u.m)
    hpc = pts.transform_to(frames.Helioprojective(observer=observer, obstime=time))
    assert np.abs(hpc.Tx.to_value(u.arcsec) - tx[seen]).max() < 0.05
    assert np.abs(hpc.Ty.to_value(u.arcsec) - ty[seen]).max() < 0.05
    assert np.hypot(tx[seen], ty[seen]).max() < rsun + 0.05
    x, y = mapplots.limb(rsun)
    assert np.allclose(np.hypot(x, y), rsun)


def test_the_scale_shows_the_quiet_disk_and_the_sources():
    """Linear up to twice the disk's temperature (the disk a quarter up the
    colours, the empty sky at the bottom), logarithmic from there to the
    brightest source, continuous, and its inverse for the colour bar."""
    scale = mapplots.colour_scale(1e4, 3e7)
    norm = scale.norm
    t = np.array([-5e3, 0.0, 1e4, 2e4, 2e5, 3e7])
    assert np.allclose(norm(t), [-0.125, 0.0, 0.25, 0.5, 0.5 + 0.5 / np.log10(1500), 1.0])
    assert np.allclose(norm(np.array([2e4 - 1e-3, 2e4 + 1e-3])), 0.5, atol=1e-6)
    assert np.allclose(norm.inverse(norm(t[1:])), t[1:], rtol=1e-5)
    assert np.all(np.diff(norm(np.geomspace(1, 3e7, 200))) > 0)
    assert scale.labels[:5] == ["0", "5,000", "10,000", "15,000", "20,000"]
    assert scale.ticks[5:] == [1e5, 1e6, 1e7, 3e7]        # the decades and the top
    # a map without a source is still drawn to ten times the knee
    assert mapplots.colour_scale(1e4, 1.2e4).norm.vmax == 2e5


def red_share(rgb):
    return np.mean((rgb[..., 0] > 180) & (rgb[..., 1] < 80) & (rgb[..., 2] < 80))


def frame_border(rgb, ax):
    """The pixels just inside the axes' edge, all four sides."""
    x0, y0, x1, y1 = (int(round(v)) for v in ax.bbox.extents)
    h = rgb.shape[0]
    top, bottom = h - y1, h - y0
    return np.concatenate([rgb[top:top + 2, x0:x1].reshape(-1, 3),
                           rgb[bottom - 2:bottom, x0:x1].reshape(-1, 3),
                           rgb[top:bottom, x0:x0 + 2].reshape(-1, 3),
                           rgb[top:bottom, x1 - 2:x1].reshape(-1, 3)])


def test_flagged_maps_are_marked_in_the_overview_and_the_movie(tmp_path):
    """A map whose QUALITY is not 0 carries a red frame and its QUALITY in the
    overview and in its movie frame; a map without the keyword counts as good;
    the movie has its size and a frame per map."""
    maps = tmp_path / "run" / "maps"
    maps.mkdir(parents=True)
    paths = [write_map(maps / f"map_20240517T03000{k}.500.fits", time=f"2024-05-17T03:00:0{k}.500",
                       **({} if q == "missing" else {"quality": q}))
             for k, q in enumerate(["missing", 5, 0])]
    fits.setval(paths[1], "QUALTEXT", value="disk fit poor, gradient jump inside the window")
    write_manifest(maps, [p.name for p in paths], {})      # a set of lummaps's
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    fig, panels = mapplots.overview_figure([mapplots.read_picture(p) for p in paths])
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    rgb = np.asarray(canvas.buffer_rgba())[..., :3]
    shown = [(p.flag.get_visible() and p.flag.get_text(), red_share(frame_border(rgb, p.ax)) > 0.9)
             for p in panels]
    assert shown == [(False, False), ("flagged: QUALITY 5\ndisk fit poor, gradient jump inside\n"
                                      "the window", True), (False, False)]

    movie = tmp_path / "day.mp4"
    r = subprocess.run([sys.executable, str(LUMMAPS), "--day-movie", str(movie), str(tmp_path / "run")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "movie of 3 maps in 1 run folder(s)" in r.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["day.mp4", "run"]
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_read_frames,codec_name", "-of", "json", str(movie)],
        capture_output=True, text=True, check=True).stdout)["streams"][0]
    assert (probe["width"], probe["height"], probe["nb_read_frames"], probe["codec_name"]) == \
        (960, 720, "3", "h264")
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(movie), "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-"], capture_output=True, check=True).stdout
    frames = np.frombuffer(raw, np.uint8).reshape(3, 720, 960, 3)
    ax = mapplots.MovieFrames(paths[:1]).panel.ax
    assert [red_share(frame_border(f, ax)) > 0.8 for f in frames] == [False, True, False]


def test_day_movie_refused_without_maps_or_ffmpeg_and_nothing_left(tmp_path):
    """No maps in the folders, or no ffmpeg: one line, status 1, no movie and no
    temporary file."""
    (tmp_path / "empty" / "maps").mkdir(parents=True)
    (tmp_path / "run" / "maps").mkdir(parents=True)
    write_map(tmp_path / "run" / "maps" / "map_20240517T030005.500.fits")
    write_manifest(tmp_path / "run" / "maps", ["map_20240517T030005.500.fits"], {})
    out = tmp_path / "day.mp4"
    env = dict(os.environ, PATH=str(tmp_path / "nowhere"))
    for folder, environ, message in (("empty", None, "no maps (map_*.fits) in"),
                                     ("run", env, "ffmpeg not found: install Debian's ffmpeg")):
        r = subprocess.run([sys.executable, str(LUMMAPS), "--day-movie", str(out),
                            str(tmp_path / folder)], capture_output=True, text=True, env=environ)
        assert r.returncode == 1 and message in r.stderr, r.stderr
        assert len(r.stderr.strip().splitlines()) == 1
        assert sorted(p.name for p in tmp_path.iterdir()) == ["empty", "run"]
