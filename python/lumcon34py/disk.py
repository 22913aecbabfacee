"""The quiet-Sun disk of a plane: its flux and the phase gradient across the
array that redundant calibration leaves undetermined.

The calibrated samples of a plane are modelled as a uniform disk on the phase
centre, seen through an unknown antenna phase gradient (alpha per basic spacing
towards the east, beta per basic spacing towards the north):

    V(e, n) = F D(u, v) exp(-i (alpha e + beta n)),  D = 2 J1(z) / z,  z = 2 pi R |(u, v)|

with (e, n) the ground spacing (east, north) in basic spacings, (u, v) its
projection in wavelengths and R the disk radius in radians. The gradient is
periodic (2 pi per spacing), so the whole period is searched first (one 2-D
transform of D V over the ground lattice gives the match at every gradient),
then (F, alpha, beta) are refined by least squares with a robust loss so that
compact sources on the disk do not pull the fit.
"""

from dataclasses import dataclass

import numpy as np
from scipy.optimize import least_squares
from scipy.special import j1

from .geometry import ground_baselines, independent_samples, project

ARCSEC = np.pi / (180 * 3600)
SEARCH_GRID = 256  # gradients searched per axis over one period


def disk_visibility(uvw, radius_rad):
    """2 J1(z)/z of a uniform disk of unit flux on the phase centre."""
    q = np.hypot(uvw[..., 0], uvw[..., 1])
    z = 2 * np.pi * radius_rad * q
    out = np.ones_like(z)
    nz = z > 1e-9
    out[nz] = 2 * j1(z[nz]) / z[nz]
    return out


@dataclass
class DiskFit:
    """flux       F, in the units of the samples
    alpha, beta  phase gradient per basic spacing towards east, north (radians, -pi..pi)
    west, north  where the disk centre appears before correction, arcsec from the phase centre
    residual     rms of the robust residuals over F
    """

    flux: float
    alpha: float
    beta: float
    west: float
    north: float
    residual: float

    def gradient_phasor(self):
        """exp(+i (alpha e + beta n)) over the (55, 57) samples: multiplying the
        samples by it puts the disk centre on the phase centre."""
        g = ground_baselines(1.0)
        return np.exp(1j * (self.alpha * g[..., 0] + self.beta * g[..., 1]))


