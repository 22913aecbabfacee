"""Maps through a flare: the flare's frames converted by lumcon34 in frame mode
into a folder of their own, mapped by lummaps (its command line only), and the
flare measured on the maps with the map before the flare subtracted (the quiet
Sun and every source that does not change): the peak position (a Gaussian fitted
to the difference at the peak), the peak brightness temperature and the flux
density 2k/lambda^2 * sum(dTb dOmega) over a circle of 2.5 beam widths about the
source, in solar flux units; and the same flux in every plane, the source's
light curve. A peak map whose quiet disk reads more than DISK_TOLERANCE off
the map before the flare (the disk fit of the maps did not hold), or whose
QUALITY word is not 0, is flagged."""

import math
import os
import subprocess
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

K_BOLTZMANN = 1.380649e-23
SFU = 1e-22               # W m^-2 Hz^-1
MAX_PLANES = 24
APERTURE_BEAMS = 2.5
DISK_TOLERANCE = 0.05     # the quiet disk's level at the peak within 5 % of that before


class FlareMapError(Exception):
    pass


@dataclass
class Tools:
    lumcon34: str
    lummaps: str
    threads: int = 4


def _field(line):
    return line[32:].strip() if len(line) > 32 else ""


def _with_value(line, value):
    return f"{line[:32]:<32}{value}"


def _relocated(name, depth):
    """A file name of the run file as seen from a folder `depth` levels below the run."""
    return name if name.startswith("/") or name.lower() == "none" else "../" * depth + name


def sub_run_file(lines, first, last, avg, inc, depth):
    """The run file of the flare's folder: the run's, in frame mode, centres
    first..last every inc frames averaging avg, the files seen from the folder.
    A fixed calibration keeps its interval only when the run gives it as frames
    (else it calibrates on the flare's own first frames)."""
    out = list(lines[:19])
    for k in (2, 3, 4, 5):
        out[k] = _with_value(out[k], _relocated(_field(out[k]), depth))
    time_mode = not _field(out[7]).startswith("-")
    out[7] = _with_value(out[7], f"{-first:6d}")
    out[8] = _with_value(out[8], f"{last:6d}")
    out[10] = _with_value(out[10], f"{avg:3d}")
    out[11] = _with_value(out[11], f"{inc:3d}")
    if time_mode:
        out[15] = _with_value(out[15], f"{max(1, first - avg):6d}")
        out[16] = _with_value(out[16], f"{last + avg:6d}")
    out[17] = _with_value(out[17], "NO")
    out[18] = _with_value(out[18], "NO")
    return out


def plane_schedule(curve, flare, event):
    """(first centre, last centre, step, average) in frame numbers: a plane on
    the peak, planes every step (a sixth of the rise, at least 1 frame, 0.1 s in
    event data) from two steps before the start to the end, at most MAX_PLANES,
    each averaging a tenth of the rise (at most a step)."""
    frame_s = curve.frame_s
    least = 2 if event else 1
    step = max(least, int(round(flare.rise / frame_s / 6.0)))
    fp = int(curve.frame[flare.i_peak])
    span = (flare.end - flare.start) / frame_s + 2 * step
    step = max(step, int(math.ceil(span / (MAX_PLANES - 1))))
    before = int(math.ceil((flare.peak - flare.start) / frame_s / step)) + 2
    after = int(math.ceil((flare.end - flare.peak) / frame_s / step))
    lo, hi = int(curve.frame[0]), int(curve.frame[-1])
    margin = step // 2 + 6  # the window and half a calibration block inside the data
    first = fp - step * before
    while first - margin < lo and first < fp:
        first += step
    last = fp + step * after
    while last + margin > hi and last > fp:
        last -= step
    average = max(least - 1, min(step, int(round(flare.rise / frame_s / 10.0))), 1)
    return first, last, step, average


def _run(args, cwd, what):
    r = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        tail = (r.stderr.strip() or r.stdout.strip()).splitlines()[-1:] or ["no message"]
        raise FlareMapError(f"{what} ended with status {r.returncode}: {tail[0]}")
    return r


def make_maps(run_dir, folder, depth, curve, flare, tools, event):
    """The flare's folder: its run file, lumcon34's products, lummaps' maps.
    Returns the map files in time order."""
    folder.mkdir(parents=True, exist_ok=True)
    lines = (Path(run_dir) / "lumcon34.inp").read_text(errors="replace").splitlines()
    first, last, step, average = plane_schedule(curve, flare, event)
    (folder / "lumcon34.inp").write_text("\n".join(sub_run_file(lines, first, last, average, step, depth)) + "\n")
    _run([tools.lumcon34, "--describe"], folder, "lumcon34")
    _run(["/usr/bin/python3", tools.lummaps, ".", "--threads", tools.threads, "--no-overview"], folder, "lummaps")
    for p in folder.glob("*.fits"):  # the products: the maps are what the folder keeps
        p.unlink()
    maps = sorted((folder / "maps").glob("map_*.fits"))
    if len(maps) < 2:
        raise FlareMapError(f"lummaps made {len(maps)} map(s) of the flare: a map before it and one through it are needed")
    return maps


