"""A Measurement Set of a run's samples (python3-casacore): one row per antenna
pair and stored plane, TIME at the plane's mid time, UVW in metres towards the
Sun, one correlation (Stokes I), the 84 antennas at their ground positions."""

import shutil
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .geometry import (OBSERVING_HZ, antenna_name, antenna_positions,
                       independent_samples)

C_LIGHT = 299792458.0
SITE_LONGITUDE = 135.0        # degrees east
SITE_HEIGHT = 0.0             # metres above the ellipsoid
STOKES_I = 1                  # CORR_TYPE of Stokes I
CHANNEL_WIDTH = 1.0e6         # Hz; the samples are one channel


@dataclass
class MsPlane:
    """One plane as it goes into the Measurement Set.

    mjd_seconds  mid time (UTC, MJD in seconds), interval its length in seconds
    geometry     its PlaneGeometry (uvw in wavelengths, pairs)
    columns      name -> (55, 57) complex samples, e.g. {"DATA": ...}
    weight       (55, 57) imaging weights (WEIGHT), or None for all 1
    """

    mjd_seconds: float
    interval: float
    geometry: object
    columns: dict = field(default_factory=dict)
    weight: np.ndarray = None


def site_itrf(lat_deg):
    """Geocentric (x, y, z) metres of the junction antenna (WGS84) at latitude lat_deg."""
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    lat, lon = np.radians(lat_deg), np.radians(SITE_LONGITUDE)
    n = a / np.sqrt(1 - e2 * np.sin(lat) ** 2)
    return np.array([(n + SITE_HEIGHT) * np.cos(lat) * np.cos(lon),
                     (n + SITE_HEIGHT) * np.cos(lat) * np.sin(lon),
                     (n * (1 - e2) + SITE_HEIGHT) * np.sin(lat)])


def antenna_itrf(spacing_m, lat_deg):
    """(84, 3) geocentric positions of the antennas."""
    lat, lon = np.radians(lat_deg), np.radians(SITE_LONGITUDE)
    pos = antenna_positions()
    east, north = -pos[:, 0] * spacing_m, pos[:, 1] * spacing_m
    e_hat = np.array([-np.sin(lon), np.cos(lon), 0.0])
    n_hat = np.array([-np.sin(lat) * np.cos(lon), -np.sin(lat) * np.sin(lon), np.cos(lat)])
    return site_itrf(lat_deg) + east[:, None] * e_hat + north[:, None] * n_hat


def _fill_antennas(t, spacing_m, lat_deg):
    xyz = antenna_itrf(spacing_m, lat_deg)
    t.addrows(len(xyz))
    t.putcol("NAME", [antenna_name(k + 1) for k in range(len(xyz))])
    t.putcol("STATION", ["LUM34"] * len(xyz))
    t.putcol("TYPE", ["GROUND-BASED"] * len(xyz))
    t.putcol("MOUNT", ["ALT-AZ"] * len(xyz))
    t.putcol("POSITION", xyz)
    t.putcol("OFFSET", np.zeros_like(xyz))
    t.putcol("DISH_DIAMETER", np.full(len(xyz), 1.0))
    t.putcol("FLAG_ROW", np.zeros(len(xyz), bool))


def _fill_subtables(ms, spacing_m, phase_dir, times, lat_deg):
    from casacore.tables import table
    with table(ms + "/ANTENNA", readonly=False, ack=False) as t:
        _fill_antennas(t, spacing_m, lat_deg)
    with table(ms + "/SPECTRAL_WINDOW", readonly=False, ack=False) as t:
        t.addrows(1)
        t.putcell("NUM_CHAN", 0, 1)
        for col in ("CHAN_FREQ",):
            t.putcell(col, 0, np.array([OBSERVING_HZ]))
        for col in ("CHAN_WIDTH", "EFFECTIVE_BW", "RESOLUTION"):
            t.putcell(col, 0, np.array([CHANNEL_WIDTH]))
        t.putcell("REF_FREQUENCY", 0, OBSERVING_HZ)
        t.putcell("TOTAL_BANDWIDTH", 0, CHANNEL_WIDTH)
        t.putcell("NAME", 0, "34GHz")
        t.putcell("MEAS_FREQ_REF", 0, 5)   # TOPO
    with table(ms + "/POLARIZATION", readonly=False, ack=False) as t:
        t.addrows(1)
        t.putcell("NUM_CORR", 0, 1)
        t.putcell("CORR_TYPE", 0, np.array([STOKES_I], np.int32))
        t.putcell("CORR_PRODUCT", 0, np.zeros((1, 2), np.int32))
    with table(ms + "/DATA_DESCRIPTION", readonly=False, ack=False) as t:
        t.addrows(1)
        t.putcell("SPECTRAL_WINDOW_ID", 0, 0)
        t.putcell("POLARIZATION_ID", 0, 0)
    with table(ms + "/FIELD", readonly=False, ack=False) as t:
        t.addrows(1)
        for col in ("PHASE_DIR", "DELAY_DIR", "REFERENCE_DIR"):
            t.putcell(col, 0, np.array([phase_dir]))
        t.putcell("NAME", 0, "SUN")
        t.putcell("TIME", 0, times[0])
    with table(ms + "/OBSERVATION", readonly=False, ack=False) as t:
        t.addrows(1)
        t.putcell("TELESCOPE_NAME", 0, "LUM34")
        t.putcell("TIME_RANGE", 0, np.array([min(times), max(times)]))
        t.putcell("OBSERVER", 0, "")
        t.putcell("PROJECT", 0, "")