def _grid_search(vis, dvis, east, north):
    """(alpha, beta) of the largest Re sum D V exp(i(alpha e + beta n)) over one period."""
    n = SEARCH_GRID
    grid = np.zeros((n, n), complex)
    np.add.at(grid, (east % n, north % n), dvis * vis)
    s = np.fft.ifft2(grid).real * n * n   # sum_k x_k exp(+2 pi i (j e + k n) / n)
    ja, jb = np.unravel_index(np.argmax(s), s.shape)
    wrap = lambda j: 2 * np.pi * (j if j < n // 2 else j - n) / n
    return wrap(ja), wrap(jb)


def _residuals(p, vis, dvis, east, north):
    flux, alpha, beta = p
    r = vis - flux * dvis * np.exp(-1j * (alpha * east + beta * north))
    return np.concatenate([r.real, r.imag])


def _gradient_to_offset(alpha, beta, uvw_e, uvw_n):
    """The sky offset (l east, m north, radians) whose phase 2 pi (u l + v m) equals
    alpha e + beta n: uvw_e, uvw_n are the projections of one spacing east and north."""
    a = np.array([[uvw_e[0], uvw_e[1]], [uvw_n[0], uvw_n[1]]])
    return np.linalg.solve(2 * np.pi * a, [alpha, beta])


def _refine(start, v, d, east, north):
    """(F, alpha, beta) by least squares with a robust loss from `start`."""
    r0 = _residuals(start, v, d, east, north)
    scale = max(1.4826 * np.median(np.abs(r0)), 1e-9 * abs(start[0]))
    fit = least_squares(_residuals, start, args=(v, d, east, north), loss="soft_l1",
                        f_scale=scale, x_scale=(abs(start[0]), 0.01, 0.01))
    return fit.x


def _compact(resid, east, north, loops=150, gain=0.3):
    """The compact emission of residual samples as a sum of phase gradients:
    Hogbom CLEAN on the ground lattice (one period), down to 4 times the rms of
    the dirty image. Returns its samples at (east, north)."""
    n = SEARCH_GRID
    e = np.concatenate([east, -east]) % n
    m = np.concatenate([north, -north]) % n
    grid = np.zeros((n, n), complex)
    np.add.at(grid, (e, m), np.concatenate([resid, np.conj(resid)]))
    cover = np.zeros((n, n))
    np.add.at(cover, (e, m), 1.0)
    norm = cover.sum()
    dirty = np.fft.ifft2(grid).real * n * n / norm
    psf = np.fft.ifft2(cover).real * n * n / norm
    model = np.zeros((n, n))
    floor = 4 * 1.4826 * np.median(np.abs(dirty))
    for _ in range(loops):
        j = np.unravel_index(np.argmax(dirty), dirty.shape)
        if dirty[j] < floor:
            break
        c = gain * dirty[j]
        model[j] += c
        dirty -= c * np.roll(psf, j, axis=(0, 1))
    comp = np.fft.fft2(model)          # sum_j c_j exp(-2 pi i (j e + k n) / n)
    return comp[east % n, north % n]


def _fit_parameters(v, d, east, north):
    """(F, alpha, beta): search the period, refine, take out the compact emission
    the first fit leaves in its residuals, refit."""
    alpha, beta = _grid_search(v, d, east, north)
    ph = np.exp(1j * (alpha * east + beta * north))
    flux0 = max(float(np.sum(d * (v * ph).real) / np.sum(d * d)), 1e-9)
    p = _refine((flux0, alpha, beta), v, d, east, north)
    for _ in range(1):
        resid = v - p[0] * d * np.exp(-1j * (p[1] * east + p[2] * north))
        p = _refine(p, v - _compact(resid, east, north), d, east, north)
    return p


def fit_disk(vis, geometry, radius_arcsec, spacing):
    """DiskFit of one plane: vis (55, 57) calibrated samples, geometry its PlaneGeometry."""
    keep = independent_samples()
    g = np.rint(ground_baselines(1.0)).astype(int)
    east, north = g[..., 0][keep], g[..., 1][keep]
    v = np.asarray(vis)[keep]
    d = disk_visibility(geometry.uvw[keep], radius_arcsec * ARCSEC)
    flux, alpha, beta = _fit_parameters(v, d, east, north)
    alpha = (alpha + np.pi) % (2 * np.pi) - np.pi
    beta = (beta + np.pi) % (2 * np.pi) - np.pi
    l0, m0 = _gradient_to_offset(alpha, beta, _unit_projection(geometry, spacing, 0),
                                 _unit_projection(geometry, spacing, 1))
    r = _residuals((flux, alpha, beta), v, d, east, north)
    rms = float(np.sqrt(np.median(r * r)) * 1.4826) / abs(flux) if flux else float("inf")
    return DiskFit(flux=float(flux), alpha=float(alpha), beta=float(beta),
                   west=float(-l0 / ARCSEC), north=float(m0 / ARCSEC), residual=rms)


def _unit_projection(geometry, spacing, axis):
    """Projected (u, v) of one basic spacing east (axis 0) or north (axis 1)."""
    e, n = (spacing, 0.0) if axis == 0 else (0.0, spacing)
    return project(e, n, geometry.ha_deg, geometry.dec_deg, geometry.lat_deg)[:2]


def kelvin_per_unit(flux, radius_arcsec, temperature):
    """Brightness temperature per unit of brightness (sample units per steradian):
    the disk of flux F and radius R is at `temperature`. Samples multiplied by it
    are in kelvin steradians."""
    omega = np.pi * (radius_arcsec * ARCSEC) ** 2
    return temperature * omega / flux
