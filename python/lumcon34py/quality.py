"""The calibration of a whole run: calib.dat records against the plane times of
PLANES, with the fit residuals and condition codes."""

from dataclasses import dataclass
from pathlib import Path

import numpy as np
from astropy.table import Table
from astropy.time import Time

from .products import read_products
from .runcheck import run_prefix  # the run's product prefix, as lumcon34 gives it

N_ANT = 84
RUN_FILE = "lumcon34.inp"
CALIB_FILE = "calib.dat"


def antenna_names():
    """The antennas in the order of calib.dat: N01..N28, W01..W28, E01..E28."""
    return [f"{arm}{k:02d}" for arm in "NWE" for k in range(1, 29)]


def read_calib(path):
    """calib.dat as (phases in degrees, gains), each (records, 84) in the order of
    antenna_names(); a record is 84 phases x 0.01 degree then 84 gains x 1e-4."""
    data = Path(path).read_bytes()
    try:
        words = data.decode("ascii").split()
        values = np.array([int(w) for w in words], dtype=np.int64)
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: not a text file of integers: byte 0x{data[e.start]:02x} at "
                         f"offset {e.start} (a binary file, or another file under its name)") from None
    except (ValueError, OverflowError) as e:
        raise ValueError(f"{path}: not a stream of integers ({e})") from None
    if values.size % (2 * N_ANT) != 0:
        raise ValueError(f"{path}: {values.size} integers, not whole records of {2 * N_ANT}")
    records = values.reshape(-1, 2 * N_ANT)
    return records[:, :N_ANT] / 100.0, records[:, N_ANT:] / 10000.0


@dataclass
class RunQuality:
    """The calibration of a run, one entry per stored plane (in plane order).

    times        astropy Time (UTC) of the stored planes
    planes       the PLANES rows of the stored planes
    mode         the calibration mode in words ("none": no solution in calib.dat)
    antennas     names in calib.dat order (N01..N28, W01..W28, E01..E28)
    phases       (stored, 84) phases in degrees, or None without calib.dat
    gains        (stored, 84) amplitude gains, or None without calib.dat
    out_of_use   (stored, 84) True where calib.dat gives gain 0 (calibrated modes)
    """

    times: Time
    planes: Table
    mode: str
    antennas: list
    phases: np.ndarray = None
    gains: np.ndarray = None
    out_of_use: np.ndarray = None

    def antennas_out_of_use(self):
        """The antennas out of use in every record."""
        if self.out_of_use is None or len(self.out_of_use) == 0:
            return []
        return [a for a, off in zip(self.antennas, self.out_of_use.all(axis=0)) if off]

    def outliers(self, column="OUTLIERS"):
        """Every antenna PLANES names as standing out (or, with column "FLAGGED",
        as left out by lumcon34 --auto-flag), with the number of planes."""
        counts = {}
        for _, name in self.named(column):
            counts[name] = counts.get(name, 0) + 1
        return counts

    def named(self, column="OUTLIERS"):
        """(stored plane index, antenna name) of every name in a PLANES column of
        antenna names; none when the products lack the column."""
        if column not in self.planes.colnames:
            return []
        return [(k, name) for k, text in enumerate(self.planes[column])
                if not np.ma.is_masked(text) for name in str(text).split()]


def run_quality(run_dir, prefix=None):
    """The RunQuality of the run in `run_dir` (its products as lumcon34 names them
    unless `prefix` is given; calib.dat when it is there)."""
    run_dir = Path(run_dir)
    prods = read_products(prefix if prefix is not None else run_prefix(run_dir))
    planes = prods.planes[prods.stored]
    mode = str(planes["CALMODE"][0]) if len(planes) else str(prods.planes.meta.get("CALMODE", ""))
    q = RunQuality(times=prods.times[prods.stored], planes=planes, mode=mode,
                   antennas=antenna_names())
    calib = run_dir / CALIB_FILE
    if calib.exists():
        phases, gains = read_calib(calib)
        if len(phases) != len(planes):
            raise ValueError(f"{calib}: {len(phases)} records for {len(planes)} stored planes "
                             f"(is it from another run?)")
        q.phases, q.gains = phases, gains
        if mode != "none":
            q.out_of_use = gains == 0
    return q
