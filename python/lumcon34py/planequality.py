"""Whether a plane's map can be trusted: the judgement of its disk fit, the
disk taken from the day's neighbouring planes where the fit is poor, and the
QUALITY word every map and the fit table carry (0: good; the bits below)."""

from dataclasses import dataclass

import numpy as np

from .disk import ARCSEC, DiskFit, _gradient_to_offset, _unit_projection
from .geometry import ground_baselines, independent_samples, project

FIT_POOR = 1            # the plane's own disk fit is poor (see judge_fit)
FROM_NEIGHBOURS = 2     # its disk (flux, gradient) interpolated from the nearest good planes
GRADIENT_JUMP = 4       # the free gradient turned inside the window by more than GRADJUMP_LIMIT
CLEAN_NOT_CONVERGED = 8
FEW_ANTENNAS = 16       # NANT below MIN_ANTENNAS
NOT_TIED = 32           # the arm and the line were not tied by the calibration (JUNCTION = 1)

QUALITY_WORDS = {FIT_POOR: "disk fit poor", FROM_NEIGHBOURS: "disk from neighbouring planes",
                 GRADIENT_JUMP: "gradient jump inside the window",
                 CLEAN_NOT_CONVERGED: "CLEAN not converged", FEW_ANTENNAS: "too few antennas",
                 NOT_TIED: "arm and line not tied"}

RESIDUAL_LIMIT = 0.1    # robust rms of the fit's residuals over the disk flux
# A plane's flux that departs by more than this from the median of its
# neighbours' is no disk: a flare that pulls the fit pulls it by less than
# 10 % while its residual stays low; a smaller departure with a low residual
# is more likely the gains or the sky, and the plane's own flux scales it right.
FLUX_TOLERANCE = 0.3
FLUX_NEIGHBOURS = 15    # planes each side whose fits give that median
# Degrees per basic spacing: each degree of gradient shifts the sky by 1/360
# of the field (3.4 arcsec near noon), so 2 degrees between the frames of one
# window smear a source by about one beam. Across the disk's first null the
# gradient swung by up to 28 degrees a minute: windows of 11 s that turned by
# 2-5 degrees showed a source at 40-75 % of its peak. The lattice imager
# (lummaps' default) shows that smear as it is: a window that turned by 1.95
# degrees held the source at 75 % of its peak, those below 1.5 degrees at 85 %
# or more.
GRADJUMP_LIMIT = 1.5
MIN_ANTENNAS = 70       # of 84


def quality_words(quality):
    """The QUALITY bits in words, 'good' for 0."""
    words = [w for bit, w in QUALITY_WORDS.items() if quality & bit]
    return ", ".join(words) if words else "good"


def disk_at_one_spacing(geometry, spacing, radius):
    """The unit disk's visibility at one basic spacing, the smaller in size of
    the two axes (east, north): 0 where that spacing lies on the disk's first
    null, where the calibration barely holds the phase gradient."""
    from scipy.special import j1
    unit = np.array([project(spacing, 0.0, geometry.ha_deg, geometry.dec_deg, geometry.lat_deg),
                     project(0.0, spacing, geometry.ha_deg, geometry.dec_deg, geometry.lat_deg)])
    z = 2 * np.pi * radius * ARCSEC * np.hypot(unit[:, 0], unit[:, 1])   # w term: negligible here
    d = 2 * j1(z) / z
    return float(d[np.argmin(np.abs(d))])


def fit_problems(fit, reference_flux):
    """What is wrong with a disk fit, in words (none: the fit is good): a flux
    (so the kelvin scale) not positive or not finite, a residual above
    RESIDUAL_LIMIT, a flux more than FLUX_TOLERANCE from reference_flux (the
    neighbouring planes' median; None when too few)."""
    if not (np.isfinite(fit.flux) and fit.flux > 0):
        return [f"disk flux {fit.flux:.4g} not positive: no kelvin scale"]
    out = []
    if not fit.residual <= RESIDUAL_LIMIT:
        out.append(f"residual {fit.residual:.3g} above {RESIDUAL_LIMIT}")
    if reference_flux and abs(fit.flux / reference_flux - 1) > FLUX_TOLERANCE:
        out.append(f"disk flux {fit.flux:.5g} is {100 * (fit.flux / reference_flux - 1):+.0f} % "
                   f"off the neighbouring planes' {reference_flux:.5g}")
    return out


def reference_fluxes(fits_):
    """For each plane (in time order) the median disk flux of the plausible fits
    (positive flux, residual within the limit) among the FLUX_NEIGHBOURS planes
    each side, itself left out; None where fewer than three."""
    ok = [f.fit.flux if np.isfinite(f.fit.flux) and f.fit.flux > 0
          and f.fit.residual <= RESIDUAL_LIMIT else None for f in fits_]
    out = []
    for j in range(len(fits_)):
        near = [x for i, x in enumerate(ok[max(0, j - FLUX_NEIGHBOURS):j + FLUX_NEIGHBOURS + 1],
                                        max(0, j - FLUX_NEIGHBOURS))
                if i != j and x is not None]
        out.append(float(np.median(near)) if len(near) >= 3 else None)
    return out


def _wrap(angle):
    return (angle + np.pi) % (2 * np.pi) - np.pi


