"""Reading the products of a lumcon34 run: the two uv cubes, and the tables
PLANES and UVPOS that a run with ``--describe`` appends to each of them."""

from dataclasses import dataclass
from pathlib import Path

import numpy as np
from astropy.io import fits
from astropy.table import Table
from astropy.time import Time

N_U, N_V = 57, 55  # samples along u (FITS axis 1, fastest) and v (FITS axis 2)


class MissingTablesError(ValueError):
    """A product without the tables PLANES and UVPOS (written without --describe)."""


@dataclass
class Products:
    """The calibrated visibilities of a run and what describes them.

    vis     complex array (n, 55, 57): vis[k - 1, l + 27, i + 28] is sample
            (i, l) of plane k, at u = u[i + 28], v = v[l + 27]
    times   astropy Time (UTC) of the n plane mid times; masked for a skipped plane
    stored  bool array (n,): the plane holds an image (False: skipped, all zero)
    u, v    spacings of the 57 columns and the 55 rows, in basic spacings
            (u positive towards the west, v towards the north)
    header  the primary header of the cosine product
    planes  the PLANES table, one row per plane
    """

    vis: np.ndarray
    times: Time
    stored: np.ndarray
    u: np.ndarray
    v: np.ndarray
    header: fits.Header
    planes: Table

    @property
    def n(self):
        return self.vis.shape[0]


def product_names(prefix):
    """The cosine and sine product of a prefix (the run file's line 7)."""
    prefix = str(prefix)
    return Path(prefix + "c.fits"), Path(prefix + "s.fits")


def read_cubes(prefix):
    """The visibilities c + i*s as an (n, 55, 57) complex array and the primary
    header of the cosine product; works with or without the tables."""
    cname, sname = product_names(prefix)
    with fits.open(cname) as fc, fits.open(sname) as fs:
        c, s = fc[0].data, fs[0].data
        header = fc[0].header.copy()
        if c is None or s is None:  # NAXIS3 = 0: no planes
            return np.zeros((0, N_V, N_U), complex), header
        if c.shape != s.shape or c.shape[1:] != (N_V, N_U):
            raise ValueError(f"{cname} {c.shape} and {sname} {s.shape} are not a pair of "
                             f"(n, {N_V}, {N_U}) cubes")
        vis = c.astype(np.float64) + 1j * s.astype(np.float64)
    return vis, header


def _missing_tables(name, hdus):
    primary = hdus[0]
    shape = primary.data.shape if primary.data is not None else (0, N_V, N_U)
    keys = ", ".join(k for k in primary.header if k not in ("COMMENT", "HISTORY", ""))
    return MissingTablesError(
        f"{name} has no tables PLANES and UVPOS (the run was made without --describe).\n"
        f"Still available: the cubes ({shape[0]} planes of {shape[1]} x {shape[2]}; "
        f"read_cubes(prefix) gives the visibilities c + i*s) and the primary header "
        f"keywords {keys}.\n"
        f"Plane times follow from STARTFRM/ENDFRM and JST-STRT/JST-END with the image "
        f"increment; the spacings are the table IPOS of the user guide.")


def _plane_times(planes, stored):
    """Mid times (UTC) of the planes as one Time, masked where a plane was skipped."""
    mids = [str(t).strip() for t in planes["MID_UTC"]]
    if not any(stored):
        return Time(np.full(len(mids), np.nan), format="jd", scale="utc")
    fill = next(t for t, ok in zip(mids, stored) if ok)
    times = Time([t if ok else fill for t, ok in zip(mids, stored)], format="isot",
                 scale="utc", precision=3)
    if not all(stored):
        times[~stored] = np.ma.masked
    return times


def read_tables(name):
    """The PLANES table and the u, v spacings of one product file."""
    with fits.open(name) as hdus:
        names = [h.name for h in hdus]
        if "PLANES" not in names or "UVPOS" not in names:
            raise _missing_tables(name, hdus)
        planes = Table(hdus["PLANES"].data, meta=dict(hdus["PLANES"].header))
        for col in hdus["PLANES"].columns:
            if col.unit:
                planes[col.name].unit = col.unit
        for col in planes.colnames:
            if planes[col].dtype.kind in "SU":
                planes[col] = np.char.strip(planes[col].astype(str))
        uv = hdus["UVPOS"].data
        u = np.asarray(uv["U"][0], dtype=int)
        v = np.asarray(uv["V"][0], dtype=int)
    return planes, u, v


def read_products(prefix):
    """Everything a run with --describe wrote for the products PREFIXc.fits and
    PREFIXs.fits (see Products). Raises MissingTablesError, naming what is still
    available, when the products carry no tables."""
    cname, _ = product_names(prefix)
    planes, u, v = read_tables(cname)
    vis, header = read_cubes(prefix)
    if len(planes) != vis.shape[0]:
        raise ValueError(f"{cname}: PLANES has {len(planes)} rows for {vis.shape[0]} planes")
    stored = np.asarray(planes["STORED"], dtype=bool)
    return Products(vis=vis, times=_plane_times(planes, stored), stored=stored, u=u, v=v,
                    header=header, planes=planes)
