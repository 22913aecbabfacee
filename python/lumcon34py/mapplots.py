"""Pictures of maps of the Sun: an overview of a day and a movie, both drawn
solar north up, with axes in arcsec that read true, the limb, the heliographic
grid, one colour scale for the quiet disk and the sources, and a title that
names the telescope, the frequency and the time.

A map's pixels need not follow solar north (those of lummaps keep the
celestial axes and carry the P angle in their PC matrix). They are not
resampled: each map is drawn through the affine map from its pixels to
helioprojective arcsec given by its WCS, and the renderer resamples it once,
straight to the screen's pixels (a resampled map would be interpolated twice).
For the gnomonic projection of the maps that affine map departs from the true
(Tx, Ty) by terms of second order in the angles from the reference point: less
than 0.01 arcsec anywhere near the Sun.

Drawing uses matplotlib's Agg canvas directly (no pyplot, no global state).
The movie draws its static parts (axes, ticks, colour bar) once and then, for
every frame, only the map, its overlays and the time, piped to ffmpeg."""

import re
import shutil
import subprocess
import tempfile
import warnings
from dataclasses import dataclass

import numpy as np
from matplotlib.colors import Normalize

GRID_STEP = 15.0              # degrees between lines of the heliographic grid
OUTSIDE = "0.55"              # grey where the axes show no pixel of the map
MOVIE_SIZE = (960, 720)       # pixels of a movie frame (width, height)
MOVIE_FPS = 10
MOVIE_DPI = 100


@dataclass
class MapPicture:
    """What a picture needs of one map."""
    data: np.ndarray          # K, rows x columns (None while a movie waits for its frame)
    shape: tuple              # rows, columns
    affine: np.ndarray        # 2 x 3: (column, row, 1), 0-based, to (Tx, Ty) arcsec
    time: str                 # DATE-OBS, UTC
    rsun: float               # arcsec, the optical limb (RSUN_OBS)
    b0: float                 # degrees, the observer's heliographic latitude (HGLT_OBS)
    l0: float                 # degrees, its Stonyhurst longitude (HGLN_OBS)
    quality: int              # QUALITY: 0 good (a map without the keyword counts as good)
    quality_text: str         # QUALTEXT: the QUALITY bits in words, when the map has them
    telescope: str
    ghz: float
    tdisk: float              # K, the quiet disk of the map's scale
    beam: tuple               # (major, minor) arcsec and the angle from solar north through east, or None


# The keywords that place a map (the WCS reads these alone: half the time of a whole header).
WCS_KEYS = re.compile(r"^(NAXIS\d?|WCSAXES|CTYPE\d|CUNIT\d|CRPIX\d|CRVAL\d|CDELT\d|PC\d_\d|"
                      r"CD\d_\d|CROTA\d|LONPOLE|LATPOLE|PV\d_\d+)$")