def neighbour_disk(fits_, j, good):
    """(flux, alpha, beta) of plane j interpolated in time from the nearest good
    planes before and after it (the nearest one alone at an end of the run);
    None when no plane is good. The gradient is interpolated the short way round."""
    before = next((i for i in range(j - 1, -1, -1) if good[i]), None)
    after = next((i for i in range(j + 1, len(fits_)) if good[i]), None)
    if before is None and after is None:
        return None
    if before is None or after is None:
        f = fits_[before if after is None else after].fit
        return f.flux, f.alpha, f.beta
    a, b = fits_[before], fits_[after]
    t = (fits_[j].time.mjd - a.time.mjd) / (b.time.mjd - a.time.mjd)
    flux = a.fit.flux + t * (b.fit.flux - a.fit.flux)
    alpha = _wrap(a.fit.alpha + t * _wrap(b.fit.alpha - a.fit.alpha))
    beta = _wrap(a.fit.beta + t * _wrap(b.fit.beta - a.fit.beta))
    return flux, alpha, beta


def disk_of(vis, geometry, spacing, flux, alpha, beta, unit_disk, present=None):
    """The DiskFit of given flux and gradient on a plane's samples: where the
    disk centre appears, and the robust rms of the residuals over the flux
    (as fit_disk reports its own)."""
    keep = independent_samples() if present is None else independent_samples() & (present > 0)
    g = ground_baselines(1.0)
    phase = np.exp(-1j * (alpha * g[..., 0] + beta * g[..., 1]))
    r = (vis - flux * unit_disk * phase)[keep]
    r = np.concatenate([r.real, r.imag])
    rms = float(np.sqrt(np.median(r * r)) * 1.4826) / abs(flux) if flux else float("inf")
    l0, m0 = _gradient_to_offset(alpha, beta, _unit_projection(geometry, spacing, 0),
                                 _unit_projection(geometry, spacing, 1))
    return DiskFit(flux=float(flux), alpha=float(alpha), beta=float(beta),
                   west=float(-l0 / ARCSEC), north=float(m0 / ARCSEC), residual=rms)


def exposure(row):
    """Seconds from the start of a plane's first frame to the end of its last."""
    start, end = (np.datetime64(str(row[c]).strip(), "us") for c in ("START_UTC", "END_UTC"))
    return round(float((end - start) / np.timedelta64(1, "s")), 3)


def window_turns(fits_, good):
    """For each plane (in time order) how far its disk fit's gradient turned
    inside its window, in degrees per basic spacing, as the fits of the planes
    either side tell it: the slower of the two rates of change (a single step
    between two planes is no turn inside either window) times the window.
    Each rate is taken to the nearest good plane at least a window away, so
    that overlapping windows do not magnify the fits' own scatter. 0 where the
    plane's own fit or both neighbours' are not good."""
    def rate(a, b):
        step = np.degrees(np.abs(_wrap(np.array([b.fit.alpha - a.fit.alpha,
                                                 b.fit.beta - a.fit.beta]))))
        return float(step.max()) / max(abs(b.time.mjd - a.time.mjd) * 86400.0, 1e-3)
    def side(j, order, window):
        return next((i for i in order if good[i] and
                     abs(fits_[i].time.mjd - fits_[j].time.mjd) * 86400.0 >= window), None)
    out = []
    for j, f in enumerate(fits_):
        window = exposure(f.row)
        ends = [side(j, range(j - 1, -1, -1), window), side(j, range(j + 1, len(fits_)), window)]
        sides = [rate(fits_[i], f) for i in ends if i is not None and good[j]]
        out.append(min(sides) * window if sides else 0.0)
    return out


def plane_bits(row, aligned=False):
    """The QUALITY bits a plane's PLANES row gives (row: a dict of its
    columns): gradient jump, too few antennas, arm and line not tied. A column
    the products do not carry sets no bit. aligned: the run turned every block
    to its window's first gradient (--align-gradient, GRADALGN), so a jump
    inside the window no longer moves the sky."""
    bits = 0
    jump = row.get("GRADJUMP")
    if not aligned and jump is not None and np.isfinite(float(jump)) and abs(float(jump)) > GRADJUMP_LIMIT:
        bits |= GRADIENT_JUMP
    nant = row.get("NANT")
    if nant is not None and int(nant) < MIN_ANTENNAS:
        bits |= FEW_ANTENNAS
    if row.get("JUNCTION") is not None and int(row["JUNCTION"]) == 1:
        bits |= NOT_TIED
    return bits


@dataclass
class Judgement:
    """What judge_run decided for one plane: its QUALITY, the problems of its
    own fit in words, and the disk to use instead (None: its own)."""
    quality: int
    problems: list
    disk: tuple = None


def judge_run(fits_, aligned=False):
    """The Judgement of every plane of a run (PlaneFits in time order): each
    fit judged against its neighbours; a poor one replaced by the disk of the
    nearest good planes when there are any."""
    refs = reference_fluxes(fits_)
    problems = [fit_problems(f.fit, ref) for f, ref in zip(fits_, refs)]
    good = [not p for p in problems]
    turns = window_turns(fits_, good)
    out = []
    for j, (f, p) in enumerate(zip(fits_, problems)):
        quality = plane_bits(f.row, aligned)
        if not aligned and turns[j] > GRADJUMP_LIMIT:
            quality |= GRADIENT_JUMP
            p = p + [f"gradient turned by about {turns[j]:.1f} deg inside the window"]
        disk = None
        if not good[j]:
            quality |= FIT_POOR
            disk = neighbour_disk(fits_, j, good)
            if disk is not None:
                quality |= FROM_NEIGHBOURS
        out.append(Judgement(quality, p, disk))
    return out
