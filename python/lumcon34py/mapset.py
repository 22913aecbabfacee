"""The maps already made in run folders (only whole sets of lummaps's), and
what is drawn from them landed whole under its name."""

import os
from pathlib import Path

from .maplanding import set_maps
from .mapmodel import MapError


def maps_of_runs(run_dirs):
    """The maps already in the runs' maps/ folders, in time order (a map's name
    is its UTC mid time); each file once however often its folder is given."""
    found = {}
    for d in run_dirs:
        if not Path(d).is_dir():
            raise MapError(f"{d}: no such run folder")
        maps = set_maps(d)
        if maps is None and list(Path(d, "maps").glob("map_*.fits")):
            raise MapError(f"{Path(d, 'maps')} holds maps but no manifest of lummaps (made by an "
                           "earlier lummaps or by hand): only a whole set of lummaps's is "
                           f"drawn; make them again with lummaps {d}")
        for path in maps or []:
            found.setdefault(path.resolve(), path)
    return sorted(found.values(), key=lambda path: path.name)


def write_from_maps_of_runs(run_dirs, out, draw, suffix=".png"):
    """draw(paths, tmp) of the maps already made in the runs, in time order, under
    a temporary name beside `out` (of this process: the file gets the usual
    permissions, not mkstemp's; it ends as `out` does, else in `suffix`, which
    tells the encoder the format), then renamed to `out`. Returns the maps."""
    paths = maps_of_runs(run_dirs)
    if not paths:
        where = f"{Path(run_dirs[0], 'maps')}" if len(run_dirs) == 1 else \
            f"the maps/ folders of the {len(run_dirs)} run folders given"
        raise MapError(f"no maps (map_*.fits) in {where}: make them first with lummaps RUN_DIR")
    out = Path(out)
    tmp = out.parent / f".{out.name}.{os.getpid()}{out.suffix or suffix}"
    try:
        draw(paths, tmp)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return paths
