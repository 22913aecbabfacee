"""The quiet-Sun disk and the compact sources of a plane solved together.

A flare brighter than a few per cent of the disk pulls a fit of the disk
alone (its flux went negative above a tenth of the disk's). Here the two are
solved in turn on the calibrated samples, as they are (the antenna phase
gradient of calibration still in them: on the lattice it is a translation,
which the CLEAN does not mind):

  1. the disk fitted (the period searched, then a robust fit); when the map
     of the long spacings alone, where the disk is a thousand times fainter
     than in the shortest ones, shows a compact source of more than 3 % of
     the disk's flux (or the fit failed), that emission is CLEANed there to
     2 % of its peak, taken out of all samples and the disk fitted again;
  2. the rest (samples minus disk) CLEANed on the lattice, deeper at every
     step (a tenth of the peak, a hundredth, ... then the noise), the compact
     model's samples taken out of the samples and the disk's flux and
     gradient fitted again by least squares, until both settle.

The result is the disk (flux, gradient) and the CLEAN of the rest.
"""

from dataclasses import dataclass

import numpy as np

from .disk import ARCSEC, DiskFit, _gradient_to_offset, _unit_projection, fit_disk
from .geometry import ground_baselines, independent_samples
from .latticeimager import HALF, CleanResult, LatticeImager

LONG_DISK = 2e-3          # long spacings: where the unit disk's visibility is below this
BRIGHT = 0.03             # a compact source this bright (of the disk's flux) is taken out first
FIRST_DEPTH = 0.02        # the long spacings' CLEAN: down to this fraction of its peak
STAGES = (0.02, 1e-3)        # depths of the CLEAN between refits, of the first peak
SETTLED = 2e-4            # the disk has settled: flux within this fraction, gradient
MAX_FINAL = 3             # refits at full depth at most


@dataclass
class JointFit:
    """fit      the disk (DiskFit: flux, gradient, apparent centre, residual)
    clean    the CLEAN of the rest on the lattice (CleanResult), samples as given
    settled  whether the disk and the compact model settled
    refits   how many times the disk was fitted again"""

    fit: DiskFit
    clean: CleanResult
    settled: bool
    refits: int


def full_from_half(half):
    """(55, 57) samples from the (28, 57) of v >= 0: the others are their conjugates."""
    full = np.empty((55, 57), complex)
    full[HALF] = half
    full[:27] = np.conj(half[:0:-1, ::-1])
    return full


def _long_spacing_model(vis_h, weights_h, peak, imager):
    """The samples of the compact emission seen on the long spacings alone
    (weights_h: 0 elsewhere; peak: of their dirty map)."""
    return imager.clean(vis_h, weights_h, stop=FIRST_DEPTH * peak, niter=500).model_vis


def _refit(p, vis, disk, east, north, steps=4):
    """(F, alpha, beta) by Gauss-Newton on samples vis = F disk exp(-i(alpha e + beta n))."""
    p = np.array(p, float)
    for _ in range(steps):
        ph = disk * np.exp(-1j * (p[1] * east + p[2] * north))
        r = vis - p[0] * ph
        jac = np.stack([ph, -1j * east * p[0] * ph, -1j * north * p[0] * ph], axis=1)
        a = np.concatenate([jac.real, jac.imag])
        delta, *_ = np.linalg.lstsq(a, np.concatenate([r.real, r.imag]), rcond=None)
        p += delta
        if abs(delta[0]) < 1e-7 * abs(p[0]) and np.abs(delta[1:]).max() < 1e-8:
            break
    return p


