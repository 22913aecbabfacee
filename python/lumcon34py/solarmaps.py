"""Maps of the Sun from a run's products, one helioprojective FITS map in kelvin
per stored plane, landed in RUN_DIR/maps as one set. A plane's way down: its
disk solved with the compact sources and judged (diskfits), its samples
imaged on the array's lattice (latticemaps; or with WSClean, wscleanmaps),
the disk added back and the map's file made (mapfiles); the set landed
(maplanding) and drawn (mapplots, from the sets of mapset)."""

import shutil
from pathlib import Path

from .diskfits import fit_run, settle_run
from .latticemaps import write_lattice_maps
from .mapchecks import check_products
from .maplanding import MapLanding
from .mapmodel import MapError, MapOptions, map_name
from .mapset import write_from_maps_of_runs
from .products import MissingTablesError, read_products
from .quality import RUN_FILE, run_prefix
from .samples import out_of_use_antennas
from .wscleanmaps import write_wsclean_maps

__all__ = ["MapError", "MapOptions", "make_maps", "products_prefix", "write_overview"]


def products_prefix(run_dir):
    """The product prefix of the run in run_dir, once its folder, run file and
    cosine product are there; else a MapError that says what to give instead."""
    if not run_dir.is_dir():
        raise MapError("no such run folder")
    if not (run_dir / RUN_FILE).is_file():
        raise MapError(f"no run file {RUN_FILE} in it: give the folder where lumcon34 ran")
    prefix = run_prefix(run_dir)
    if not Path(prefix + "c.fits").is_file():
        raise MapError(f"{prefix}c.fits not found: run lumcon34 --describe in {run_dir} first")
    return prefix


def read_described_products(prefix, run_dir):
    """The products of the run; a MapError that says how to add the tables
    when the run was made without --describe."""
    try:
        return read_products(prefix)
    except MissingTablesError:
        raise MapError(f"{prefix}c.fits has no tables PLANES and UVPOS (the run was made without "
                       f"--describe): run lumcon34 --describe --overwrite in {run_dir}, then "
                       "lummaps again") from None


def make_maps(run_dir, opts, overview=True, movie=False):
    """The maps of a run into RUN_DIR/maps/, landed as one set (maplanding):
    one run at a time, files made in a working folder, shown together; nothing
    is changed on failure. Returns the paths of the maps in time order."""
    run_dir = Path(run_dir)
    prefix = products_prefix(run_dir)
    if opts.imager == "wsclean" and shutil.which(opts.wsclean) is None:
        raise MapError(f"WSClean ({opts.wsclean}) not found: install Debian's wsclean, "
                       "or give --wsclean PATH")
    with MapLanding(run_dir) as landing:
        products = read_described_products(prefix, run_dir)
        if not products.stored.any():
            raise MapError(f"{prefix}c.fits: no stored plane")
        check_products(products, prefix)
        extras = ["diskfit.ecsv"] + (["overview.png"] if overview else []) + \
            (["movie.mp4"] if movie else [])
        landing.refuse_names_not_ours([map_name(t) for t in products.times[products.stored]]
                                      + extras)
        fits_ = sorted(fit_run(products, opts, out_of_use_antennas(run_dir)),
                       key=lambda f: f.time.mjd)
        fits_ = settle_run(fits_, products, opts)
        tmp = landing.work
        if opts.imager == "wsclean":
            names = write_wsclean_maps(fits_, tmp, opts, products, prefix)
        else:
            names = write_lattice_maps(fits_, tmp, opts, products, prefix)
        if overview:
            from .mapplots import plot_overview
            plot_overview([tmp / n for n in names], tmp / "overview.png")
        if movie:
            from .mapplots import write_movie
            write_movie([tmp / n for n in names], tmp / "movie.mp4")
        out = landing.land(names + extras, {"products": Path(prefix).name})
    return [out / n for n in names]


def write_overview(run_dirs, out, panels=6):
    """The overview of the maps already made in the runs (up to `panels` spread
    over all of them in time order) written whole to `out`: drawn under a
    temporary name beside it, then renamed. Returns the maps it chose from."""
    from .mapplots import plot_overview
    return write_from_maps_of_runs(run_dirs, out, lambda paths, tmp: plot_overview(paths, tmp, panels))
