"""Flares in a run's light curve (the table lumcurve writes): a baseline that
follows the slow changes of the day, the noise from the data themselves, start,
peak and end found with hysteresis, nearby flares merged.

The light curve's correlated flux is the mean amplitude of the long spacings:
the quiet disk gives a floor there that changes slowly (elevation, the disk's
projection), and every compact source adds its flux. So:

- baseline: within each stretch of frames with the same antennas in use (a
  change of the antennas in use is a step of the floor, never a flare), the
  median in bins of `baseline_s` / 15, then a running median over 15 bins,
  interpolated to every frame; made again with the flares found left out (from
  their rise before the start to twice their decay after the end) until the
  flares hold (at most three times);
- noise: sigma = 1.4826 MAD of the frame-to-frame differences / sqrt 2, which
  the slow changes do not raise;
- a flare begins where the excess over the baseline exceeds the on-threshold
  max(on_sigma sigma, on_fraction baseline) for min_frames frames running, and
  lasts while it stays above the off-threshold max(off_sigma sigma,
  off_fraction baseline) (hysteresis);
- within one such interval the highest peak is a flare, its start and end the
  last frame before and the first after the peak where the excess is below
  edge_fraction of the peak (linearly interpolated between the frames); what
  lies outside them is searched again, a further peak counting only if it
  stands above both ends of its part by the on-threshold;
- flares less than merge_s apart are one.
"""

from dataclasses import dataclass, field

import numpy as np

# Quality bits of a flare (0: none of these).
Q_MARKED = 1        # frames absent or damaged within the flare
Q_ANTENNAS = 2      # the antennas in use changed within the flare
Q_EDGE = 4          # the flare begins or ends at the edge of the data
Q_NO_MAPS = 8       # no maps could be made
Q_POSITION = 16     # the position fit failed or lies off the source
Q_DISK = 32         # the peak map's QUALITY is not 0, or its quiet disk is off by over 5 %
QUALITY_TEXT = ("bits: 1 frames marked within the flare, 2 antennas in use changed, "
                "4 at the edge of the data, 8 no maps, 16 position fit failed, "
                "32 the peak map's QUALITY not 0 or its quiet disk off by over 5 % "
                "(position and flux unreliable)")


@dataclass
class Thresholds:
    baseline_s: float = 900.0
    on_sigma: float = 6.0
    off_sigma: float = 3.0
    on_fraction: float = 0.10
    off_fraction: float = 0.05
    min_frames: int = 3
    merge_s: float = 30.0
    edge_fraction: float = 0.05


@dataclass
class Curve:
    """The light curve: times (astropy Time), seconds from its first frame, the
    correlated flux, the frame status, the long pairs and antennas in use."""
    time: object
    sec: np.ndarray
    flux: np.ndarray
    status: np.ndarray
    pairs: np.ndarray
    antennas: np.ndarray
    frame: np.ndarray
    frame_s: float

    @property
    def good(self):
        return (self.status == 0) & np.isfinite(self.flux)


@dataclass
class Flare:
    start: float            # seconds from the curve's first frame
    peak: float
    end: float
    i_start: int            # frame indices: last below, peak, first below
    i_peak: int
    i_end: int
    excess_peak: float      # correlator units over the baseline
    quality: int = 0
    extra: dict = field(default_factory=dict)

    @property
    def rise(self):
        return self.peak - self.start

    @property
    def decay(self):
        return self.end - self.peak


def read_curve(path):
    """The light curve lumcurve wrote (its ECSV)."""
    from astropy.table import Table
    t = Table.read(str(path), format="ascii.ecsv")
    time = t["time"]
    sec = np.asarray((time - time[0]).to_value("s"), dtype=float)
    frame_s = 0.05 if t.meta.get("frame_seconds", 1.0) == 0.05 else 1.0
    if len(t) > 1:
        frame_s = float(np.median(np.diff(sec)))
    return Curve(time, sec, np.asarray(t["corr_flux"], dtype=float), np.asarray(t["status"], dtype=int),
                 np.asarray(t["pairs"], dtype=int), np.asarray(t["antennas"], dtype=int),
                 np.asarray(t["frame"], dtype=int), frame_s)


