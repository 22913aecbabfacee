"""Figures: one plane (dirty map and uv amplitudes) and the calibration of a run."""

import matplotlib
import numpy as np
from matplotlib.figure import Figure

from .maps import DEFAULT_SPACING, dirty_map
from .products import Products
from .quality import RunQuality, run_quality


def _time_text(products, plane):
    if not products.stored[plane - 1]:
        return "skipped image (all zero)"
    return products.times[plane - 1].isot + " UTC"


def plot_plane(products, plane=1, spacing=DEFAULT_SPACING, title=None):
    """A figure of plane `plane` (1-based) of `products` (a Products): the dirty
    map (north up, west right, arcminutes from the phase centre) and the log
    amplitudes of the 57 x 55 samples (u right, v up)."""
    if not isinstance(products, Products):
        raise TypeError("plot_plane needs the Products of read_products")
    m = dirty_map(products, plane, spacing=spacing)
    fig = Figure(figsize=(12, 5.6), layout="constrained")
    ax_map, ax_uv = fig.subplots(1, 2, width_ratios=[1.1, 1])
    im = ax_map.imshow(m.image, origin="lower", extent=m.extent, cmap="inferno")
    fig.colorbar(im, ax=ax_map, label="correlator units per beam")
    ax_map.set_xlabel(f"{m.x_direction} (arcmin)")
    ax_map.set_ylabel(f"{m.y_direction} (arcmin)")
    west, north, peak = m.peak()
    ax_map.plot(west, north, "c+", ms=14, mew=1.2)
    ax_map.set_title(f"dirty map, peak {peak:.4g} at {west:.2f}' W {north:.2f}' N\n"
                     f"pixel {m.arcmin_per_pixel * 60:.3f}\" (b = {spacing:g} wavelengths)")

    amp = np.abs(products.vis[plane - 1])
    with np.errstate(divide="ignore"):
        logamp = np.where(amp > 0, np.log10(np.where(amp > 0, amp, 1)), np.nan)
    im2 = ax_uv.imshow(logamp, origin="lower", cmap="viridis",
                       extent=(-28.5, 28.5, -27.5, 27.5), aspect="auto")
    fig.colorbar(im2, ax=ax_uv, label="log10 |V| (zero: blank)")
    ticks = [-28, -20, -14, -7, 0, 7, 14, 20, 28]
    ax_uv.set_xticks(ticks, [str(products.u[i + 28]) for i in ticks])
    vt = [-27, -20, -14, -7, 0, 7, 14, 20, 27]
    ax_uv.set_yticks(vt, [str(products.v[l + 27]) for l in vt])
    ax_uv.set_xlabel("u (basic spacings, west +; one column per sample)")
    ax_uv.set_ylabel("v (basic spacings, north +)")
    ax_uv.set_title("uv amplitudes")
    fig.suptitle(title or f"plane {plane} of {products.n}: {_time_text(products, plane)}")
    return fig


def _minutes(times):
    return (times - times[0]).to_value("min") if len(times) else np.zeros(0)


def _edges(x):
    """Cell edges around the centres x (a single centre gets a one-minute cell)."""
    if len(x) == 1:
        return np.array([x[0] - 0.5, x[0] + 0.5])
    mid = (x[1:] + x[:-1]) / 2
    return np.concatenate([[2 * x[0] - mid[0]], mid, [2 * x[-1] - mid[-1]]])


# Legends sit outside the data: above a heat map (right of its title), right
# of a line panel.
ABOVE = {"loc": "lower right", "bbox_to_anchor": (1.0, 1.0), "borderaxespad": 0.2,
         "fontsize": 7, "frameon": False}
RIGHT = {"loc": "upper left", "bbox_to_anchor": (1.01, 1.0), "borderaxespad": 0.0,
         "fontsize": 7}


def _heat_map(fig, ax, q, values, label, cmap, vmin=None, vmax=None):
    x = _edges(_minutes(q.times))
    data = np.ma.masked_array(values.T, mask=None if q.out_of_use is None else q.out_of_use.T)
    cm = matplotlib.colormaps[cmap].copy()
    cm.set_bad("0.75")
    mesh = ax.pcolormesh(x, np.arange(len(q.antennas) + 1) - 0.5, data, cmap=cm,
                         vmin=vmin, vmax=vmax, shading="flat")
    fig.colorbar(mesh, ax=ax, label=label)
    ax.set_yticks(range(0, len(q.antennas), 7), q.antennas[::7], fontsize=7)
    ax.set_ylim(len(q.antennas) - 0.5, -0.5)
    for boundary in (27.5, 55.5):
        ax.axhline(boundary, color="w", lw=0.8)
    off = q.antennas_out_of_use()
    if off:
        rows = [q.antennas.index(a) for a in off]
        ax.plot(np.full(len(rows), x[-1]), rows, "r<", ms=6, clip_on=False,
                label="out of use: " + " ".join(off))
    _mark_named(ax, q)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(**ABOVE)
    ax.set_ylabel("antenna")


def _mark_named(ax, q):
    """The antennas PLANES names at each plane's time: standing out or found
    unhealthy (OUTLIERS), left out by --auto-flag (FLAGGED)."""
    t = _minutes(q.times)
    for column, style, label in (("OUTLIERS", "o", "standing out or unhealthy"),
                                 ("FLAGGED", "x", "left out (--auto-flag)")):
        named = [(t[k], q.antennas.index(a)) for k, a in q.named(column) if a in q.antennas]
        if named:
            xs, ys = zip(*named)
            ax.plot(xs, ys, style, ms=4, mfc="none", mec="r", ls="none", label=label)


