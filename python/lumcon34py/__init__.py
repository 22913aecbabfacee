"""Reading the products of lumcon34 in Python.

    from lumcon34py import read_products, dirty_map, plot_plane, plot_quality
    p = read_products("day1")          # day1c.fits + day1s.fits of a run with --describe
    p.vis[k - 1]                       # plane k: (55, 57) complex, [v index, u index]
    p.times[k - 1].isot                # its mid time, UTC
    m = dirty_map(p, k)                # map[y north, x west], m.arcmin_per_pixel
    plot_plane(p, k).savefig("plane.png")
    plot_quality("run_dir").savefig("quality.png")

Solar maps (lummaps): geometry.products_geometry(p) gives the projected
(u, v, w) and antenna pair of every sample, disk.fit_disk the per-plane disk
fit, measurementset.write_ms a Measurement Set, solarmaps.make_maps the maps.
"""

from .maps import DEFAULT_SPACING, DirtyMap, dirty_map, ipos_table
from .plots import plot_plane, plot_quality
from .products import MissingTablesError, ProductError, Products, read_cubes, read_products, read_tables
from .quality import RunQuality, antenna_names, read_calib, run_prefix, run_quality

__all__ = [
    "DEFAULT_SPACING", "DirtyMap", "MissingTablesError", "ProductError", "Products", "RunQuality",
    "antenna_names", "dirty_map", "ipos_table", "plot_plane", "plot_quality", "read_calib",
    "read_cubes", "read_products", "read_tables", "run_prefix", "run_quality",
]