DIRECT = 5                    # casacore ColumnDesc::Direct | FixedShape: stored in the row
BUCKET_BYTES = 1 << 18
MAIN_COLUMNS = ["ANTENNA1", "ANTENNA2", "ARRAY_ID", "DATA_DESC_ID", "EXPOSURE", "FEED1", "FEED2",
                "FIELD_ID", "FLAG", "FLAG_ROW", "INTERVAL", "OBSERVATION_ID", "PROCESSOR_ID",
                "SCAN_NUMBER", "SIGMA", "STATE_ID", "TIME", "TIME_CENTROID", "UVW", "WEIGHT"]


def _main_description(names):
    """The data columns and the standard array columns with their shapes fixed:
    stored in the rows' own buckets rather than one indirect record per cell,
    which an imager would read with a seek and a read for every row and column."""
    from casacore.tables import makearrcoldesc, maketabdesc
    cols = [makearrcoldesc(n, 0j, shape=[1, 1], valuetype="complex", options=DIRECT)
            for n in names]
    cols += [makearrcoldesc("FLAG", False, shape=[1, 1], options=DIRECT),
             makearrcoldesc("WEIGHT", 0.0, shape=[1], valuetype="float", options=DIRECT),
             makearrcoldesc("SIGMA", 0.0, shape=[1], valuetype="float", options=DIRECT)]
    return maketabdesc(cols)


def _main_rows(planes, spacing_m):
    """The row columns of the main table: (pairs, uvw metres, time, interval, data).
    Each row's UVW is position(ANTENNA2) - position(ANTENNA1) projected, and
    its DATA the sample of the opposite baseline (ANTENNA2 is the sample's
    first antenna): V = sum I exp(+2 pi i (u l + v m + w (n - 1))) in the row's
    UVW, the orientation in which CASA-style imagers and WSClean read it (a
    source west of the centre lands west in their images).
    """
    keep = independent_samples()
    lam = C_LIGHT / OBSERVING_HZ
    pairs = np.concatenate([p.geometry.pairs[keep][:, ::-1] for p in planes]) - 1
    uvw = -np.concatenate([p.geometry.uvw[keep] for p in planes]) * lam
    per = int(keep.sum())
    time = np.repeat([p.mjd_seconds for p in planes], per)
    interval = np.repeat([p.interval for p in planes], per)
    data = {n: np.concatenate([p.columns[n][keep] for p in planes]).reshape(-1, 1, 1)
            for n in planes[0].columns}
    weight = np.concatenate([(np.ones(p.geometry.uvw.shape[:2]) if p.weight is None
                              else p.weight)[keep] for p in planes])
    return pairs, uvw, time, interval, data, weight


def write_ms(path, planes, phase_dir, spacing_m):
    """Writes the Measurement Set `path` (replaced when present) from MsPlane
    objects in time order. phase_dir: (ra, dec) radians of the field."""
    from casacore.tables import default_ms
    path = str(path)
    if Path(path).exists():
        shutil.rmtree(path)
    pairs, uvw, time, interval, data, weight = _main_rows(planes, spacing_m)
    rows_manager = {"TYPE": "StandardStMan", "NAME": "SSM", "SPEC": {"BUCKETSIZE": BUCKET_BYTES},
                    "COLUMNS": MAIN_COLUMNS + list(data)}
    dminfo = {"rows": rows_manager}   # casacore reads the managers' records, not their keys
    with default_ms(path, _main_description(list(data)), dminfo) as t:
        n = len(time)
        t.addrows(n)
        t.putcol("ANTENNA1", pairs[:, 0].astype(np.int32))
        t.putcol("ANTENNA2", pairs[:, 1].astype(np.int32))
        t.putcol("UVW", uvw)
        t.putcol("TIME", time)
        t.putcol("TIME_CENTROID", time)
        t.putcol("INTERVAL", interval)
        t.putcol("EXPOSURE", interval)
        t.putcol("WEIGHT", weight.reshape(n, 1).astype(np.float32))
        t.putcol("SIGMA", np.ones((n, 1), np.float32))
        t.putcol("FLAG", (weight <= 0).reshape(n, 1, 1))   # a sample without data
        t.putcol("SCAN_NUMBER", np.ones(n, np.int32))
        for name, values in data.items():
            t.putcol(name, values.astype(np.complex64))
    # The site as the planes were projected from it (the products' SITELAT).
    _fill_subtables(path, spacing_m, phase_dir, sorted(set(time)), planes[0].geometry.lat_deg)
    return path
