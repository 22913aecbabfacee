"""The truth a map is judged by, worked out here without the code under test:
the simulator's sky (truth.txt: the disk at the plane's radius and the
compact sources, helioprojective) at the disk temperature of the map, each
point source convolved with the map's own restoring beam, the disk's edge
convolved with the beam's width across it; and the map's errors off the
sources."""

from dataclasses import dataclass

import numpy as np
from astropy.io import fits
from scipy.special import erfc

SIGMA_PER_FWHM = 1 / np.sqrt(8 * np.log(2))


def read_truth(run_dir):
    """(disk flux, [(x arcsec west, y arcsec north, flux)]) of lumsim's truth.txt."""
    disk, sources = None, []
    for line in (run_dir / "truth.txt").read_text().splitlines():
        w = line.split()
        if w[:1] == ["disk"]:
            disk = float(w[3])
        elif w[:1] == ["source"]:
            sources.append((float(w[1]) * 60, float(w[2]) * 60, float(w[3])))
    return disk, sources


def pixel_sky(head):
    """Helioprojective (x west, y north) arcsec of every pixel, from the
    header's own WCS keywords (CRPIX, CDELT, PC): row = axis 2, column = axis 1."""
    n2, n1 = head["NAXIS2"], head["NAXIS1"]
    j, i = np.indices((n2, n1), dtype=float)
    di, dj = (i + 1 - head["CRPIX1"]) * head["CDELT1"], (j + 1 - head["CRPIX2"]) * head["CDELT2"]
    x = head["PC1_1"] * di + head["PC1_2"] * dj + head["CRVAL1"]
    y = head["PC2_1"] * di + head["PC2_2"] * dj + head["CRVAL2"]
    return x, y


def truth_map(head, disk_flux, sources):
    """The truth on the map's pixels in kelvin (small-angle; the map is within
    half a degree of the disk centre)."""
    x, y = pixel_sky(head)
    tdisk, radius = head["TDISK"], head["RDISK"]
    bmaj, bmin = head["BMAJ"] * 3600, head["BMIN"] * 3600
    pa = np.radians(head["BPA"])            # from solar north through solar east
    r = np.maximum(np.hypot(x, y), 1e-9)
    # the beam's width along the radius: major axis towards (east = -x) sin pa, north cos pa
    along = (-x * np.sin(pa) + y * np.cos(pa)) / r
    s2 = ((bmaj * along) ** 2 + bmin ** 2 * (1 - along ** 2)) * SIGMA_PER_FWHM ** 2
    out = tdisk * 0.5 * erfc((r - radius) / np.sqrt(2 * s2))
    k_per_flux = tdisk * np.pi * radius ** 2 / disk_flux       # K arcsec^2 per unit
    beam_area = np.pi * bmaj * bmin / (4 * np.log(2))
    for sx, sy, flux in sources:
        dx, dy = x - sx, y - sy
        a = -dx * np.sin(pa) + dy * np.cos(pa)        # along the major axis
        b = -dx * np.cos(pa) - dy * np.sin(pa)
        g = np.exp(-4 * np.log(2) * ((a / bmaj) ** 2 + (b / bmin) ** 2))
        out = out + flux * k_per_flux / beam_area * g
    return out


@dataclass
class Fidelity:
    rms: float       # off the sources, rms(map - truth), K
    largest: float   # off the sources, largest |map - truth|, K
    peak: float      # the truth's brightest compact peak above the disk, K
    disk: float      # median of the map within 100 arcsec of the disk centre (off sources), K


def fidelity(path, disk_flux, sources, keep_out=40.0):
    """The map's errors against the truth, more than keep_out arcsec from every
    source and inside the disk's radius less 40 arcsec or outside it plus 40
    (the limb's edge is the disk model's, not the imager's)."""
    with fits.open(path) as h:
        data, head = h[0].data.astype(float), h[0].header
    truth = truth_map(head, disk_flux, sources)
    x, y = pixel_sky(head)
    off = np.ones(data.shape, bool)
    for sx, sy, _ in sources:
        off &= np.hypot(x - sx, y - sy) > keep_out
    r = np.hypot(x, y)
    off &= np.abs(r - head["RDISK"]) > 40
    err = (data - truth)[off]
    quiet = off & (r < 100)
    peak = (truth - truth_map(head, disk_flux, [])).max() if sources else 0.0
    return Fidelity(float(np.sqrt(np.mean(err ** 2))), float(np.abs(err).max()), float(peak),
                    float(np.median(data[quiet])) if quiet.any() else float("nan"))