def _read(path):
    from astropy.io import fits
    with fits.open(path) as h:
        return np.asarray(h[0].data, dtype=float), h[0].header.copy()


def _gauss(xy, amp, x0, y0, s, c):
    x, y = xy
    return amp * np.exp(-((x - x0) ** 2 + (y - y0) ** 2) / (2 * s * s)) + c


def _beam_pixels(header):
    fwhm = max(float(header.get("BMAJ", 0) or 0), float(header.get("BMIN", 0) or 0)) * 3600.0
    pix = abs(float(header["CDELT1"]))
    return max(fwhm / pix, 1.5)


def fit_peak(diff, header):
    """The flare's peak in a difference map: (x, y) pixel, amplitude, ok."""
    from scipy.optimize import curve_fit
    d = np.where(np.isfinite(diff), diff, 0.0)
    y0, x0 = np.unravel_index(np.argmax(d), d.shape)
    half = int(math.ceil(1.5 * _beam_pixels(header)))
    ya, yb = max(0, y0 - half), min(d.shape[0], y0 + half + 1)
    xa, xb = max(0, x0 - half), min(d.shape[1], x0 + half + 1)
    yy, xx = np.mgrid[ya:yb, xa:xb]
    box = d[ya:yb, xa:xb]
    guess = (d[y0, x0], x0, y0, _beam_pixels(header) / 2.355, 0.0)
    try:
        p, _ = curve_fit(_gauss, (xx.ravel(), yy.ravel()), box.ravel(), p0=guess, maxfev=4000)
    except (RuntimeError, ValueError):
        return float(x0), float(y0), float(d[y0, x0]), False
    ok = abs(p[1] - x0) < half and abs(p[2] - y0) < half and p[0] > 0
    return float(p[1]), float(p[2]), float(p[0] + p[4]), bool(ok)


def aperture_flux_sfu(diff, header, x, y):
    """2k/lambda^2 * sum(dTb) * pixel solid angle within APERTURE_BEAMS beam widths of (x, y)."""
    wavelength = float(header["WAVELNTH"]) * {"mm": 1e-3, "m": 1.0, "cm": 1e-2}[str(header.get("WAVEUNIT", "mm")).strip()]
    r = APERTURE_BEAMS * _beam_pixels(header)
    yy, xx = np.indices(diff.shape)
    inside = ((xx - x) ** 2 + (yy - y) ** 2 <= r * r) & np.isfinite(diff)
    pix = math.radians(abs(float(header["CDELT1"])) / 3600.0) * math.radians(abs(float(header["CDELT2"])) / 3600.0)
    return float(2 * K_BOLTZMANN / wavelength ** 2 * diff[inside].sum() * pix / SFU)


def map_wcs(header):
    """The celestial WCS of a map, without astropy's notes on the cards it
    completes (MJD-OBS from DATE-OBS), which would only clutter the output."""
    from astropy.wcs import WCS, FITSFixedWarning
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FITSFixedWarning)
        return WCS(header)


def disk_level(data, header):
    """The median over the inner disk (within 0.8 of its radius) of a map, K."""
    cx, cy = map_wcs(header).wcs_world2pix([[0.0, 0.0]], 0)[0]
    r = 0.8 * float(header.get("RDISK", header.get("RSUN_OBS", 960.0))) / abs(float(header["CDELT1"]))
    yy, xx = np.indices(data.shape)
    inside = ((xx - cx) ** 2 + (yy - cy) ** 2 <= r * r) & np.isfinite(data)
    return float(np.median(data[inside])) if inside.any() else float("nan")


def measure(maps, peak_time):
    """Position, peak Tb and flux of the flare on its maps (the first one before
    the flare subtracted), and its light curve: (result dict, rows)."""
    from astropy.time import Time
    ref, _ = _read(maps[0])
    times = [Time(_read(p)[1]["DATE-OBS"], scale="utc") for p in maps]
    k_peak = 1 + int(np.argmin([abs((t - peak_time).to_value("s")) for t in times[1:]]))
    data, header = _read(maps[k_peak])
    diff = data - ref
    x, y, tb, ok = fit_peak(diff, header)
    world = map_wcs(header).wcs_pix2world([[x, y]], 0)[0]
    # degrees from the library, to arcsec within +-180 degrees
    tx, ty = ((float(w) * 3600.0 + 648000.0) % 1296000.0 - 648000.0 for w in world)
    rows = []
    for t, p in zip(times, maps):
        d, h = _read(p)
        rows.append((t, aperture_flux_sfu(d - ref, h, x, y), float((d - ref)[int(round(y)), int(round(x))])))
    ref_level = disk_level(ref, header)
    disk_held = (abs(disk_level(data, header) - ref_level) <= DISK_TOLERANCE * abs(ref_level)
                 and int(header.get("QUALITY", 0) or 0) == 0)  # the map's own word, where it has one
    return {"tx": tx, "ty": ty, "tb": tb, "flux": rows[k_peak][1], "ok": ok, "disk_held": bool(disk_held),
            "peak_map": maps[k_peak], "ref_map": maps[0], "xy": (x, y)}, rows


def threads_default():
    return max(1, min(8, os.cpu_count() or 1))
