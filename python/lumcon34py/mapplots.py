"""Pictures of a day's maps with SunPy: an overview grid and a movie."""

import numpy as np


def _load(path):
    import sunpy.map
    return sunpy.map.Map(str(path))


def _draw(ax_map, ax, fig, vmax):
    """One map on a logarithmic scale from 1000 K (the quiet disk and compact
    sources a hundred times brighter both show); pixels below it, the negative
    sidelobes included, in the scale's darkest colour rather than left blank."""
    import matplotlib
    from matplotlib.colors import LogNorm
    cmap = matplotlib.colormaps["inferno"].copy()
    cmap.set_bad(cmap(0.0))
    cmap.set_under(cmap(0.0))
    im = ax_map.plot(axes=ax, cmap=cmap, norm=LogNorm(vmin=1e3, vmax=max(vmax, 1e4)))
    ax_map.draw_limb(axes=ax, color="white", linewidth=0.8)
    grid = ax_map.draw_grid(axes=ax, color="white", alpha=0.4, linewidth=0.5)
    for coord in grid:
        coord.set_ticklabel_visible(False)
    ax.set_title(ax_map.date.isot[:19] + " UTC", fontsize=9)
    return im


def _label_outer(ax, left, bottom):
    """Axis names only on the left column and the bottom row: a panel's name of
    its vertical axis would otherwise be drawn over the panel to its left."""
    for coord, keep in ((ax.coords[1], left), (ax.coords[0], bottom)):
        if not keep:
            coord.set_auto_axislabel(False)
            coord.set_axislabel("")


def plot_overview(paths, out, panels=6):
    """A grid of up to `panels` maps spread over the day, limb and heliographic
    grid drawn, one colour bar in kelvin."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    pick = [paths[int(j)] for j in np.unique(np.linspace(0, len(paths) - 1, min(panels, len(paths))).round())]
    maps = [_load(p) for p in pick]
    vmax = max(float(np.nanpercentile(m.data, 99.9)) for m in maps)
    cols = min(3, len(maps))
    rows = (len(maps) + cols - 1) // cols
    fig = plt.figure(figsize=(4 * cols + 1, 4 * rows))
    for k, m in enumerate(maps):
        ax = fig.add_subplot(rows, cols, k + 1, projection=m)
        im = _draw(m, ax, fig, vmax)
        _label_outer(ax, left=k % cols == 0, bottom=k + cols >= len(maps))
    fig.colorbar(im, ax=fig.axes, label="brightness temperature [K]", shrink=0.8)
    fig.savefig(out, dpi=80)
    plt.close(fig)


def write_movie(paths, out, fps=5):
    """A movie of all maps (matplotlib with ffmpeg)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.animation import FFMpegWriter
    first = _load(paths[0])
    vmax = float(np.nanpercentile(first.data, 99.9))
    fig = plt.figure(figsize=(6, 6))
    writer = FFMpegWriter(fps=fps)
    with writer.saving(fig, str(out), dpi=80):
        for p in paths:
            fig.clear()
            m = _load(p)
            ax = fig.add_subplot(1, 1, 1, projection=m)
            _draw(m, ax, fig, vmax)
            writer.grab_frame()
    plt.close(fig)
