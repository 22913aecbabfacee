"""Maps of the Sun from a run's products: the disk fitted and taken out of the
samples, the rest imaged with WSClean (one interval per plane; one call per thread,
each over a consecutive share of the planes), the disk added back convolved
with the restoring beam, one helioprojective FITS map in kelvin per stored
plane."""

import functools
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from astropy.io import fits
from astropy.table import Table
from astropy.time import Time

from .mapchecks import check_products, image_beam, imager_message
from .maplanding import MapLanding, child_options, end_with_parent, set_maps
from .disk import ARCSEC, disk_visibility, fit_disk, kelvin_per_unit
from .geometry import OBSERVING_HZ, project, products_geometry, products_spacing, sample_areas
from .measurementset import C_LIGHT, MsPlane, write_ms
from .mapcards import add_quality_columns, instrument_cards, plane_cards
from .planequality import disk_of, judge_run
from .products import MissingTablesError, read_products
from .quality import RUN_FILE, run_prefix
from .samples import out_of_use_antennas, present_cells

MAX_KELVIN = 1e10             # no emission at 34 GHz is brighter: beyond it CLEAN diverged
R_SUN_M = 695700e3            # the Sun's radius (IAU nominal), metres
FWHM_TO_SIGMA = 1 / np.sqrt(8 * np.log(2))


class MapError(RuntimeError):
    """A map could not be made (WSClean missing or failing, products unusable)."""


@dataclass
class MapOptions:
    centre: tuple = (0.0, 0.0)        # arcsec (solar west, solar north) at the map centre
    pixel: float = 2.4                # arcsec
    size: int = 500                   # pixels a side (1200 arcsec: within one period)
    niter: int = 2000                 # CLEAN components per map at most
    threshold: float = 3.0            # CLEAN down to this many times the noise
    temperature: float = 10000.0      # K of the quiet-Sun disk
    radius_factor: float = 1.0        # radio radius over optical radius
    weighting: str = "uniform"        # uniform (each sample by the area it stands for) or natural
    taper: float = 7.5                # arcsec, FWHM of the Gaussian taper (0: none)
    threads: int = 2
    wsclean: str = "wsclean"
    imager: str = "lattice"           # lattice (our own, on the array's lattice) or wsclean


@dataclass
class PlaneFit:
    index: int                        # plane number, 1-based
    time: object                      # astropy Time
    row: object                       # PLANES row
    geometry: object
    fit: object                       # DiskFit
    radius: float                     # arcsec
    kelvin: float                     # K per (unit per steradian)
    residual_vis: np.ndarray          # (55, 57) K sr, disk taken out, centred on the map centre
    present: np.ndarray = None        # (55, 57) 1 where a sample holds data, else 0
    quality: int = 0                  # QUALITY bits (planequality)
    own: object = None                # the plane's own DiskFit when `fit` came from neighbours
    problems: tuple = ()              # what is wrong with its own fit, in words
    components: np.ndarray = None     # the lattice CLEAN's components with `fit`'s disk (k, 3)
    unit_disk: np.ndarray = None      # (55, 57) the unit disk's samples
    clean_converged: bool = True      # the lattice CLEAN reached its threshold


def celestial_offset(tx, ty, p_deg):
    """Helioprojective (west, north of the Sun) to (west, north) on the sky, same units."""
    p = np.radians(p_deg)
    return tx * np.cos(p) - ty * np.sin(p), tx * np.sin(p) + ty * np.cos(p)


def _shift_phasor(uvw, west, north):
    """exp(+2 pi i (u l + v m)) that brings the point (west, north) arcsec to the phase centre."""
    l, m = -west * ARCSEC, north * ARCSEC
    return np.exp(2j * np.pi * (uvw[..., 0] * l + uvw[..., 1] * m))


def fit_plane(products, k, geometry, opts, spacing):
    """The disk fit of plane k (1-based) and its centred, kelvin-scaled residual samples."""
    row = products.planes[k - 1]
    return _fit_one((k, products.times[k - 1], {c: row[c] for c in row.colnames},
                     products.vis[k - 1], geometry, opts, spacing, present_cells(products, k)))


