"""Imaging with WSClean (--imager wsclean, the cross-check): the residual
samples written to a Measurement Set, one interval per plane, one call per
thread each over a consecutive share of the planes, and each plane's image
read back through the w term's shift into a map."""

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
from astropy.io import fits
from astropy.time import Time

from .disk import ARCSEC
from .diskfits import fit_table
from .geometry import OBSERVING_HZ, products_spacing
from .mapchecks import image_beam, imager_message
from .mapfiles import disk_image, provenance_cards, map_header
from .maplanding import child_options
from .mapmodel import MAX_KELVIN, MapError, celestial_offset, centre_text, map_name, pool_map
from .measurementset import C_LIGHT, MsPlane, write_ms
from .samples import imaging_weights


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


def assemble_map(f, image_path, opts, provenance, spacing):
    """Plane f's map in kelvin (CLEAN image and residuals of WSClean plus the disk)."""
    with fits.open(image_path) as hdus:
        centre = celestial_offset(*opts.centre, float(f.row["SOLP"]))
        data = unwarp(hdus[0].data[0, 0].astype(np.float64), f.geometry, opts, centre)
        beam = image_beam(hdus[0].header, image_path, f"plane {f.index} ({f.time.isot})")
    omega = np.pi * beam[0] * beam[1] * ARCSEC ** 2 / (4 * np.log(2))
    image = data / omega + disk_image(opts, float(f.row["SOLP"]), f.radius, beam)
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


def write_wsclean_maps(fits_, tmp, opts, products, prefix):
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
    prov = provenance_cards(products, prefix)
    jobs = [(f, image, opts, prov, spacing, tmp / map_name(f.time))
            for f, image in zip(fits_, image_paths(name, ranges))]
    names = pool_map(_write_map, jobs, opts.threads)
    fit_table(fits_, spacing).write(tmp / "diskfit.ecsv", format="ascii.ecsv")
    return names
