"""A map's file: the quiet disk added back through the restoring beam, and the
header (helioprojective WCS, observer, beam, provenance, the plane's quality)."""

import functools
import os
from pathlib import Path

import numpy as np
from astropy.io import fits

from .disk import ARCSEC
from .geometry import OBSERVING_HZ, project
from .mapcards import instrument_cards, plane_cards
from .mapmodel import FWHM_TO_SIGMA, R_SUN_M, celestial_offset
from .measurementset import C_LIGHT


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


def disk_image(opts, p_deg, radius, beam):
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


def header_text(name):
    """A file name as a FITS header can hold it (printable ASCII): bytes beyond
    ASCII, of UTF-8 or not, as \\xNN escapes (a prefix 'donn\\xe9es')."""
    text = os.fsencode(name).decode("ascii", "backslashreplace")
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def provenance_cards(products, prefix):
    meta = products.planes.meta
    name = header_text(Path(prefix).name)
    return {**instrument_cards(products),
            "CREATOR": ("lummaps", "software that made the map"),
            "VERSION": (str(meta.get("VERSION", "")), "lumcon34 version of the products"),
            "PRODUCT": (name + "c.fits " + name + "s.fits", "products the map was made from"),
            "RUNFILE": ("lumcon34.inp", "run file of the products")}