def pixel_to_arcsec(header):
    """The 2 x 3 matrix A with (Tx, Ty) = A (column, row, 1) in arcsec, for 0-based
    pixels: the linear part of the map's WCS, PC or CD form, either axis order."""
    from astropy.io import fits
    from astropy.wcs import WCS, FITSFixedWarning
    placing = fits.Header([(k, header[k]) for k in header if WCS_KEYS.match(k)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FITSFixedWarning)
        w = WCS(placing, naxis=2)
        w.wcs.set()
    lng, lat = w.wcs.lng, w.wcs.lat
    if lng < 0 or lat < 0:
        raise ValueError("the map's WCS has no helioprojective longitude and latitude")
    scale = w.pixel_scale_matrix[[lng, lat]] * 3600.0      # degrees -> arcsec
    ref = (w.wcs.crval[[lng, lat]] + 180.0) % 360.0 - 180.0
    shift = ref * 3600.0 - scale @ (w.wcs.crpix - 1.0)
    return np.column_stack([scale, shift])


def _beam(h):
    if h.get("BMAJ", 0) > 0 and h.get("BMIN", 0) > 0:
        return (h["BMAJ"] * 3600.0, h["BMIN"] * 3600.0, float(h.get("BPA", 0.0)))
    return None


def _pixels(hdu, path):
    if hdu.data is None or hdu.data.ndim != 2:
        raise ValueError(f"{path}: not a two-dimensional map")
    return np.asarray(hdu.data, dtype=np.float32)


def read_data(path):
    """The map's pixels, K; ValueError when the file holds no 2-D map."""
    from astropy.io import fits
    with fits.open(path) as hdus:
        return _pixels(hdus[0], path)


def telescope_name(h):
    """The instrument and the telescope the map names (INSTRUME, TELESCOP), each
    once: 'LUM34 radioheliograph'; 'LUM34' when it names neither."""
    names = []
    for key in ("INSTRUME", "TELESCOP"):
        name = str(h.get(key, "") or "").strip()
        if name and name.lower() not in (n.lower() for n in names):
            names.append(name)
    return " ".join(names) or "LUM34"


def read_picture(path):
    """The MapPicture of a map file; ValueError when it is no 2-D helioprojective map."""
    from astropy.io import fits
    with fits.open(path) as hdus:
        h, data = hdus[0].header, _pixels(hdus[0], path)
    freq = h.get("FREQ") or h.get("OBSFREQ") or 34e9
    return MapPicture(data=data, shape=data.shape, affine=pixel_to_arcsec(h),
                      time=str(h.get("DATE-OBS", "")),
                      rsun=float(h.get("RSUN_OBS", 960.0)), b0=float(h.get("HGLT_OBS", 0.0)),
                      l0=float(h.get("HGLN_OBS", 0.0)), quality=int(h.get("QUALITY", 0) or 0),
                      quality_text=str(h.get("QUALTEXT", "") or "").strip(),
                      telescope=telescope_name(h),
                      ghz=float(freq) / 1e9, tdisk=float(h.get("TDISK", 1e4) or 1e4),
                      beam=_beam(h))


def footprint(pic):
    """(x0, x1, y0, y1) arcsec: the box solar north up around the map's pixels."""
    rows, cols = pic.shape
    corners = np.array([[-0.5, cols - 0.5, cols - 0.5, -0.5], [-0.5, -0.5, rows - 0.5, rows - 0.5],
                        [1.0, 1.0, 1.0, 1.0]])
    x, y = pic.affine @ corners
    return (float(x.min()), float(x.max()), float(y.min()), float(y.max()))


def union(boxes):
    boxes = np.array(list(boxes))
    return (boxes[:, 0].min(), boxes[:, 1].max(), boxes[:, 2].min(), boxes[:, 3].max())


def _grid_lines(step, l0):
    """(Stonyhurst longitude, latitude) in radians of the grid's lines, one
    degree apart along each, NaN between lines."""
    pieces = []
    along = np.arange(-180.0, 180.1, 1.0)
    for lat in np.arange(-90.0 + step, 90.0, step):
        pieces.append(np.column_stack([along, np.full(along.size, lat)]))
    meridian = np.arange(-90.0, 90.1, 1.0)
    for lon in np.arange(-180.0, 180.0, step):
        pieces.append(np.column_stack([np.full(meridian.size, lon), meridian]))
    gap = np.full((1, 2), np.nan)
    lines = np.vstack([row for p in pieces for row in (p, gap)])
    return np.radians(lines[:, 0] - l0), np.radians(lines[:, 1])


def heliographic_grid(rsun, b0, l0=0.0, step=GRID_STEP):
    """Lines of heliographic latitude and Stonyhurst longitude every `step`
    degrees, as helioprojective (Tx, Ty) arcsec for an observer at latitude b0,
    longitude l0 (degrees) who sees the Sun's radius under rsun arcsec; NaN
    between lines and where a line runs on the far side. Heliocentric
    Cartesian coordinates, then the exact angles seen from the observer's
    distance (Thompson 2006, A&A 449, 791, eqs. 11 and 16)."""
    lon, lat = _grid_lines(step, l0)
    s = np.sin(np.radians(rsun / 3600.0))         # solar radius over the observer's distance
    b = np.radians(b0)
    x = np.cos(lat) * np.sin(lon)
    y = np.sin(lat) * np.cos(b) - np.cos(lat) * np.cos(lon) * np.sin(b)
    z = np.sin(lat) * np.sin(b) + np.cos(lat) * np.cos(lon) * np.cos(b)
    depth = 1.0 / s - z
    with np.errstate(invalid="ignore"):
        seen = z >= s                              # the hemisphere facing the observer
        tx = np.degrees(np.arctan2(x, depth)) * 3600.0
        ty = np.degrees(np.arcsin(y / np.sqrt(x * x + y * y + depth * depth))) * 3600.0
    return np.where(seen, tx, np.nan), np.where(seen, ty, np.nan)


def limb(rsun, points=721):
    """The optical limb, (Tx, Ty) arcsec."""
    a = np.linspace(0.0, 2.0 * np.pi, points)
    return rsun * np.cos(a), rsun * np.sin(a)


class DiskNorm(Normalize):
    """Brightness temperature to colour: linear from vmin to `knee` over the
    first `share` of the colours (the quiet disk and what differs from it by
    some per cent), logarithmic from there to vmax (sources a thousand times
    brighter). Continuous at the knee."""

    def __init__(self, knee, vmax, vmin=0.0, share=0.5):
        super().__init__(vmin=vmin, vmax=vmax, clip=False)
        self.knee, self.share = float(knee), float(share)

    def __call__(self, value, clip=None):
        """The colour fraction of every value, as a masked array (single
        precision: a movie frame calls it on every screen pixel)."""
        mask = np.ma.getmask(value)
        v = np.asarray(np.ma.getdata(value), dtype=np.float32)
        out = (v - np.float32(self.vmin)) * np.float32(self.share / (self.knee - self.vmin))
        up = v > self.knee
        out[up] = np.log(v[up] / np.float32(self.knee)) * \
            np.float32((1.0 - self.share) / np.log(self.vmax / self.knee)) + np.float32(self.share)
        return np.ma.array(out, mask=mask)

    def inverse(self, value):
        y = np.asarray(value, dtype=float)
        lin = self.vmin + y / self.share * (self.knee - self.vmin)
        up = self.knee * np.exp((y - self.share) / (1.0 - self.share) * np.log(self.vmax / self.knee))
        return np.where(y <= self.share, lin, up)


@dataclass
class ColourScale:
    norm: DiskNorm
    cmap: object
    ticks: list
    labels: list


def colour_scale(tdisk, brightest):
    """The scale of a set of maps: linear up to twice the quiet disk's
    temperature, logarithmic up to the brightest pixel (at least ten times the
    knee); colours below the scale, negative sidelobes included, as its darkest."""
    import matplotlib
    knee = 2.0 * tdisk
    vmax = max(float(brightest), 10.0 * knee)
    cmap = matplotlib.colormaps["inferno"].copy()
    cmap.set_under(cmap(0.0))
    cmap.set_bad(cmap(0.0))
    ticks = [0.0, 0.5 * tdisk, tdisk, 1.5 * tdisk, knee]
    ticks += [10.0 ** k for k in range(int(np.ceil(np.log10(knee * 1.5))), 12) if 10.0 ** k <= vmax]
    labels = [f"{t:,.0f}" if t <= knee else f"$10^{{{int(round(np.log10(t)))}}}$" for t in ticks]
    if ticks[-1] < vmax / 2:                      # the top of the scale, when no decade is near it
        e = int(np.floor(np.log10(vmax)))
        ticks.append(vmax)
        labels.append(f"${vmax / 10.0 ** e:.1f}\\times10^{{{e}}}$")
    return ColourScale(DiskNorm(knee, vmax), cmap, ticks, labels)


def brightest(pics):
    """The brightest finite pixel of the good maps (of all when none is good)."""
    good = [p for p in pics if p.quality == 0] or list(pics)
    return max(float(np.nanmax(p.data)) if np.isfinite(p.data).any() else 0.0 for p in good)


def utc_text(pic, date=True):
    t = pic.time.replace("T", " ")[:19 if date else None]
    return (t if date else t[11:19]) + " UTC"


def title_text(pic):
    return f"{pic.telescope}  {pic.ghz:g} GHz  {utc_text(pic)}"


def flag_text(pic):
    """The mark of a flagged map: its QUALITY, and the bits in words when it has them."""
    import textwrap
    words = textwrap.fill(pic.quality_text, 36) if pic.quality_text else ""
    return f"flagged: QUALITY {pic.quality}" + (f"\n{words}" if words else "")


class Panel:
    """One map drawn solar north up in `ax`: the image through its affine map
    to arcsec, the heliographic grid, the limb, the beam, and a mark when the
    map is flagged. show() puts another map into the same artists (a movie's
    next frame); with animated=True the canvas leaves them to draw_artists()."""

    def __init__(self, ax, pic, scale, limits, animated=False):
        from matplotlib.patches import Ellipse, Rectangle
        self.ax, self.limits = ax, limits
        ax.set_facecolor(OUTSIDE)
        self.image = ax.imshow(pic.data, origin="lower", cmap=scale.cmap, norm=scale.norm,
                               interpolation="antialiased", animated=animated)
        self.grid, = ax.plot([], [], color="white", alpha=0.35, linewidth=0.5, animated=animated)
        self.limb, = ax.plot([], [], color="white", linewidth=0.9, animated=animated)
        self.beam = Ellipse((0, 0), 0, 0, facecolor="white", edgecolor="black", linewidth=0.5,
                            animated=animated)
        ax.add_patch(self.beam)
        self.flag = ax.text(0.03, 0.97, "", transform=ax.transAxes, ha="left", va="top",
                            color="white", fontsize=9, fontweight="bold", animated=animated,
                            bbox=dict(facecolor="red", edgecolor="none", pad=2))
        self.frame = Rectangle((0, 0), 1, 1, transform=ax.transAxes, fill=False, edgecolor="red",
                               linewidth=4, clip_on=False, zorder=5, animated=animated)
        ax.add_patch(self.frame)
        ax.set_xlim(limits[0], limits[1])
        ax.set_ylim(limits[2], limits[3])
        ax.set_aspect("equal", adjustable="box")
        self._observer = None
        self.show(pic)

    def show(self, pic):
        from matplotlib.transforms import Affine2D
        rows, cols = pic.data.shape
        self.image.set_data(pic.data)
        self.image.set_extent((-0.5, cols - 0.5, -0.5, rows - 0.5))
        self.image.set_transform(Affine2D(np.vstack([pic.affine, [0.0, 0.0, 1.0]])) +
                                 self.ax.transData)
        if self._observer != (pic.rsun, pic.b0, pic.l0):
            self._observer = (pic.rsun, pic.b0, pic.l0)
            self.grid.set_data(*heliographic_grid(pic.rsun, pic.b0, pic.l0))
            self.limb.set_data(*limb(pic.rsun))
        self._show_beam(pic.beam)
        flagged = pic.quality != 0
        self.flag.set_text(flag_text(pic) if flagged else "")
        self.flag.set_visible(flagged)
        self.frame.set_visible(flagged)

    def _show_beam(self, beam):
        """The restoring beam in the lower left corner, at its own size."""
        x0, x1, y0, y1 = self.limits
        self.beam.set_visible(beam is not None)
        if beam is not None:
            pad = 0.05 * min(x1 - x0, y1 - y0) + beam[0] / 2
            self.beam.set_center((x0 + pad, y0 + pad))
            self.beam.width, self.beam.height, self.beam.angle = beam[1], beam[0], beam[2]

    def artists(self):
        return [self.image, self.grid, self.limb, self.beam, self.flag, self.frame]


def arcsec_axes(ax, left=True, bottom=True, fontsize=9):
    """Ticks in arcsec; the axis names only where asked (a grid's outer panels)."""
    from matplotlib.ticker import FuncFormatter
    fmt = FuncFormatter(lambda v, _: f"{v:g}\u2033")
    ax.xaxis.set_major_formatter(fmt)
    ax.yaxis.set_major_formatter(fmt)
    ax.tick_params(labelsize=fontsize - 1)
    if bottom:
        ax.set_xlabel("solar X, towards west [arcsec]", fontsize=fontsize)
    if left:
        ax.set_ylabel("solar Y, towards north [arcsec]", fontsize=fontsize)


def colour_bar(fig, image, scale, **where):
    bar = fig.colorbar(image, **where)
    bar.set_ticks(scale.ticks)
    bar.set_ticklabels(scale.labels)
    bar.set_label("brightness temperature [K]")
    return bar


def _pick(paths, panels):
    idx = np.unique(np.linspace(0, len(paths) - 1, min(panels, len(paths))).round().astype(int))
    return [paths[int(j)] for j in idx]


def overview_figure(pics):
    """The figure of the overview: the maps in a grid of up to three columns,
    one scale, one colour bar, the title with telescope, frequency and times."""
    from matplotlib.figure import Figure
    scale = colour_scale(pics[0].tdisk, brightest(pics))
    limits = union(footprint(p) for p in pics)
    cols = min(3, len(pics))
    rows = (len(pics) + cols - 1) // cols
    fig = Figure(figsize=(4.2 * cols + 1.6, 4.2 * rows + 0.7), layout="constrained")
    axes = fig.subplots(rows, cols, squeeze=False)
    one_day = len({p.time[:10] for p in pics}) == 1
    panels = []
    for k, ax in enumerate(axes.flat):
        if k >= len(pics):
            ax.set_visible(False)
            continue
        panels.append(Panel(ax, pics[k], scale, limits))
        arcsec_axes(ax, left=k % cols == 0, bottom=k + cols >= len(pics))
        ax.set_title(utc_text(pics[k], date=not one_day), fontsize=10,
                     color="red" if pics[k].quality else "black")
    colour_bar(fig, panels[0].image, scale, ax=axes, shrink=0.9, aspect=30)
    span = f"{utc_text(pics[0])} to {utc_text(pics[-1], date=not one_day)}" \
        if len(pics) > 1 else utc_text(pics[0])
    fig.suptitle(f"{pics[0].telescope}  {pics[0].ghz:g} GHz  brightness temperature, {span}")
    return fig, panels


def plot_overview(paths, out, panels=6):
    """The overview picture of up to `panels` maps spread over `paths` (in time
    order), written as PNG to `out`."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    pics = [read_picture(p) for p in _pick(list(paths), panels)]
    fig, _ = overview_figure(pics)
    FigureCanvasAgg(fig)
    fig.savefig(str(out), format="png", dpi=100)


@dataclass
class Survey:
    """What the movie needs of all its maps before its first frame."""
    pictures: list            # MapPicture of every map, without its pixels
    brightest: float          # K, the scale's top
    limits: tuple             # arcsec, the box that holds every map


def survey(paths):
    """One pass over the maps: their pictures without pixels, the scale's top
    (the brightest good map; of all when none is good) and the box that holds
    every map."""
    pics, tops = [], []
    for path in paths:
        pic = read_picture(path)
        tops.append(float(np.nanmax(pic.data)) if np.isfinite(pic.data).any() else 0.0)
        pic.data = None
        pics.append(pic)
    good = [t for t, p in zip(tops, pics) if p.quality == 0] or tops
    return Survey(pics, max(good), union(footprint(p) for p in pics))


def movie_figure(pic, info, size=MOVIE_SIZE):
    """The movie's figure of exactly size[0] x size[1] pixels: one panel with
    fixed limits, the colour bar and a title that changes with every frame."""
    from matplotlib.figure import Figure
    w, h = size
    fig = Figure(figsize=(w / MOVIE_DPI, h / MOVIE_DPI), dpi=MOVIE_DPI)
    side = h - 130                                    # pixels of the square panel
    ax = fig.add_axes([90 / w, 70 / h, side / w, side / h])
    scale = colour_scale(pic.tdisk, info.brightest)
    panel = Panel(ax, pic, scale, info.limits, animated=True)
    arcsec_axes(ax, fontsize=10)
    cax = fig.add_axes([(110 + side) / w, 70 / h, 22 / w, side / h])
    colour_bar(fig, panel.image, scale, cax=cax)
    title = fig.text(0.5, 1 - 30 / h, title_text(pic), ha="center", va="center", fontsize=15,
                     animated=True)
    return fig, panel, title


def ffmpeg_command(out, size, fps, threads=2):
    """ffmpeg reading raw RGBA frames on its standard input, writing H.264 in MP4."""
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
            "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{size[0]}x{size[1]}", "-r", str(fps),
            "-i", "pipe:0", "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
            "-pix_fmt", "yuv420p", "-threads", str(threads), "-movflags", "+faststart",
            "-f", "mp4", str(out)]


class FramePipe:
    """ffmpeg encoding the frames written to it; MapError with its last line
    when it is missing or fails."""

    def __init__(self, out, size, fps):
        from .mapmodel import MapError
        self.error = MapError
        if shutil.which("ffmpeg") is None:
            raise MapError("ffmpeg not found: install Debian's ffmpeg for the movie")
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(ffmpeg_command(out, size, fps), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self.log)

    def write(self, rgba):
        try:
            self.proc.stdin.write(rgba)
        except BrokenPipeError:
            self.close()

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        code = self.proc.wait()
        self.log.seek(0)
        tail = self.log.read().decode(errors="replace").strip().splitlines()[-1:] or ["no message"]
        self.log.close()
        if code != 0:
            raise self.error(f"ffmpeg failed with status {code}: {tail[0]}")

    def abandon(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


class MovieFrames:
    """The frames of a movie of maps, one per map: the static parts (axes,
    ticks, colour bar) drawn once; for each frame only the map, its overlays
    and the title are drawn over them."""

    def __init__(self, paths, size=MOVIE_SIZE):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        self.paths, self.size = list(paths), size
        self.info = survey(self.paths)
        self.info.pictures[0].data = read_data(self.paths[0])
        self.fig, self.panel, self.title = movie_figure(self.info.pictures[0], self.info, size)
        self.info.pictures[0].data = None
        self.canvas = FigureCanvasAgg(self.fig)
        self.canvas.draw()                        # all but the animated artists
        self.background = self.canvas.copy_from_bbox(self.fig.bbox)

    def __len__(self):
        return len(self.paths)

    def frame(self, k):
        """Frame k, RGBA, rows from the top: a view of the canvas, valid until the next frame."""
        pic = self.info.pictures[k]
        pic.data = read_data(self.paths[k])
        self.panel.show(pic)
        pic.data = None
        self.title.set_text(title_text(pic))
        self.canvas.restore_region(self.background)
        for artist in self.panel.artists():
            self.panel.ax.draw_artist(artist)
        self.fig.draw_artist(self.title)
        return self.canvas.buffer_rgba()


def write_movie(paths, out, fps=MOVIE_FPS, size=MOVIE_SIZE):
    """A movie of every map in `paths` (in that order), one frame each, to
    `out` (MP4, H.264, size[0] x size[1] pixels)."""
    pipe = FramePipe(out, size, fps)
    try:
        frames = MovieFrames(paths, size)
        for k in range(len(frames)):
            pipe.write(frames.frame(k))
    except BaseException:
        pipe.abandon()
        raise
    pipe.close()


def write_day_movie(run_dirs, out, fps=MOVIE_FPS):
    """The movie of every map already made in the runs (the parts of a day, in
    any order), in time order, written whole to `out`: made under a temporary
    name beside it, then renamed. Returns the maps it shows."""
    from .mapset import write_from_maps_of_runs
    return write_from_maps_of_runs(run_dirs, out, lambda paths, tmp: write_movie(paths, tmp, fps), ".mp4")
