"""Pictures of the flares: the day's light curve with every flare marked, and per
flare its light curve (start, peak and end marked) beside the map at its peak,
solar north up."""

import numpy as np


def _figure(*size):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt, plt.figure(figsize=size)


def _hours(curve):
    """Hours UTC of every frame (of the first frame's day)."""
    t0 = curve.time[0]
    day0 = (t0.mjd - np.floor(t0.mjd)) * 24.0
    return day0 + curve.sec / 3600.0


def plot_day(curve, base, flares, out, title):
    plt, fig = _figure(11, 4)
    ax = fig.add_subplot(1, 1, 1)
    h = _hours(curve)
    good = curve.good
    ax.plot(h[good], curve.flux[good], lw=0.7, color="k", label="correlated flux")
    ax.plot(h, base, lw=0.8, color="tab:blue", label="baseline")
    h0 = h[0] - curve.sec[0] / 3600.0
    for n, f in enumerate(flares, 1):
        ax.axvspan(h0 + f.start / 3600, h0 + f.end / 3600, color="tab:red", alpha=0.2)
        ax.annotate(str(n), (h0 + f.peak / 3600, curve.flux[f.i_peak]), color="tab:red",
                    xytext=(0, 4), textcoords="offset points", ha="center", fontsize=8)
    ax.set_yscale("symlog", linthresh=max(1.0, float(np.nanmedian(base)) * 2))
    ax.set_xlabel(f"hours UTC, {curve.time[0].isot[:10]}")
    ax.set_ylabel("correlated flux (correlator units)")
    ax.set_title(f"{title}: {len(flares)} flare(s)")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def _curve_panel(ax, curve, base, flare):
    h = (curve.sec - flare.peak)
    span = max(flare.end - flare.start, 10 * curve.frame_s)
    sel = curve.good & (curve.sec >= flare.start - 0.5 * span) & (curve.sec <= flare.end + 0.5 * span)
    ax.plot(h[sel], (curve.flux - base)[sel], color="k", lw=0.8)
    for t, name, c in ((flare.start, "start", "tab:green"), (flare.peak, "peak", "tab:red"),
                       (flare.end, "end", "tab:blue")):
        ax.axvline(t - flare.peak, color=c, lw=1, ls="--", label=name)
    ax.set_xlabel("seconds from the peak")
    ax.set_ylabel("excess correlated flux (correlator units)")
    ax.legend(fontsize=8)


def _map_panel(fig, path, position):
    import sunpy.map
    from matplotlib.colors import LogNorm
    m = sunpy.map.Map(str(path)).rotate(order=1)
    ax = fig.add_subplot(1, 2, 2, projection=m)
    data = m.data[np.isfinite(m.data)]
    import matplotlib
    cmap = matplotlib.colormaps["inferno"].copy()
    cmap.set_bad(cmap(0.0))
    cmap.set_under(cmap(0.0))
    im = m.plot(axes=ax, cmap=cmap, norm=LogNorm(vmin=1e3, vmax=max(float(data.max()), 1e4)))
    m.draw_limb(axes=ax, color="white", linewidth=0.8)
    if position is not None:
        import astropy.units as u
        from astropy.coordinates import SkyCoord
        c = SkyCoord(position[0] * u.arcsec, position[1] * u.arcsec, frame=m.coordinate_frame)
        ax.plot_coord(c, "c+", markersize=12)
    fig.colorbar(im, ax=ax, label="brightness temperature (K)", shrink=0.8)
    ax.set_title(f"at the peak {m.date.isot[:21]} UTC", fontsize=9)


def plot_flare(curve, base, flare, number, peak_map, position, out):
    plt, fig = _figure(12, 5)
    ax = fig.add_subplot(1, 2, 1)
    _curve_panel(ax, curve, base, flare)
    ax.set_title(f"flare {number}: peak {flare.extra.get('peak_utc', '')} UTC")
    if peak_map is not None:
        _map_panel(fig, peak_map, position)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)