def _residuals(ax_phase, ax_amp, q, t):
    """The phase fit rms and the log-amplitude fit rms, each in its own panel."""
    p = q.planes
    for ax, prefix, label, unit in ((ax_phase, "PHRMS", "phase fit rms", " (deg)"),
                                    (ax_amp, "AMRMS", "log-amplitude fit rms", "")):
        for arm, style in (("NS", "o-"), ("EW", "s-")):
            ax.plot(t, p[f"{prefix}_{arm}"], style, ms=3, label=arm)
        ax.set_ylabel(label + unit)
        ax.legend(**RIGHT)
        if all(np.all(np.isnan(np.asarray(p[f"{prefix}_{arm}"], float))) for arm in ("NS", "EW")):
            ax.text(0.5, 0.5, f"no {label} recorded", transform=ax.transAxes,
                    ha="center", va="center", color="0.4")
    titles = [f"antennas {what}: " + " ".join(f"{a} ({n})" for a, n in sorted(counts.items()))
              for what, counts in (("standing out", q.outliers()),
                                   ("left out", q.outliers("FLAGGED"))) if counts]
    if titles:
        ax_phase.set_title("; ".join(titles), fontsize=9)


CONDITIONS = {-1: "no fit", 0: "converged", 10000: "call limit", 20000: "damping failed",
              30000: "bad arguments"}


def _conditions(ax, q, t):
    p = q.planes
    levels = list(CONDITIONS)
    for k, (col, style) in enumerate((("PHCOND_NS", "o"), ("PHCOND_EW", "s"),
                                      ("AMCOND_NS", "^"), ("AMCOND_EW", "v"))):
        codes = np.asarray(p[col], int)
        y = np.array([levels.index(c) if c in CONDITIONS else len(levels) for c in codes])
        ax.plot(t, y + (k - 1.5) * 0.08, style, ms=4, label=col.lower())
    ax.set_yticks(range(len(levels) + 1), list(CONDITIONS.values()) + ["other"], fontsize=7)
    ax.set_ylim(-0.5, len(levels) + 0.5)
    ax.set_ylabel("fit condition")
    ax.legend(**RIGHT)


def _antennas_in_use(ax, q, t):
    """The antennas each plane used (NANT), the names of those left out where they
    change, and the planes without N01 (JUNCTION: the arm and the line not tied)."""
    ax.step(t, q.planes["NANT"], "k-", where="mid", lw=1)
    ax.set_ylabel("antennas in use")
    ax.set_ylim(0, len(q.antennas) + 4)
    left = [set() for _ in t]
    for k, a in q.named("FLAGGED"):
        left[k].add(a)
    for k in range(len(t)):
        if left[k] and (k == 0 or left[k] != left[k - 1]):
            ax.annotate("out: " + " ".join(sorted(left[k])), (t[k], q.planes["NANT"][k]),
                        xytext=(0, -12), textcoords="offset points", fontsize=7, color="r")
    if "JUNCTION" in q.planes.colnames:
        for k in np.flatnonzero(np.asarray(q.planes["JUNCTION"], int) == 1):
            ax.axvspan(t[k] - 0.5 * _step(t), t[k] + 0.5 * _step(t), color="r", alpha=0.15, lw=0)


def _step(t):
    """The spacing of the plane times (1 for a single plane)."""
    return float(np.median(np.diff(t))) if len(t) > 1 else 1.0


def plot_quality(run_dir, prefix=None, quality=None):
    """A figure of a run's calibration against time, one quantity per panel: the
    phase and the gain of every antenna as two heat maps (from calib.dat;
    antennas out of use, gain 0, greyed and marked), the phase and the
    log-amplitude fit residuals, the fit condition codes and the antennas in use
    (PLANES). Legends sit outside the data."""
    q = quality if isinstance(quality, RunQuality) else run_quality(run_dir, prefix)
    fig = Figure(figsize=(11, 16), layout="constrained")
    axes = fig.subplots(6, 1, sharex=True, height_ratios=[3, 3, 1.3, 1.3, 1.4, 1])
    t = _minutes(q.times)
    if q.phases is not None and q.mode != "none":
        _heat_map(fig, axes[0], q, q.phases, "phase (deg)", "twilight", -180, 180)
        _heat_map(fig, axes[1], q, q.gains, "amplitude gain", "viridis")
    else:
        why = "no calib.dat" if q.phases is None else "no calibration (mode none)"
        for ax in axes[:2]:
            ax.text(0.5, 0.5, why, transform=ax.transAxes, ha="center", va="center")
    axes[0].set_title("antenna phases (calib.dat)", loc="left")
    axes[1].set_title("antenna amplitude gains (calib.dat)", loc="left")
    _residuals(axes[2], axes[3], q, t)
    _conditions(axes[4], q, t)
    _antennas_in_use(axes[5], q, t)
    start = q.times[0].isot if len(q.times) else "-"
    axes[5].set_xlabel(f"minutes after {start} UTC (plane mid times)")
    fig.suptitle(f"calibration: mode {q.mode}, {len(q.times)} stored planes")
    return fig
