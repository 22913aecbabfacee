"""Imaging on the array's own lattice.

In a snapshot every sample lies on the lattice of one basic spacing: its
ground spacing g = (e, n) is a pair of integers (east, north), and its
projected (u, v, w) is e U_e + n U_n with U_e, U_n the projections of one
spacing east and north. A point of the sky at (l, m) (l east, m north, from
the phase centre) therefore gives the sample

    V(g) = exp(-2 pi i g . x),   x = (U_e . s, U_n . s),  s = (l, m, n - 1)

with x its position on the lattice's torus (period 1 in both coordinates).
On an N x N grid of x = j / N the dirty map

    D(j) = sum_g W_g V_g exp(+2 pi i g . j / N) / sum_g W_g

is one FFT, exact for any N (the sum is a trigonometric polynomial evaluated
at the grid's points), and so is the beam (V = 1): it is exactly
shift-invariant and periodic on the torus, the dirty map of point components
on grid points is their circular convolution with it, and the model's samples
are one FFT back, exact at the sample points. A CLEAN there with major cycles
through the same FFT has no gridding error, no image edge and no alias. The
flat array's w term is part of the coordinate change x(l, m) and is taken
into account exactly when the map is read on the sky's pixels.
"""

import functools
from dataclasses import dataclass

import numpy as np
from scipy import fft, ndimage

from .geometry import ground_baselines, project
from .products import N_V

