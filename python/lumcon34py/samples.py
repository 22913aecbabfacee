"""Which samples of a plane hold data.

A cell of the (55, 57) grid holds no data when one of its two antennas was out
of use (marked so in the ephemeris file: the run writes zeros there), left out
of the plane by --auto-flag (PLANES names it in FLAGGED), or when the cell was
never correlated (the centre, and any cell the products carry as an exact
zero). Such a cell is no measurement of zero: it is left out of every fit and
image (weight 0, flagged in the Measurement Set)."""

import functools
from pathlib import Path

import numpy as np

from .disk import ARCSEC
from .geometry import N_ANTENNAS, antenna_name, sample_areas, sample_pairs
from .quality import RUN_FILE

ANTENNA_INDEX = {antenna_name(k): k for k in range(1, N_ANTENNAS + 1)}
STATUS_COLUMNS = slice(150, 234)     # ephemeris file, line 1, columns 151-234: N01..N28, E28..E01, W01..W28


def antenna_indices(names):
    """Antenna indices (1..84) of names such as 'W05 E12' or ['N07']; names
    that are no antenna of the array are passed over."""
    if isinstance(names, str):
        names = names.split()
    return sorted({ANTENNA_INDEX[n] for n in names if n in ANTENNA_INDEX})


def plane_flagged(products, k):
    """The antennas PLANES names in FLAGGED for plane k (1-based): left out by
    --auto-flag; none without the column."""
    if "FLAGGED" not in products.planes.colnames:
        return []
    text = products.planes["FLAGGED"][k - 1]
    return [] if np.ma.is_masked(text) else str(text).split()


def present_cells(products, k, out_of_use=()):
    """(55, 57) weights of plane k (1-based): 1.0 where the sample holds data,
    0.0 where it does not (an antenna of the pair out of use or left out of
    the plane, or the cell an exact zero, as the centre always is)."""
    vis = products.vis[k - 1]
    present = (vis.real != 0) | (vis.imag != 0)
    absent = antenna_indices(list(out_of_use) + plane_flagged(products, k))
    if absent:
        present &= ~antenna_cells()[np.array(absent) - 1].any(axis=0)
    return present.astype(np.float64)


def out_of_use_antennas(run_dir):
    """The antennas marked out of use (status digit 1) in the ephemeris file
    that the run file in run_dir names on its line 4; none when either cannot
    be read (the cells of such antennas are exact zeros in the products then
    still tell them)."""
    run_dir = Path(run_dir)
    try:
        lines = (run_dir / RUN_FILE).read_text(errors="replace").splitlines()
        name = lines[3].rstrip("\r")[32:112].rstrip()
        first = (run_dir / name).read_text(errors="replace").splitlines()[0]
    except (OSError, IndexError):
        return []
    status = first.rstrip("\r")[STATUS_COLUMNS]
    return [antenna_name(j + 1) for j, c in enumerate(status) if c == "1"]


@functools.lru_cache(maxsize=1)
def antenna_cells():
    """(84, 55, 57) bool: the samples of each antenna (the centre, which pairs
    N01 with itself, belongs to none). The same for every plane: made once."""
    pairs = sample_pairs()
    cells = np.stack([(pairs == k).any(axis=-1) for k in range(1, N_ANTENNAS + 1)])
    cells[:, pairs[..., 0] == pairs[..., 1]] = False
    cells.flags.writeable = False
    return cells


def antennas_left_out(present):
    """Names of the antennas none of whose samples holds data in a plane
    (present: its present_cells), in correlator order."""
    have = (antenna_cells() & (present > 0)).any(axis=(1, 2))
    return [antenna_name(k + 1) for k in np.flatnonzero(~have)]


def imaging_weights(geometry, opts):
    """(55, 57) weights of a plane's samples. Uniform: each sample weighs the
    area of the (u, v) plane it stands for (the grid is 1 spacing apart in its
    middle and 16 at its edge; equal weights, natural, make a beam of the dense
    middle with a broad pedestal). Then a Gaussian taper whose image is
    opts.taper arcsec wide (full width at half maximum)."""
    w = sample_areas() if opts.weighting == "uniform" else np.ones(geometry.uvw.shape[:2])
    if opts.taper > 0:
        sigma = opts.taper * ARCSEC / np.sqrt(8 * np.log(2))
        r2 = geometry.uvw[..., 0] ** 2 + geometry.uvw[..., 1] ** 2
        w = w * np.exp(-2 * np.pi ** 2 * sigma ** 2 * r2)
    return w / w.max()