def _segments(curve):
    """Index ranges of frames with the same long pairs in use (the marked frames
    belong to the stretch they lie in)."""
    good = np.flatnonzero(curve.good)
    if good.size == 0:
        return []
    cuts = good[1:][np.diff(curve.pairs[good]) != 0]
    edges = [0, *cuts.tolist(), len(curve.flux)]
    return [(a, b) for a, b in zip(edges[:-1], edges[1:]) if b > a]


def _segment_baseline(sec, flux, use, window_s):
    """The baseline of one stretch: bin medians, a running median over 15 bins,
    interpolated; the values `use` marks only."""
    if not use.any():
        return None
    width = max(window_s / 15.0, 1e-9)
    bins = np.floor((sec - sec[0]) / width).astype(int)
    centres, medians = [], []
    for b in np.unique(bins[use]):
        sel = use & (bins == b)
        centres.append(np.median(sec[sel]))
        medians.append(np.median(flux[sel]))
    centres, medians = np.array(centres), np.array(medians)
    smooth = np.array([np.median(medians[max(0, k - 7):k + 8]) for k in range(len(medians))])
    return np.interp(sec, centres, smooth)


def baseline(curve, th, mask=None):
    """The baseline at every frame; `mask` marks frames to leave out (flares)."""
    use_all = curve.good & (~mask if mask is not None else True)
    base = np.full(len(curve.flux), np.nan)
    for a, b in _segments(curve):
        seg = _segment_baseline(curve.sec[a:b], curve.flux[a:b], use_all[a:b], th.baseline_s)
        if seg is None:  # every frame of the stretch in a flare: its lowest value
            ok = curve.good[a:b]
            seg = np.full(b - a, np.min(curve.flux[a:b][ok]) if ok.any() else np.nan)
        base[a:b] = seg
    return base


def noise_sigma(curve):
    """Robust per-frame noise: 1.4826 MAD of the differences of good neighbours / sqrt 2."""
    g = curve.good
    both = g[1:] & g[:-1]
    d = np.diff(curve.flux)[both]
    if d.size < 3:
        return float("nan")
    return float(1.4826 * np.median(np.abs(d - np.median(d))) / np.sqrt(2.0))


def _runs(flag):
    """(first, last) index pairs of the runs of True in `flag`."""
    f = np.concatenate([[False], flag, [False]]).astype(int)
    d = np.diff(f)
    return list(zip(np.flatnonzero(d == 1), np.flatnonzero(d == -1) - 1))


def hysteresis(excess, on, off, good, min_frames):
    """Intervals above `off` that hold at least min_frames running frames above `on`."""
    above_off = good & (excess > off)
    above_on = good & (excess > on)
    events = []
    for a, b in _runs(above_off):
        if any(y - x + 1 >= min_frames for x, y in _runs(above_on[a:b + 1])):
            events.append((int(a), int(b)))
    return events


def _crossing(sec, excess, good, i_peak, level, step, bound):
    """Where the excess, going from the peak by `step` (-1 or +1) no further
    than index `bound`, first falls below `level` in a good frame: the time
    interpolated from the last good frame before it, the frame index, and
    whether the bound came first."""
    last, j = i_peak, i_peak + step
    while (j >= bound) if step < 0 else (j <= bound):
        if good[j]:
            if excess[j] < level:
                f = (excess[last] - level) / max(excess[last] - excess[j], 1e-30)
                return float(sec[last] + f * (sec[j] - sec[last])), j, False
            last = j
        j += step
    return float(sec[last]), last, True


