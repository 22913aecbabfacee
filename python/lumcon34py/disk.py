"""The quiet-Sun disk of a plane: its flux and the phase gradient across the
array that redundant calibration leaves undetermined.

The calibrated samples of a plane are modelled as a uniform disk on the phase
centre, seen through an unknown antenna phase gradient (alpha per basic spacing
towards the east, beta per basic spacing towards the north):

    V(e, n) = F D(u, v, w) exp(-i (alpha e + beta n))

with (e, n) the ground spacing (east, north) in basic spacings, (u, v, w) its
projection in wavelengths and D the unit disk's visibility with the w term of
every point of the disk (disk_visibility; 2 J1(z) / z at the zenith,
z = 2 pi R |(u, v)|, R the disk radius in radians). The gradient is
periodic (2 pi per spacing), so the whole period is searched first (one 2-D
transform of D V over the ground lattice gives the match at every gradient),
then (F, alpha, beta) are refined by least squares with a robust loss so that
compact sources on the disk do not pull the fit.
"""

import functools
from dataclasses import dataclass

import numpy as np
from scipy import fft
from scipy.optimize import least_squares
from scipy.special import j0, j1, jv

from .geometry import ground_baselines, independent_samples, project

ARCSEC = np.pi / (180 * 3600)
SEARCH_GRID = 256  # gradients searched per axis over one period


W_ORDERS = 10     # terms of the disk's w term (its phase at the limb is at most about 2)


def disk_moments(x):
    """2 int_0^1 rho^(2k+1) J0(x rho) d rho, k = 0..W_ORDERS-1, as an array
    (W_ORDERS,) + x.shape: the power series below x = 4, else the closed form
    sum_j (-1)^j 2^j k!/(k-j)! J_(j+1)(x) / x^(j+1), j = 0..k."""
    x = np.asarray(x, float)
    out = np.empty((W_ORDERS,) + x.shape)
    small = x < 4.0
    xs, xl = x[small], x[~small]
    jn = _bessel_orders(xl)
    for k in range(W_ORDERS):
        term, series = np.ones_like(xs), np.zeros_like(xs)
        for j in range(20):
            series += term / (2 * (k + j) + 2)
            term = term * -(xs * xs / 4) / (j + 1) ** 2
        coef, closed = 1.0, np.zeros_like(xl)
        for j in range(k + 1):
            closed += coef * jn[j] / xl ** (j + 1)
            coef *= -2 * (k - j)
        out[k][small], out[k][~small] = 2 * series, 2 * closed
    return out


def _bessel_orders(x):
    """[J_1(x), ..., J_W_ORDERS(x)]: by the recurrence up from J_0 and J_1 where
    it is stable (x above the highest order), else scipy's jv."""
    out = [j1(x)]
    prev = j0(x)
    for n in range(1, W_ORDERS):
        up = 2 * n / np.where(x > 0, x, 1) * out[-1] - prev
        prev = out[-1]
        out.append(np.where(x > W_ORDERS, up, jv(n + 1, np.where(x > W_ORDERS, 0.0, x))))
    return out