def solve_plane(row, vis, geometry, opts, spacing, present):
    """The disk and the compact sources of a plane solved together (JointFit),
    with the plane's radius, unit disk and imaging weights (0 where no sample)."""
    from .jointfit import JointSolver
    radius = float(row["SOLR"]) * opts.radius_factor
    unit_disk = disk_visibility(geometry.uvw, radius * ARCSEC)
    weights = imaging_weights(geometry, opts) * present
    joint = JointSolver().solve(vis, unit_disk, weights, present, geometry, radius, spacing, opts)
    return joint, radius, unit_disk, weights


def _fit_one(job):
    """fit_plane of one plane given as (k, time, PLANES row as a dict, samples,
    geometry, options, spacing, present cells): a pure function, run in a pool.
    The disk is solved together with the compact sources (jointfit)."""
    k, time, row, vis, geometry, opts, spacing, present = job
    joint, radius, unit_disk, _ = solve_plane(row, vis, geometry, opts, spacing, present)
    f = _with_disk(k, time, row, vis, geometry, opts, joint.fit, radius, unit_disk, present)
    f.components, f.clean_converged = joint.clean.model, bool(joint.clean.converged)
    return f


def _with_disk(k, time, row, vis, geometry, opts, fit, radius, unit_disk, present):
    """The PlaneFit of a plane's samples with the disk `fit` taken out: scaled
    to kelvin, centred on the map centre, zero where no sample holds data."""
    kelvin = kelvin_per_unit(fit.flux, radius, opts.temperature)
    centred = vis * fit.gradient_phasor() * kelvin
    disk = fit.flux * kelvin * unit_disk
    west, north = celestial_offset(*opts.centre, float(row["SOLP"]))
    resid = (centred - disk) * _shift_phasor(geometry.uvw, west, north) * present
    return PlaneFit(k, time, row, geometry, fit, radius, kelvin, resid, present,
                    unit_disk=unit_disk)


CHUNK = 4                             # jobs handed to a process at a time, at most