class JointSolver:
    """Solves planes one after another; keeps the lattice imager."""

    def __init__(self, imager=None):
        self.imager = imager or LatticeImager()
        keep = independent_samples()
        g = np.rint(ground_baselines(1.0)).astype(int)
        self.keep = keep
        self.east, self.north = g[..., 0][keep], g[..., 1][keep]
        he, hn = np.rint(ground_baselines(1.0)[HALF]).astype(int).transpose(2, 0, 1)
        self.half_east, self.half_north = he, hn

    def solve(self, vis, disk, weights, present, geometry, radius, spacing, opts):
        """JointFit of one plane: vis (55, 57) calibrated samples, disk the unit
        disk's samples, weights the imaging weights, present 1 where a sample
        exists (0: none), radius arcsec, spacing wavelengths."""
        vis = np.where(present > 0, vis, 0)
        h = HALF
        first = fit_disk(vis, geometry, radius, spacing, disk, present)
        long_w = weights[h] * present[h] * (np.abs(disk[h]) < LONG_DISK)
        peak = float(np.abs(self.imager.image(vis[h], long_w)).max()) if long_w.any() else 0.0
        if not first.flux > 0 or peak > BRIGHT * first.flux:
            compact = full_from_half(_long_spacing_model(vis[h], long_w, peak, self.imager))
            first = fit_disk(vis - compact, geometry, radius, spacing, disk, present)
        p = np.array([first.flux, first.alpha, first.beta])
        # CLEAN weighs every sample alike (the noise's own weights): uniform
        # weights give the sparse long spacings 256 times the weight of the
        # dense middle, whose samples alone tell a source from its copies
        # along the arms
        clean, settled, refits = self._alternate(vis, disk, present * 1.0, present, p, opts)
        fit = self._disk_fit(p, vis, disk, clean, present, geometry, spacing)
        return JointFit(fit, clean, settled, refits)

    def _disk_samples(self, p, disk_h):
        return p[0] * disk_h * np.exp(-1j * (p[1] * self.half_east + p[2] * self.half_north))

    def _alternate(self, vis, disk, weights, present, p, opts):
        """CLEAN of the rest and refit of the disk in turn (p updated in place)."""
        h, keep = HALF, self.keep
        live = (present > 0)[keep]
        rest = vis[h] - self._disk_samples(p, disk[h])
        peak = float(np.abs(self.imager.image(rest, weights[h])).max())
        model, refits = None, 0
        beam = self.imager.beam_expansion(weights[h])
        stops = [s * peak for s in STAGES] + [0.0] * MAX_FINAL
        clean = None
        for stop in stops:
            if stop and clean is not None and stop <= opts.threshold * clean.rms:
                continue        # the last CLEAN went as deep already: on to the noise
            clean = self.imager.clean(rest, weights[h], model=model, threshold=opts.threshold,
                                      stop=stop, niter=opts.niter, beam=beam)
            model = clean.model
            target = (vis - full_from_half(clean.model_vis))[keep]
            q = _refit(p, target[live], disk[keep][live], self.east[live], self.north[live])
            change = np.abs(q - p)
            p[:] = q
            refits += 1
            rest = vis[h] - self._disk_samples(p, disk[h])
            if stop == 0.0 and change[0] < SETTLED * abs(p[0]) and change[1:].max() < 1e-4:
                # settled: the last CLEAN's disk differs from the final one by
                # far less than the noise, so its components stand
                return clean, clean.converged, refits
        clean = self.imager.clean(rest, weights[h], model=model, threshold=opts.threshold,
                                  niter=opts.niter, beam=beam)
        return clean, False, refits

    def _disk_fit(self, p, vis, disk, clean, present, geometry, spacing):
        """DiskFit of the final disk: apparent centre, residual of the whole model."""
        alpha = (p[1] + np.pi) % (2 * np.pi) - np.pi
        beta = (p[2] + np.pi) % (2 * np.pi) - np.pi
        l0, m0 = _gradient_to_offset(alpha, beta, _unit_projection(geometry, spacing, 0),
                                     _unit_projection(geometry, spacing, 1))
        keep = self.keep & (present > 0)
        g = np.rint(ground_baselines(1.0)).astype(int)
        model = p[0] * disk * np.exp(-1j * (p[1] * g[..., 0] + p[2] * g[..., 1]))
        r = (vis - model - full_from_half(clean.model_vis))[keep]
        r = np.concatenate([r.real, r.imag])
        rms = float(np.sqrt(np.median(r * r)) * 1.4826) / abs(p[0]) if p[0] else float("inf")
        return DiskFit(flux=float(p[0]), alpha=float(alpha), beta=float(beta),
                       west=float(-l0 / ARCSEC), north=float(m0 / ARCSEC), residual=rms)