def disk_visibility(uvw, radius_rad):
    """The visibility of a uniform disk of unit flux on the phase centre at the
    projected spacings uvw (wavelengths), its w term included: across the disk
    n - 1 = -r^2 / 2, so
        D = 2 int_0^1 rho J0(z rho) exp(i phi rho^2) d rho,
        z = 2 pi R |(u, v)|, phi = pi w R^2,
    summed as the Taylor series of exp(i phi rho^2). Without the w term
    (phi = 0) it is 2 J1(z)/z; at low elevation the w term moves the limb
    some arcseconds, and the disk's centre of brightness half as far."""
    z = 2 * np.pi * radius_rad * np.hypot(uvw[..., 0], uvw[..., 1])
    phi = np.pi * uvw[..., 2] * radius_rad ** 2
    moments = disk_moments(z)
    out, term = np.zeros(z.shape, complex), np.ones(z.shape, complex)
    for k in range(W_ORDERS):
        out += term * moments[k]
        term = term * 1j * phi / (k + 1)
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
    np.add.at(grid, (east % n, north % n), np.conj(dvis) * vis)
    s = fft.ifft2(grid.astype(np.complex64)).real   # sum_k x_k exp(+2 pi i (j e + k n) / n)
    ja, jb = np.unravel_index(np.argmax(s), s.shape)
    wrap = lambda j: 2 * np.pi * (j if j < n // 2 else j - n) / n
    return wrap(ja), wrap(jb)


def _residuals(p, vis, dvis, east, north):
    flux, alpha, beta = p
    r = vis - flux * dvis * np.exp(-1j * (alpha * east + beta * north))
    return np.concatenate([r.real, r.imag])


def _jacobian(p, vis, dvis, east, north):
    """The derivatives of _residuals by (F, alpha, beta)."""
    flux, alpha, beta = p
    model = dvis * np.exp(-1j * (alpha * east + beta * north))
    jac = np.stack([-model, 1j * flux * east * model, 1j * flux * north * model], axis=1)
    return np.concatenate([jac.real, jac.imag])


def _gradient_to_offset(alpha, beta, uvw_e, uvw_n):
    """The sky offset (l east, m north, radians) whose phase 2 pi (u l + v m) equals
    alpha e + beta n: uvw_e, uvw_n are the projections of one spacing east and north."""
    a = np.array([[uvw_e[0], uvw_e[1]], [uvw_n[0], uvw_n[1]]])
    return np.linalg.solve(2 * np.pi * a, [alpha, beta])


def _refine(start, v, d, east, north):
    """(F, alpha, beta) by least squares with a robust loss from `start`."""
    r0 = _residuals(start, v, d, east, north)
    scale = max(1.4826 * np.median(np.abs(r0)), 1e-9 * abs(start[0]))
    fit = least_squares(_residuals, start, jac=_jacobian, args=(v, d, east, north), loss="soft_l1",
                        f_scale=scale, x_scale=(abs(start[0]), 0.01, 0.01))
    return fit.x


@functools.lru_cache(maxsize=4)
def _lattice_beam(e_bytes, m_bytes):
    """(beam, number of samples) of the ground lattice's samples at (e, m) on
    the search grid, the beam over two periods each way (its copy shifted to
    any pixel is then a plain slice): the same for every plane, so made once
    per process."""
    n = SEARCH_GRID
    cover = np.zeros((n, n))
    np.add.at(cover, (np.frombuffer(e_bytes, int), np.frombuffer(m_bytes, int)), 1.0)
    norm = cover.sum()
    beam = np.tile(fft.ifft2(cover).real * (n * n / norm), (2, 2))
    beam.flags.writeable = False
    return beam, norm


def _compact(resid, east, north, loops=150, gain=0.3):
    """The compact emission of residual samples as a sum of phase gradients:
    Hogbom CLEAN on the ground lattice (one period), down to 4 times the rms of
    the dirty image. Returns its samples at (east, north)."""
    n = SEARCH_GRID
    e = np.concatenate([east, -east]) % n
    m = np.concatenate([north, -north]) % n
    both = np.concatenate([resid, np.conj(resid)])
    grid = np.empty(n * n, np.complex64)
    grid.real = np.bincount(e * n + m, both.real, n * n)
    grid.imag = np.bincount(e * n + m, both.imag, n * n)
    psf, norm = _lattice_beam(e.tobytes(), m.tobytes())
    dirty = fft.ifft2(grid.reshape(n, n)).real * (n * n / norm)
    model = np.zeros((n, n))
    floor = 4 * 1.4826 * np.median(np.abs(dirty))
    for _ in range(loops):
        j = np.unravel_index(np.argmax(dirty), dirty.shape)
        if dirty[j] < floor:
            break
        c = gain * dirty[j]
        model[j] += c
        dirty -= c * psf[n - j[0]:2 * n - j[0], n - j[1]:2 * n - j[1]]   # the beam moved to j
    comp = fft.fft2(model)          # sum_j c_j exp(-2 pi i (j e + k n) / n)
    return comp[east % n, north % n]


def _fit_parameters(v, d, east, north):
    """(F, alpha, beta): search the period, refine, take out the compact emission
    the first fit leaves in its residuals, refit."""
    alpha, beta = _grid_search(v, d, east, north)
    ph = np.exp(1j * (alpha * east + beta * north))
    flux0 = max(float(np.sum((np.conj(d) * v * ph).real) / np.sum(np.abs(d) ** 2)), 1e-9)
    p = _refine((flux0, alpha, beta), v, d, east, north)
    resid = v - p[0] * d * np.exp(-1j * (p[1] * east + p[2] * north))
    return _refine(p, v - _compact(resid, east, north), d, east, north)


def fit_disk(vis, geometry, radius_arcsec, spacing, disk=None, present=None):
    """DiskFit of one plane: vis (55, 57) calibrated samples, geometry its
    PlaneGeometry; disk: disk_visibility of its samples when already made;
    present: (55, 57), nonzero where a sample holds data (the others are left
    out of the fit: see samples.present_cells)."""
    keep = independent_samples()
    if present is not None:
        keep = keep & (np.asarray(present) > 0)
    g = np.rint(ground_baselines(1.0)).astype(int)
    east, north = g[..., 0][keep], g[..., 1][keep]
    v = np.asarray(vis)[keep]
    if disk is None:
        disk = disk_visibility(geometry.uvw, radius_arcsec * ARCSEC)
    d = disk[keep]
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