def pool_map(func, jobs, threads):
    """[func(job) for job in jobs], in that order, over `threads` processes."""
    jobs = list(jobs)
    if threads <= 1 or len(jobs) < 2:
        return [func(j) for j in jobs]
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    pool = ProcessPoolExecutor(threads, mp_context=multiprocessing.get_context("fork"),
                               initializer=end_with_parent)
    try:
        # small chunks: at the end a process waits for the other's last chunk
        # (a quarter of the jobs per process left one idle for up to an eighth
        # of the run)
        chunk = max(1, min(CHUNK, len(jobs) // (4 * threads)))
        done = list(pool.map(func, jobs, chunksize=chunk))
    except BaseException:
        # a stop has killed the workers: waiting for the pool would wait for
        # ever on a queue nobody reads (its feeder blocked in a full pipe)
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    return done


def fit_run(products, opts, out_of_use=()):
    """PlaneFit of every stored plane, in plane order (opts.threads processes);
    out_of_use: antennas whose samples hold no data (besides those the
    products show)."""
    spacing = products_spacing(products)
    geos = products_geometry(products)
    names = products.planes.colnames
    jobs = ((int(products.planes["PLANE"][k]), products.times[k],
             {c: products.planes[k][c] for c in names}, products.vis[k], g, opts, spacing,
             present_cells(products, k + 1, out_of_use))
            for k, g in enumerate(geos) if g is not None)
    return pool_map(_fit_one, jobs, opts.threads)


def settle_run(fits_, products, opts):
    """The PlaneFits of a run (in time order) judged: each gets its QUALITY,
    and a plane whose own disk fit is poor gets the disk of the nearest good
    planes (see planequality.judge_run) with its samples made again from it."""
    spacing = products_spacing(products)
    out = []
    aligned = bool(products.planes.meta.get("GRADALGN", False))
    for f, verdict in zip(fits_, judge_run(fits_, aligned)):
        if verdict.disk is not None:
            vis = products.vis[f.index - 1]
            unit_disk = disk_visibility(f.geometry.uvw, f.radius * ARCSEC)
            disk = disk_of(vis, f.geometry, spacing, *verdict.disk, unit_disk, f.present)
            own = f.fit
            f = _with_disk(f.index, f.time, f.row, vis, f.geometry, opts, disk, f.radius,
                           unit_disk, f.present)
            f.own = own
        f.quality, f.problems = verdict.quality, tuple(verdict.problems)
        out.append(f)
    return out


def fit_table(fits_, spacing):
    """The per-plane table: time, disk centre offset, kelvin scale, fit residual."""
    t = Table()
    t["PLANE"] = np.array([f.index for f in fits_], dtype=np.int32)
    t["MID_UTC"] = [f.time.isot for f in fits_]
    t["WEST"] = [f.fit.west for f in fits_]
    t["NORTH"] = [f.fit.north for f in fits_]
    t["WEST"].unit = t["NORTH"].unit = "arcsec"
    t["RADIUS"] = [f.radius for f in fits_]
    t["RADIUS"].unit = "arcsec"
    t["FLUX"] = [f.fit.flux for f in fits_]
    t["KELVIN"] = [f.kelvin for f in fits_]
    t["KELVIN"].unit = "K sr"
    t["RESIDUAL"] = [f.fit.residual for f in fits_]
    add_quality_columns(t, fits_, spacing)
    t.meta["comments"] = [
        "Disk fit per stored plane. WEST, NORTH: where the disk centre appeared before",
        "correction, arcsec on the sky (celestial west and north) from the phase centre;",
        "FLUX: disk flux in product units; KELVIN: brightness temperature per product unit",
        "per steradian (the disk at the given temperature); RESIDUAL: robust rms of the fit",
        "residuals over the disk flux. These are the disk the map was made with: the",
        "nearest good planes' where QUALITY has bit 2. QUALITY: 0 good, else the sum of",
        "1 disk fit poor, 2 disk from neighbouring planes, 4 gradient jump inside the",
        "window, 8 CLEAN not converged, 16 too few antennas, 32 arm and line not tied;",
        "OWN_FLUX, OWN_RESID: the plane's own fit; NSAMPLES: samples holding data (of",
        "1567); DISK1: the unit disk's visibility at one basic spacing (0 at its first",
        "null); PROBLEM: what is wrong with the plane (its own fit, the gradient's turn)."]
    return t


@functools.lru_cache(maxsize=2)
def _pixel_radii(n, s, cw, cn):
    """(west, north, radius) arcsec from the disk centre of the pixels of a map
    of n x n pixels of s arcsec centred (cw, cn) from it (the same for every
    plane of a run mapped at the disk centre: made once per process)."""
    x = (np.arange(n) - n // 2) * s
    xw, yn = np.meshgrid(x + cw, x + cn)
    r = np.maximum(np.hypot(xw, yn), 1e-9)
    for a in (xw, yn, r):
        a.flags.writeable = False
    return xw, yn, r


def _disk_image(opts, p_deg, radius, beam):
    """The disk at opts.temperature, convolved with the restoring beam (bmaj, bmin
    arcsec, bpa degrees from celestial north through east), on the map's pixels.
    The disk is a hundred beams wide: across its edge the convolution is that of
    a straight edge with the beam's width in the radial direction."""
    from scipy.special import erfc
    xw, yn, r = _pixel_radii(opts.size, opts.pixel, *celestial_offset(*opts.centre, p_deg))
    out = np.where(r < radius, opts.temperature, 0.0)
    edge = np.abs(r - radius) < 8 * max(beam[0], beam[1]) * FWHM_TO_SIGMA   # erfc is 0 or 2 beyond
    xw, yn, r = xw[edge], yn[edge], r[edge]
    pa = np.radians(beam[2])
    along = (-xw * np.sin(pa) + yn * np.cos(pa)) / r     # radial direction on the major axis
    sigma2 = ((beam[0] * along) ** 2 + beam[1] ** 2 * (1 - along ** 2)) * FWHM_TO_SIGMA ** 2
    out[edge] = opts.temperature * 0.5 * erfc((r - radius) / np.sqrt(2 * sigma2))
    return out


def _mask(path, opts, fits_):
    """The CLEAN mask on WSClean's image (twice the map's size, see wsclean_command):
    the disk (largest radius of the run) within the map's field."""
    n, s = 2 * opts.size, opts.pixel
    p = float(fits_[0].row["SOLP"])
    cw, cn = celestial_offset(*opts.centre, p)
    x = (np.arange(n) - n // 2) * s
    xw, yn = np.meshgrid(x + cw, x + cn)
    radius = max(f.radius for f in fits_) + 3 * s
    inside = np.abs(np.arange(n) - n // 2) < opts.size // 2
    mask = (np.hypot(xw, yn) <= radius) & inside[None, :] & inside[:, None]
    fits.PrimaryHDU(mask.astype(np.float32)[None, None]).writeto(path)


def imaging_weights(geometry, opts):
    """(55, 57) weights of a plane's samples. Uniform: each sample weighs the
    area of the (u, v) plane it stands for (the grid is 1 spacing apart in its
    middle and 16 at its edge; equal weights, natural, make a beam of the dense
    middle with a broad pedestal). Then a Gaussian taper whose image is
    opts.taper arcsec wide (full width at half maximum)."""
    w = sample_areas() if opts.weighting == "uniform" else np.ones(geometry.uvw.shape[:2])
    if opts.taper > 0:
        sigma = opts.taper * ARCSEC / np.sqrt(8 * np.log(2))
        r2 = geometry.uvw[..., 0] ** 2 + geometry.uvw[..., 1] ** 2
        w = w * np.exp(-2 * np.pi ** 2 * sigma ** 2 * r2)
    return w / w.max()


def _ms_planes(fits_, products, opts):
    planes = []
    for f in fits_:
        start, end = (str(f.row[c]) for c in ("START_UTC", "END_UTC"))
        interval = (Time(end, scale="utc") - Time(start, scale="utc")).sec
        planes.append(MsPlane(f.time.mjd * 86400.0, max(interval, 1e-3), f.geometry,
                              {"DATA": f.residual_vis}, imaging_weights(f.geometry, opts) * f.present))
    return planes


def interval_ranges(n, parts):
    """[first, end) plane ranges of `parts` WSClean calls over n planes, in order."""
    edges = np.linspace(0, n, min(parts, n) + 1).round().astype(int)
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]


# WSClean's Fourier grid over its image. The beam's grating lobes lie one
# field from its centre, at the image's edges, where an unpadded grid corrects
# the gridding kernel badly: the beam CLEAN subtracts then differs from a
# source's response, and CLEAN run deep (natural weights, a low --threshold)
# diverged to maps of 1e11 to 1e26 K. 1.3 still diverged; 1.5 does not.
PADDING = 1.5


def wsclean_command(opts, ms, name, mask, first, end):
    """WSClean over planes first..end-1 of the Measurement Set, one interval
    each, Hogbom CLEAN on the image alone (no major cycle: nothing goes back to
    the samples). Its images are twice the map's size and CLEAN works inside
    the map's field only: the array's beam has ridges along the arms that reach
    across the whole field, so the beam that CLEAN subtracts must reach twice
    as far as the field it cleans."""
    n = 2 * opts.size
    return [opts.wsclean, "-quiet", "-size", str(n), str(n),
            "-scale", f"{opts.pixel}asec", "-niter", str(opts.niter),
            "-auto-threshold", str(opts.threshold), "-fits-mask", mask,
            "-mgain", "0.8", "-auto-mask", str(opts.threshold + 2),
            "-no-dirty", "-reorder", "-nwlayers", "1", "-padding", str(PADDING),
            "-no-update-model-required", "-weight", "natural",
            "-interval", str(first), str(end), "-intervals-out", str(end - first),
            "-j", "1", "-tempdir", name + ".tmp", "-name", name, ms]


# WSClean allocates and frees images of a few megabytes for every plane; glibc
# would hand each back to the kernel and fault it in afresh, which cost as much
# system time as the imaging itself. Kept in the heap, they are reused.
WSCLEAN_MALLOC = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824"


def wsclean_environment():
    """The environment of the WSClean calls: ours, with the heap kept (a
    GLIBC_TUNABLES of the user's own comes after ours, so it wins)."""
    env = dict(os.environ)
    own = env.get("GLIBC_TUNABLES")
    env["GLIBC_TUNABLES"] = WSCLEAN_MALLOC + (":" + own if own else "")
    return env


def run_wsclean(cmds, logs):
    """Runs the WSClean calls side by side (each on its own planes and
    temporary folder); MapError with one line when one is missing or fails."""
    if shutil.which(cmds[0][0]) is None:
        raise MapError(f"WSClean ({cmds[0][0]}) not found")
    procs = []
    for cmd, log in zip(cmds, logs):
        Path(cmd[cmd.index("-tempdir") + 1]).mkdir(exist_ok=True)
        with open(log, "w") as out:
            procs.append(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, env=wsclean_environment(),
                                          **child_options()))
    codes = [p.wait() for p in procs]
    for cmd, log, code in zip(cmds, logs, codes):
        if code != 0:
            said = imager_message(Path(log).read_text(errors="replace"))
            raise MapError(f"WSClean ({cmd[0]}) failed with status {code}: {said}")


def image_paths(name, ranges):
    """WSClean's image of every plane, in plane order, for the calls over `ranges`."""
    out = []
    for j, (a, b) in enumerate(ranges):
        out += [f"{name}{j}-t{k:04d}-image.fits" if b - a > 1 else f"{name}{j}-image.fits"
                for k in range(b - a)]
    return out


def field_size(geometry, spacing):
    """Lengths (arcsec) of the two periods of the map: the sky repeats itself
    across the reciprocal lattice of one basic spacing east and north."""
    a = np.array([project(spacing, 0.0, geometry.ha_deg, geometry.dec_deg, geometry.lat_deg)[:2],
                  project(0.0, spacing, geometry.ha_deg, geometry.dec_deg, geometry.lat_deg)[:2]])
    recip = np.linalg.inv(a)                  # columns: offsets (l, m) of one period
    return tuple(float(np.hypot(*recip[:, j]) / ARCSEC) for j in range(2))


def map_header(f, opts, beam, provenance, spacing):
    """The FITS header of plane f's map: helioprojective WCS, observer, beam."""
    p = float(f.row["SOLP"])
    rsun = float(f.row["SOLR"])
    h = fits.Header()
    h["BUNIT"] = ("K", "brightness temperature")
    for ax, (ctype, val) in enumerate((("HPLN-TAN", opts.centre[0]), ("HPLT-TAN", opts.centre[1])), 1):
        h[f"CTYPE{ax}"], h[f"CUNIT{ax}"] = ctype, "arcsec"
        h[f"CRPIX{ax}"] = opts.size // 2 + 1
        h[f"CRVAL{ax}"] = float(val)
        h[f"CDELT{ax}"] = opts.pixel
    cp, sp = np.cos(np.radians(p)), np.sin(np.radians(p))
    h["PC1_1"], h["PC1_2"], h["PC2_1"], h["PC2_2"] = cp, sp, -sp, cp
    h["OBJECT"] = "Sun"
    h["DATE-OBS"] = (f.time.isot, "mid time of the plane, UTC")
    h["TIMESYS"] = "UTC"
    h["DSUN_OBS"] = (R_SUN_M / np.tan(rsun * ARCSEC), "[m] observer to Sun centre")
    h["HGLN_OBS"] = (0.0, "[deg] Stonyhurst longitude of the observer")
    h["HGLT_OBS"] = (float(f.row["SOLB0"]), "[deg] Stonyhurst latitude of the observer (B0)")
    h["RSUN_OBS"] = (rsun, "[arcsec] optical solar semi-diameter")
    h["RSUN_REF"] = (R_SUN_M, "[m]")
    h["SOLAR_P"] = (p, "[deg] P angle, solar north from celestial N")
    h["WAVELNTH"] = (C_LIGHT / OBSERVING_HZ * 1e3, "observing wavelength")
    h["WAVEUNIT"] = "mm"
    h["FREQ"] = (OBSERVING_HZ, "[Hz]")
    h["BMAJ"], h["BMIN"] = beam[0] / 3600, beam[1] / 3600
    h["BPA"] = ((beam[2] - p + 90) % 180 - 90, "[deg] from solar north through solar east")
    h["TDISK"] = (opts.temperature, "[K] quiet-Sun disk temperature of the scale")
    h["RDISK"] = (f.radius, "[arcsec] radio disk radius of the fit")
    fx, fy = field_size(f.geometry, spacing)
    h["FIELD1"] = (fx, "[arcsec] period of the map, first lattice axis")
    h["FIELD2"] = (fy, "[arcsec] period along the other lattice axis")
    h["COMMENT"] = ("Samples lie on a lattice of one basic spacing: the sky repeats every "
                    "FIELD1, FIELD2 arcsec; emission beyond that field folds in.")
    for key, value in provenance.items():
        h[key] = value
    for key, value in plane_cards(f).items():
        h[key] = value
    return h


def assemble_map(f, image_path, opts, provenance, spacing):
    """Plane f's map in kelvin (CLEAN image and residuals of WSClean plus the disk)."""
    with fits.open(image_path) as hdus:
        centre = celestial_offset(*opts.centre, float(f.row["SOLP"]))
        data = unwarp(hdus[0].data[0, 0].astype(np.float64), f.geometry, opts, centre)
        beam = image_beam(hdus[0].header, image_path, f"plane {f.index} ({f.time.isot})")
    omega = np.pi * beam[0] * beam[1] * ARCSEC ** 2 / (4 * np.log(2))
    image = data / omega + _disk_image(opts, float(f.row["SOLP"]), f.radius, beam)
    if not (np.isfinite(image).all() and np.abs(image).max() < MAX_KELVIN):
        raise MapError(f"plane {f.index} ({f.time.isot}): WSClean's image is not finite or "
                       f"beyond {MAX_KELVIN:.0e} K (CLEAN diverged); no maps written. "
                       "Try a higher --threshold or a lower --niter")
    return fits.PrimaryHDU(image.astype(np.float32), map_header(f, opts, beam, provenance, spacing))


def unwarp(image, geometry, opts, centre):
    """The map's pixels from WSClean's image (twice the size, made with one
    w-layer). The array is flat: in a snapshot w = a u + b v, so leaving w out
    moves a source at (l, m) to (l + a (n - 1), m + b (n - 1)); each pixel of
    the map is read there (cubic interpolation). (l, m) count from the disk
    centre, the samples' phase centre before the move to the map's centre;
    centre is the map's centre (west, north) on the sky in arcsec."""
    from scipy.ndimage import map_coordinates
    uvw = geometry.uvw.reshape(-1, 3)
    (a, b), *_ = np.linalg.lstsq(uvw[:, :2], uvw[:, 2], rcond=None)
    n, s, big = opts.size, opts.pixel, image.shape[0]
    off = (np.arange(n) - n // 2) * s * ARCSEC
    west, north = np.meshgrid(off, off)
    l, m = -west, north
    lc, mc = -centre[0] * ARCSEC, centre[1] * ARCSEC
    nm1 = np.sqrt(1 - (l + lc) ** 2 - (m + mc) ** 2) - 1
    x = big // 2 - (l + a * nm1) / (s * ARCSEC)
    y = big // 2 + (m + b * nm1) / (s * ARCSEC)
    if not all(np.isfinite(c).all() and c.min() >= 0 and c.max() <= big - 1 for c in (x, y)):
        raise MapError(f"--centre={centre_text(opts.centre)} lies too far from the disk centre: "
                       "the w term moves the map out of the image; choose a centre nearer the Sun")
    (y0, y1), (x0, x1) = (_reach(y, big), _reach(x, big))
    return map_coordinates(image[y0:y1, x0:x1], [y - y0, x - x0], order=3, mode="nearest")


def centre_text(centre):
    """--centre as given on the command line: TX,TY in arcsec."""
    return ",".join(f"{c:g}" for c in centre)


def _reach(coords, size):
    """[first, end) of the pixels the cubic spline at `coords` needs (the
    spline's prefilter then works on those alone, not the whole image)."""
    margin = 12     # the prefilter's reach is about 10 pixels for cubic splines
    return (max(int(np.floor(coords.min())) - margin, 0),
            min(int(np.ceil(coords.max())) + margin + 1, size))


def _write_map(job):
    """assemble_map of one plane written to its path; its file name."""
    f, image, opts, provenance, spacing, path = job
    assemble_map(f, image, opts, provenance, spacing).writeto(path)
    return path.name


def map_name(time):
    """File name of a plane's map: its UTC mid time, map_yyyymmddThhmmss.mmm.fits."""
    return "map_" + time.isot.replace("-", "").replace(":", "") + ".fits"


def _provenance(products, prefix):
    meta = products.planes.meta
    return {**instrument_cards(products),
            "CREATOR": ("lummaps", "software that made the map"),
            "VERSION": (str(meta.get("VERSION", "")), "lumcon34 version of the products"),
            "PRODUCT": (Path(prefix).name + "c.fits " + Path(prefix).name + "s.fits",
                        "products the map was made from"),
            "RUNFILE": ("lumcon34.inp", "run file of the products")}


def _write_maps(fits_, tmp, opts, products, prefix):
    """WSClean over all planes, then one map per plane into `tmp`; their names."""
    spacing = products_spacing(products)
    ms, mask, name = str(tmp / "run.ms"), str(tmp / "mask.fits"), str(tmp / "img")
    ra_dec = (0.0, np.radians(float(fits_[0].row["DEC"])))
    write_ms(ms, _ms_planes(fits_, products, opts), ra_dec, spacing * C_LIGHT / OBSERVING_HZ)
    _mask(mask, opts, fits_)
    ranges = interval_ranges(len(fits_), opts.threads)
    run_wsclean([wsclean_command(opts, ms, f"{name}{j}", mask, a, b)
                 for j, (a, b) in enumerate(ranges)],
                [tmp / f"wsclean{j}.log" for j in range(len(ranges))])
    prov = _provenance(products, prefix)
    jobs = [(f, image, opts, prov, spacing, tmp / map_name(f.time))
            for f, image in zip(fits_, image_paths(name, ranges))]
    names = pool_map(_write_map, jobs, opts.threads)
    fit_table(fits_, spacing).write(tmp / "diskfit.ecsv", format="ascii.ecsv")
    return names


def _write_lattice_maps(fits_, tmp, opts, products, prefix):
    """One map per plane imaged on the lattice into `tmp` (opts.threads
    processes); a plane whose CLEAN did not converge gets its QUALITY bit.
    Their names, in time order."""
    from .latticemaps import lattice_job
    from .planequality import CLEAN_NOT_CONVERGED
    spacing = float(products.planes.meta.get("SPACWAVE", 170.0))
    prov = _provenance(products, prefix)
    jobs = [(f, products.vis[f.index - 1], opts, spacing, prov, tmp / map_name(f.time))
            for f in fits_]
    for f, converged in zip(fits_, pool_map(lattice_job, jobs, opts.threads)):
        f.clean_converged = converged
        if not converged:
            f.quality |= CLEAN_NOT_CONVERGED
    fit_table(fits_, spacing).write(tmp / "diskfit.ecsv", format="ascii.ecsv")
    return [map_name(f.time) for f in fits_]


def products_prefix(run_dir):
    """The product prefix of the run in run_dir, once its folder, run file and
    cosine product are there; else a MapError that says what to give instead."""
    if not run_dir.is_dir():
        raise MapError("no such run folder")
    if not (run_dir / RUN_FILE).is_file():
        raise MapError(f"no run file {RUN_FILE} in it: give the folder where lumcon34 ran")
    prefix = run_prefix(run_dir)
    if not Path(prefix + "c.fits").is_file():
        raise MapError(f"{prefix}c.fits not found: run lumcon34 --describe in {run_dir} first")
    return prefix


def read_described_products(prefix, run_dir):
    """The products of the run; a MapError that says how to add the tables
    when the run was made without --describe."""
    try:
        return read_products(prefix)
    except MissingTablesError:
        raise MapError(f"{prefix}c.fits has no tables PLANES and UVPOS (the run was made without "
                       f"--describe): run lumcon34 --describe --overwrite in {run_dir}, then "
                       "lummaps again") from None


def make_maps(run_dir, opts, overview=True, movie=False):
    """The maps of a run into RUN_DIR/maps/, landed as one set (maplanding):
    one run at a time, files made in a working folder, shown together; nothing
    is changed on failure. Returns the paths of the maps in time order."""
    run_dir = Path(run_dir)
    prefix = products_prefix(run_dir)
    if opts.imager == "wsclean" and shutil.which(opts.wsclean) is None:
        raise MapError(f"WSClean ({opts.wsclean}) not found: install Debian's wsclean, "
                       "or give --wsclean PATH")
    with MapLanding(run_dir) as landing:
        products = read_described_products(prefix, run_dir)
        if not products.stored.any():
            raise MapError(f"{prefix}c.fits: no stored plane")
        check_products(products, prefix)
        extras = ["diskfit.ecsv"] + (["overview.png"] if overview else []) + \
            (["movie.mp4"] if movie else [])
        landing.refuse_names_not_ours([map_name(t) for t in products.times[products.stored]]
                                      + extras)
        fits_ = sorted(fit_run(products, opts, out_of_use_antennas(run_dir)),
                       key=lambda f: f.time.mjd)
        fits_ = settle_run(fits_, products, opts)
        tmp = landing.work
        if opts.imager == "wsclean":
            names = _write_maps(fits_, tmp, opts, products, prefix)
        else:
            names = _write_lattice_maps(fits_, tmp, opts, products, prefix)
        if overview:
            from .mapplots import plot_overview
            plot_overview([tmp / n for n in names], tmp / "overview.png")
        if movie:
            from .mapplots import write_movie
            write_movie([tmp / n for n in names], tmp / "movie.mp4")
        out = landing.land(names + extras, {"products": Path(prefix).name})
    return [out / n for n in names]


def maps_of_runs(run_dirs):
    """The maps already in the runs' maps/ folders, in time order (a map's name
    is its UTC mid time); each file once however often its folder is given."""
    found = {}
    for d in run_dirs:
        if not Path(d).is_dir():
            raise MapError(f"{d}: no such run folder")
        maps = set_maps(d)
        if maps is None and list(Path(d, "maps").glob("map_*.fits")):
            raise MapError(f"{Path(d, 'maps')} holds maps but no manifest of lummaps (made by an "
                           "earlier lummaps or by hand): only a whole set of lummaps's is "
                           f"drawn; make them again with lummaps {d}")
        for path in maps or []:
            found.setdefault(path.resolve(), path)
    return sorted(found.values(), key=lambda path: path.name)


def write_overview(run_dirs, out, panels=6):
    """The overview of the maps already made in the runs (up to `panels` spread
    over all of them in time order) written whole to `out`: drawn under a
    temporary name beside it, then renamed. Returns the maps it chose from."""
    from .mapplots import plot_overview
    return write_from_maps_of_runs(run_dirs, out, lambda paths, tmp: plot_overview(paths, tmp, panels))


def write_from_maps_of_runs(run_dirs, out, draw, suffix=".png"):
    """draw(paths, tmp) of the maps already made in the runs, in time order, under
    a temporary name beside `out` (of this process: the file gets the usual
    permissions, not mkstemp's; it ends as `out` does, else in `suffix`, which
    tells the encoder the format), then renamed to `out`. Returns the maps."""
    paths = maps_of_runs(run_dirs)
    if not paths:
        where = f"{Path(run_dirs[0], 'maps')}" if len(run_dirs) == 1 else \
            f"the maps/ folders of the {len(run_dirs)} run folders given"
        raise MapError(f"no maps (map_*.fits) in {where}: make them first with lummaps RUN_DIR")
    out = Path(out)
    tmp = out.parent / f".{out.name}.{os.getpid()}{out.suffix or suffix}"
    try:
        draw(paths, tmp)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return paths