ARCSEC_RAD = np.pi / (180 * 3600)
FINE = 2                   # the residual map for the map's pixels: this much finer
GRID = 512                 # lattice pixels per period: 2.4 arcsec at the zenith
HALF = slice(N_V // 2, N_V)  # rows of the samples with v >= 0 (the others are their conjugates)


def half_spacings():
    """(east, north) integer ground spacings of the (28, 57) samples with v >= 0."""
    g = np.rint(ground_baselines(1.0)[HALF]).astype(int)
    return g[..., 0], g[..., 1]


@dataclass
class LatticeFrame:
    """A snapshot's lattice: ue, un the (u, v, w) of one spacing east and
    north (wavelengths); j2 the 2 x 2 part on (l, m), w3 the part on n - 1."""

    ue: np.ndarray
    un: np.ndarray

    @property
    def j2(self):
        return np.array([self.ue[:2], self.un[:2]])

    @property
    def w3(self):
        return np.array([self.ue[2], self.un[2]])

    def position(self, l, m, lc=0.0, mc=0.0):
        """Torus position (x_e, x_n) of sky offsets (l, m) from the phase
        centre, which itself lies (lc, mc) from the point where w vanishes
        (the disk centre): x = J2 (l, m) + w3 (n - 1), n at (l + lc, m + mc)."""
        nm1 = np.sqrt(1 - (l + lc) ** 2 - (m + mc) ** 2) - 1
        return (self.ue[0] * l + self.ue[1] * m + self.ue[2] * nm1,
                self.un[0] * l + self.un[1] * m + self.un[2] * nm1)

    def sky(self, xe, xn, lc=0.0, mc=0.0):
        """The sky offsets (l, m) at torus position (x_e, x_n), the inverse of
        position (the w term solved by iteration: it changes slowly)."""
        inv = np.linalg.inv(self.j2)
        l = m = 0.0
        for _ in range(6):
            nm1 = np.sqrt(1 - (l + lc) ** 2 - (m + mc) ** 2) - 1
            re, rn = xe - self.w3[0] * nm1, xn - self.w3[1] * nm1
            l, m = inv[0, 0] * re + inv[0, 1] * rn, inv[1, 0] * re + inv[1, 1] * rn
        return l, m


def lattice_frame(geometry, spacing):
    """LatticeFrame of a PlaneGeometry, basic spacing `spacing` wavelengths."""
    args = (geometry.ha_deg, geometry.dec_deg, geometry.lat_deg)
    return LatticeFrame(project(spacing, 0.0, *args), project(0.0, spacing, *args))


@dataclass
class CleanResult:
    """What a CLEAN on the lattice leaves: model the components (k, 3: position
    along e and n in lattice pixels, anywhere on the torus, and flux), residual
    the residual map (a point of flux F has peak F),
    model_vis the components' samples (28, 57), rms the robust rms of the
    residual map, peak its largest |value|, threshold the depth reached for,
    converged whether the residual fell below it."""

    model: np.ndarray
    residual: np.ndarray
    model_vis: np.ndarray
    rms: float
    peak: float
    threshold: float
    converged: bool
    components: int
    major_cycles: int


def robust_rms(image):
    """1.4826 times the median absolute deviation: the noise, not the sources
    (over every sixth pixel each way: the noise is many pixels wide)."""
    sub = image[::6, ::6]
    med = np.median(sub)
    return float(1.4826 * np.median(np.abs(sub - med)))


MINOR_FRACTION = 0.05      # a minor cycle works down to this fraction of its starting peak
MAX_ACTIVE = 1000          # pixels a minor cycle keeps track of at most
MAX_MAJOR = 40             # major cycles at most
MASK_SIGMA = 5.0           # CLEAN everywhere down to this many sigma, then in the mask
DEEPER = 0.8               # minor cycles go this much below the threshold: the next major
                           # cycle then finds the noise peaks they raised below it


@functools.lru_cache(maxsize=4)
def _beam_expansion(n, weight_bytes, shape):
    weights = np.frombuffer(weight_bytes).reshape(shape)
    return LatticeImager(n)._expansion(weights)


class LatticeImager:
    """Dirty maps, beams, model samples and CLEAN on the lattice of one basic
    spacing (grid x grid pixels over one period). Keeps the sample indices
    (the same for every plane) and nothing of any plane between calls.

    A component lies anywhere on the torus, not on a pixel: its samples are
    summed exactly; in a minor cycle its beam on the pixels is the exact
    beam's second-order Taylor expansion about the nearest pixel (made with
    the beam's exact derivatives), and every major cycle makes the residual
    exact again. A point source between pixels is then one component, not a
    cluster of them whose errors ring along the array's arms."""

    def __init__(self, grid=GRID):
        self.n = grid
        east, north = half_spacings()
        self.east, self.north = east, north
        # the half-plane's columns beyond the longest north spacing are empty:
        # the FFTs are made over the others alone (the same sums, less work)
        self.cols = int(north.max()) + 1
        self.flat = self._cells(grid)
        # on the v = 0 row both a sample and its conjugate are present: once
        # each; every other sample stands for its conjugate too
        self.count = np.where(north == 0, 1.0, 2.0)

    def _cells(self, n):
        return ((self.east % n) * self.cols + self.north).ravel()

    def image(self, vis, weights, fine=1):
        """The map sum W V exp(+2 pi i g . j / N) / sum W over the full set of
        samples and conjugates, from the (28, 57) samples with v >= 0; with
        fine > 1 on a grid that many times finer (the same trigonometric
        polynomial read at more points). Single precision (float32)."""
        n = self.n * fine
        flat = self.flat if fine == 1 else self._cells(n)
        wv = (np.asarray(weights) * vis).ravel()
        size = n * self.cols
        grid = np.empty(size, np.complex64)
        grid.real = np.bincount(flat, wv.real, size)
        grid.imag = np.bincount(flat, wv.imag, size)
        total = float(np.sum(self.count * weights))
        # the 2-D inverse real FFT in its two steps, the second padding the
        # empty columns
        half = fft.ifft(grid.reshape(n, self.cols), axis=0, overwrite_x=True)
        out = fft.irfft(half, n=n, axis=1)
        out *= n * n / total
        return out

    def beam(self, weights):
        """The dirty beam: the map of a unit point on the torus's origin."""
        return self.image(np.ones(self.east.shape, complex), weights)

    def beam_expansion(self, weights):
        """The beam and its exact first and second derivatives along the two
        lattice axes, per pixel, over two periods each way: (2 grid, 2 grid, 6)
        float32, the last axis B, B_e, B_n, B_ee, B_en, B_nn (a pixel's six side
        by side, and the beam of a component on any pixel a plain offset into
        it: a minor cycle reads them together). The same for every plane with
        the same weights (on the lattice the beam does not depend on the
        projection): made once per process for each."""
        w = np.ascontiguousarray(weights, float)
        return _beam_expansion(self.n, w.tobytes(), w.shape)

    def _expansion(self, weights):
        k = 2j * np.pi / self.n
        one = np.ones(self.east.shape, complex)
        e, n = self.east, self.north
        terms = [self.image(f, weights) for f in
                 (one, k * e, k * n, (k * e) ** 2, k * k * e * n, (k * n) ** 2)]
        out = np.tile(np.stack(terms, axis=2), (2, 2, 1))
        out.flags.writeable = False
        return out

    def component_vis(self, comps):
        """The samples (28, 57) of components (k, 3: e pixel, n pixel, flux): exact."""
        if len(comps) == 0:
            return np.zeros(self.east.shape, complex)
        k = -2j * np.pi / self.n        # east depends on the column alone, north on the row
        along_e = np.exp(k * np.outer(comps[:, 0], self.east[0]))
        along_n = np.exp(k * np.outer(comps[:, 1], self.north[:, 0]))
        return (along_n * comps[:, 2:3]).T @ along_e

    def clean(self, vis, weights, model=None, threshold=3.0, stop=0.0, niter=20000, gain=0.5,
              beam=None):
        """CLEAN of the samples vis (28, 57, v >= 0) with weights (0: no sample),
        from `model` (components, kept and added to): first everywhere down to
        MASK_SIGMA times the residual's robust rms, then within a pixel of the
        components found (the mask) down to `threshold` times it (never below
        `stop`). Minor cycles on the brightest pixels, major cycles through the
        exact FFT. beam: beam_expansion of the weights when already made."""
        beam = self.beam_expansion(weights) if beam is None else beam
        model = np.zeros((0, 3)) if model is None else model
        mvis = self.component_vis(model)
        done = cycles = 0
        mask = None
        while True:
            resid = self.image(vis - mvis, weights)
            rms = robust_rms(resid)
            level = max(threshold * rms, stop)
            wide = max(MASK_SIGMA * rms, level)
            peak = float(np.abs(resid).max())
            if mask is None and peak <= wide:
                mask = self._mask(model)
            goal = level if mask is not None else wide
            inside = float(np.abs(resid.ravel()[mask]).max(initial=0)) if mask is not None else peak
            if inside <= goal or done >= niter or cycles >= MAX_MAJOR:
                break
            new = self._minor(resid, beam, max(DEEPER * goal, MINOR_FRACTION * inside),
                              gain, niter - done, mask)
            model = np.concatenate([model, new])
            mvis = mvis + self.component_vis(new)
            done += len(new)
            cycles += 1
        ok = mask is not None and inside <= level
        return CleanResult(model, resid, mvis, rms, peak, level, ok, done, cycles)

    def _mask(self, comps):
        """Flat boolean mask of the pixels within one of a component."""
        n = self.n
        m = np.zeros(n * n, bool)
        if len(comps):
            ce, cn = np.rint(comps[:, 0]).astype(int), np.rint(comps[:, 1]).astype(int)
            for de in (-1, 0, 1):
                for dn in (-1, 0, 1):
                    m[((ce + de) % n) * n + (cn + dn) % n] = True
        return m

    def _minor(self, resid, beam, floor, gain, budget, mask=None):
        """Hogbom CLEAN on the pixels of |resid| above floor (within mask, a
        flat boolean, when given): each component at the sub-pixel peak of a
        parabola through the brightest pixel and its neighbours, its beam
        (second-order expansion) subtracted from those pixels. Returns the
        components (k, 3). The beam's terms on the active pixels are gathered
        once for each pixel that takes components (a source takes many)."""
        flat = np.abs(resid).ravel()
        act = np.flatnonzero((flat >= floor) if mask is None else (flat >= floor) & mask)
        if act.size > MAX_ACTIVE:
            act = np.sort(act[np.argpartition(flat[act], -MAX_ACTIVE)[-MAX_ACTIVE:]])
        rflat = resid.ravel()           # a view: the active pixels written back at the end
        vals = rflat[act]
        axy = np.divmod(act, self.n)
        # pixel (e, n) is row e * 2N + n of the doubled beam: the beam of a
        # component on active pixel i, at the active pixels, is its rows
        # at - at[i] + N (2N + 1) (no wrap needed)
        at = axy[0] * (2 * self.n) + axy[1]
        origin = self.n * (2 * self.n + 1)
        table = beam.reshape(-1, 6)
        patches = {}
        out = []
        for _ in range(budget):
            i = int(np.argmax(np.abs(vals)))
            v = float(vals[i])
            if abs(v) < floor:
                break
            if i not in patches:
                patches[i] = self._patch(act, axy, i, table[at + (origin - at[i])], rflat)
            px, py, terms, near = patches[i]
            de, dn = _subpixel([float(vals[k]) if k >= 0 else s for k, s in near], v)
            c = gain * v
            out.append((px + de, py + dn, c))
            vals -= terms @ np.array([c, -c * de, -c * dn, 0.5 * c * de * de, c * de * dn,
                                      0.5 * c * dn * dn], np.float32)
        rflat[act] = vals
        return np.array(out, float).reshape(-1, 3)

    def _patch(self, act, axy, i, terms, rflat):
        """For a component on active pixel i (at px, py), with `terms` the
        beam's six terms (B, B_e, B_n, B_ee, B_en, B_nn) on the active pixels
        (k, 6): (px, py, terms, of its four neighbours (e - 1, e + 1, n - 1,
        n + 1) the place among the active pixels (-1: not active) and value,
        which stands for those not active: a minor cycle does not change them)."""
        n = self.n
        px, py = int(axy[0][i]), int(axy[1][i])
        cells = np.array([((px - 1) % n) * n + py, ((px + 1) % n) * n + py,
                          px * n + (py - 1) % n, px * n + (py + 1) % n])
        pos = np.minimum(np.searchsorted(act, cells), act.size - 1)
        place = np.where(act[pos] == cells, pos, -1)
        return px, py, terms, list(zip(place.tolist(), rflat[cells].tolist()))


def _subpixel(near, value):
    """The sub-pixel offset (along e, n; at most half a pixel) of the peak of
    the parabolas through a pixel of `value` and its neighbours `near`
    (e - 1, e + 1, n - 1, n + 1), or none along an axis whose neighbours are
    not both below it (a peak shared with other emission)."""
    out = []
    sign = 1.0 if value > 0 else -1.0
    for lo, hi in ((near[0], near[1]), (near[2], near[3])):
        curv = (lo - 2 * value + hi) * sign
        off = 0.5 * (lo - hi) * sign / curv if curv < 0 else 0.0
        out.append(min(max(off, -0.5), 0.5))
    return out


def restoring_beam(frame, weights, east, north, centre=(0.0, 0.0)):
    """The Gaussian fitted to the dirty beam's main lobe on the sky, at sky
    offset `centre` (l, m radians from the disk centre: the w term's slope
    there enters the coordinate change). Returns (quadratic form q (2 x 2,
    the Gaussian is exp(-d^T q d) of offsets d = (l, m) radians), (bmaj, bmin
    arcsec, bpa degrees from celestial north through east)). The beam is
    summed directly over the samples on a small grid of offsets."""
    lc, mc = centre
    nc = np.sqrt(1 - lc * lc - mc * mc)
    jac = frame.j2 + np.outer(frame.w3, (-lc / nc, -mc / nc))
    w = np.where(north == 0, 1.0, 2.0) * weights
    ge, gn = east.ravel(), north.ravel()
    c = np.array([[np.sum(w.ravel() * ge * ge), np.sum(w.ravel() * ge * gn)],
                  [0.0, np.sum(w.ravel() * gn * gn)]]) / np.sum(w)
    c[1, 0] = c[0, 1]
    curv = 2 * np.pi ** 2 * jac.T @ c @ jac          # beam ~ 1 - d^T curv d at its peak
    half = 1.6 / np.sqrt(np.linalg.eigvalsh(curv)[0])  # beyond the half-power width
    d = np.linspace(-half, half, 15)
    dl, dm = (a.ravel() for a in np.meshgrid(d, d))
    xe, xn = jac @ np.stack([dl, dm])
    b = np.cos(2 * np.pi * (np.outer(xe, ge) + np.outer(xn, gn))) @ w.ravel() / np.sum(w)
    use = b > 0.3
    a = np.stack([dl[use] ** 2, 2 * dl[use] * dm[use], dm[use] ** 2], axis=1)
    coef, *_ = np.linalg.lstsq(a * b[use, None], -np.log(b[use]) * b[use], rcond=None)
    q = np.array([[coef[0], coef[1]], [coef[1], coef[2]]])
    lam, vec = np.linalg.eigh(q)
    fwhm = 2 * np.sqrt(np.log(2) / lam) / ARCSEC_RAD
    bpa = (np.degrees(np.arctan2(vec[0, 0], vec[1, 0])) + 90) % 180 - 90
    return q, (float(fwhm[0]), float(fwhm[1]), float(bpa))



@dataclass
class MapGrid:
    """The map's pixels: size a side, pixel arcsec, centre (west, north) arcsec
    on the sky from the disk centre (celestial axes); image[row, col], the
    columns towards the west, the rows towards the north."""

    size: int
    pixel: float
    centre: tuple

    def offsets(self):
        """(l, m) radians from the disk centre of every pixel (l east, m north)."""
        x = (np.arange(self.size) - self.size // 2) * self.pixel
        west, north = np.meshgrid(x + self.centre[0], x + self.centre[1])
        return -west * ARCSEC_RAD, north * ARCSEC_RAD


@functools.lru_cache(maxsize=4)
def _sky_terms(size, pixel, centre):
    """(3, size * size): l, m and n - 1 of every pixel of a MapGrid (the same
    for every plane of a run: made once per process)."""
    l, m = MapGrid(size, pixel, centre).offsets()
    out = np.stack([l.ravel(), m.ravel(), np.sqrt(1 - l.ravel() ** 2 - m.ravel() ** 2) - 1])
    out.flags.writeable = False
    return out


def lattice_map(residual, components, frame, shift, grid, q, imager):
    """The restored map on the map's pixels: the residual (made on a grid
    FINE times finer than the lattice's) read at each pixel's exact torus
    position (the w term included; linear between its points, periodic), plus
    every component restored with the Gaussian q at its own sky position.
    shift: torus position of the disk centre (the samples' gradient), so
    that a pixel at (l, m) lies at frame.position(l, m) + shift. A point of
    flux F peaks at F."""
    n, big = imager.n, residual.shape[0]
    terms = _sky_terms(grid.size, float(grid.pixel), tuple(map(float, grid.centre)))
    # frame.position of every pixel, in points of the residual's grid (the
    # read wraps them onto the period)
    jac = big * np.array([frame.ue, frame.un], float)
    coords = (jac @ terms + big * np.array(shift, float)[:, None]).reshape(2, grid.size, grid.size)
    out = ndimage.map_coordinates(residual, coords, order=1, mode="grid-wrap")
    _add_components(out, components, frame, shift, grid, q, n)
    return out


def _component_sky(model, frame, shift, grid, n):
    """(l, m, flux) of every component and of its copies one period away that
    may fall on the map (for a map wider than a period)."""
    je, jn, flux = model[:, 0], model[:, 1], model[:, 2]
    lc, mc = -grid.centre[0] * ARCSEC_RAD, grid.centre[1] * ARCSEC_RAD
    ce, cn = frame.position(lc, mc)
    xe = (je / n - shift[0] - ce + 0.5) % 1 - 0.5 + ce
    xn = (jn / n - shift[1] - cn + 0.5) % 1 - 0.5 + cn
    reach = (grid.size / 2 + 2) * grid.pixel * ARCSEC_RAD
    out = []
    for de in (-1, 0, 1):
        for dn in (-1, 0, 1):
            cl, cm = frame.sky(xe + de, xn + dn)
            keep = (np.abs(cl - lc) < reach) & (np.abs(cm - mc) < reach)
            out.append((cl[keep], cm[keep], flux[keep]))
    return [np.concatenate(a) for a in zip(*out)]


def _add_components(out, model, frame, shift, grid, q, n):
    """Adds every component, restored with the Gaussian exp(-d^T q d), to out."""
    cl, cm, flux = _component_sky(model, frame, shift, grid, n)
    if flux.size == 0:
        return
    step = grid.pixel * ARCSEC_RAD
    reach = 3.1 / np.sqrt(np.linalg.eigvalsh(q)[0])     # the Gaussian below 1e-4 of its peak
    h = int(np.ceil(reach / step))
    col0 = np.rint((-cl / ARCSEC_RAD - grid.centre[0]) / grid.pixel).astype(int) + grid.size // 2
    row0 = np.rint((cm / ARCSEC_RAD - grid.centre[1]) / grid.pixel).astype(int) + grid.size // 2
    k = np.arange(-h, h + 1)
    cols = col0[:, None, None] + k[None, None, :]
    rows = row0[:, None, None] + k[None, :, None]
    dl = -((cols - grid.size // 2) * step + grid.centre[0] * ARCSEC_RAD) - cl[:, None, None]
    dm = ((rows - grid.size // 2) * step + grid.centre[1] * ARCSEC_RAD) - cm[:, None, None]
    g = flux[:, None, None] * np.exp(-(q[0, 0] * dl ** 2 + 2 * q[0, 1] * dl * dm + q[1, 1] * dm ** 2))
    rows, cols = np.broadcast_arrays(rows, cols)
    on = (rows >= 0) & (rows < grid.size) & (cols >= 0) & (cols < grid.size)
    out.ravel()[:] += np.bincount((rows[on] * grid.size + cols[on]), g[on], out.size)