def describe(curve, excess, i_peak, lo, hi, th):
    """The flare peaking at i_peak within frames lo..hi: start, end, quality."""
    good = curve.good
    level = th.edge_fraction * excess[i_peak]
    start, i_start, cut0 = _crossing(curve.sec, excess, good, i_peak, level, -1, lo)
    end, i_end, cut1 = _crossing(curve.sec, excess, good, i_peak, level, +1, hi)
    q = 0
    span = slice(i_start, i_end + 1)
    if not good[span].all():
        q |= Q_MARKED
    if np.unique(curve.antennas[span][good[span]]).size > 1:
        q |= Q_ANTENNAS
    if (cut0 and lo == 0) or (cut1 and hi == len(excess) - 1):
        q |= Q_EDGE
    return Flare(start, float(curve.sec[i_peak]), end, i_start, i_peak, i_end, float(excess[i_peak]), q)


def split(curve, excess, on, interval, th):
    """The flares of one interval above the off-threshold: the highest peak, then
    the highest of what lies outside its start and end, and so on; a further
    peak must stand above both ends of its part by the on-threshold (the tail of
    a flare beside a later one is none)."""
    good = curve.good
    out, todo = [], [(interval, True)]
    while todo:
        (a, b), first = todo.pop()
        idx = np.arange(a, b + 1)
        idx = idx[good[idx]]
        if idx.size < th.min_frames:
            continue
        i_peak = int(idx[np.argmax(excess[idx])])
        rise = excess[i_peak] - max(excess[idx[0]], excess[idx[-1]])
        if not first and (i_peak in (idx[0], idx[-1]) or rise <= on[i_peak]):
            continue
        f = describe(curve, excess, i_peak, a, b, th)
        out.append(f)
        todo += [((a, f.i_start), False), ((f.i_end, b), False)]
    return out


def merge(flares, curve, excess, th):
    """Flares less than merge_s apart as one: the higher peak, the outer start and end."""
    out = []
    for f in sorted(flares, key=lambda f: f.start):
        if out and f.start - out[-1].end < th.merge_s:
            g = out[-1]
            hi = f if f.excess_peak > g.excess_peak else g
            lo_f = g if g.start <= f.start else f
            end_f = f if f.end >= g.end else g
            out[-1] = Flare(lo_f.start, hi.peak, end_f.end, lo_f.i_start, hi.i_peak, end_f.i_end,
                            hi.excess_peak, f.quality | g.quality)
        else:
            out.append(f)
    return out


def _find(curve, base, sigma, th):
    excess = curve.flux - base
    on = np.maximum(th.on_sigma * sigma, th.on_fraction * np.abs(base))
    off = np.maximum(th.off_sigma * sigma, th.off_fraction * np.abs(base))
    found = []
    for interval in hysteresis(excess, on, off, curve.good, th.min_frames):
        found += split(curve, excess, on, interval, th)
    return excess, merge(found, curve, excess, th)


def flare_mask(curve, flares):
    """The frames a flare may still raise: from its rise before the start to
    twice its decay after the end (an exponential tail falls by another factor
    of twenty or more there)."""
    mask = np.zeros(len(curve.flux), dtype=bool)
    for f in flares:
        lo = f.start - max(f.rise, 10 * curve.frame_s)
        hi = f.end + 2.0 * f.decay + 10 * curve.frame_s
        mask |= (curve.sec >= lo) & (curve.sec <= hi)
    return mask


def detect(curve, th=Thresholds(), passes=3):
    """The flares of a light curve, with the baseline and the noise used: the
    baseline is made again without the flares found until they hold."""
    sigma = noise_sigma(curve)
    base = baseline(curve, th)
    excess, flares = _find(curve, base, sigma, th)
    for _ in range(passes):
        if not flares:
            break
        base = baseline(curve, th, flare_mask(curve, flares))
        before = [(f.i_start, f.i_end) for f in flares]
        excess, flares = _find(curve, base, sigma, th)
        if [(f.i_start, f.i_end) for f in flares] == before:
            break
    return flares, base, sigma
