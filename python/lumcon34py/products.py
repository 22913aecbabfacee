"""Reading the products of a lumcon34 run: the two uv cubes, and the tables
PLANES and UVPOS that a run with ``--describe`` appends to each of them."""

import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from astropy.io import fits
from astropy.io.fits.verify import VerifyWarning
from astropy.table import Table
from astropy.time import Time

N_U, N_V = 57, 55  # samples along u (FITS axis 1, fastest) and v (FITS axis 2)


class ProductError(ValueError):
    """A product file that is damaged or is no product of lumcon34: a primary
    array that is no cube of 57 x 55 x n reals, a file that ends within its data
    or its tables, or tables that are not those lumcon34 writes. The message names
    the file and what is wrong."""


class MissingTablesError(ProductError):
    """A product without the tables PLANES and UVPOS (written without --describe)."""


# The columns of the tables that the readers use.
_PLANES_COLUMNS = ("PLANE", "CENTRE", "FRAME1", "FRAME2", "NFRAMES", "STORED", "MID_UTC")
_UVPOS_COLUMNS = {"U": N_U, "V": N_V}


@dataclass
class Products:
    """The calibrated visibilities of a run and what describes them.

    vis     complex array (n, 55, 57): vis[k - 1, l + 27, i + 28] is sample
            (i, l) of plane k, at u = u[i + 28], v = v[l + 27]
    times   astropy Time (UTC) of the n plane mid times; masked for a skipped plane
    stored  bool array (n,): the plane holds an image (False: skipped, all zero)
    u, v    spacings of the 57 columns and the 55 rows, in basic spacings
            (u positive towards the west, v towards the north)
    header  the primary header of the cosine product (exactly the specified one)
    planes  the PLANES table, one row per plane
    calmode the calibration mode of the run (CALMODE of the PLANES header: none,
            fixed, per-frame or per-frame phases only)
    history the run file lumcon34.inp as the HISTORY cards of the PLANES header
            hold it: one card per line, a line over 72 characters going on over
            the next card
    """

    vis: np.ndarray
    times: Time
    stored: np.ndarray
    u: np.ndarray
    v: np.ndarray
    header: fits.Header
    planes: Table
    calmode: str = ""
    history: tuple = ()

    @property
    def n(self):
        return self.vis.shape[0]


def product_names(prefix):
    """The cosine and sine product of a prefix (the run file's line 7)."""
    prefix = str(prefix)
    return Path(prefix + "c.fits"), Path(prefix + "s.fits")


def _check_layout(name, hdus):
    """ProductError unless the primary array is a cube of 57 x 55 x n reals and
    every HDU lies whole within the file."""
    h = hdus[0].header
    shape = tuple(h.get(f"NAXIS{i}") for i in range(1, (h.get("NAXIS") or 0) + 1))
    if h.get("BITPIX") != -32 or len(shape) != 3 or shape[:2] != (N_U, N_V):
        dims = " x ".join(str(d) for d in shape) or "no array"
        raise ProductError(f"{name}: the primary array is {dims} (BITPIX {h.get('BITPIX')}), "
                           f"not a cube of {N_U} x {N_V} x n planes of 32-bit reals")
    size = Path(name).stat().st_size
    for i, hdu in enumerate(hdus):
        info = hdus.fileinfo(i)
        end = info["datLoc"] + info["datSpan"]
        if i > 0 and not isinstance(hdu, fits.BinTableHDU):
            raise ProductError(f"{name}: the bytes at {info['hdrLoc']} after the data are no "
                               f"table: NAXIS3 = {shape[2]} does not describe the data")
        if end <= size:
            continue
        if i == 0:
            raise ProductError(f"{name}: the file ends within its data: NAXIS3 = {shape[2]} "
                               f"planes need {end} bytes, the file has {size}")
        raise ProductError(f"{name}: the file ends within its table {hdu.name or i}: "
                           f"{end} bytes needed, the file has {size}")
    if size > end:
        raise ProductError(f"{name}: {size - end} bytes follow its last part: NAXIS3 = "
                           f"{shape[2]} does not describe the data, or the file is no product")


def _open(name):
    """The HDUs of a product file, read whole and checked (_check_layout)."""
    try:
        with warnings.catch_warnings():
            # A header astropy cannot parse is a damaged file here, not a warning.
            warnings.simplefilter("error", VerifyWarning)
            hdus = fits.open(name, memmap=False, lazy_load_hdus=False)
    except FileNotFoundError:
        raise
    except (OSError, ValueError, TypeError, IndexError, KeyError, VerifyWarning) as e:
        size = Path(name).stat().st_size
        cut = f", cut short ({size} bytes, no whole number of 2880-byte blocks)" if size % 2880 else ""
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ProductError(f"{name}: not a readable FITS file{cut}: {first}") from e
    try:
        _check_layout(name, hdus)
    except BaseException:
        hdus.close()
        raise
    return hdus


# What the two products of one run share in their primary headers: the times
# and frames of the run.
_PAIR_KEYS = ("NAXIS3", "DATE-OBS", "TIME-OBS", "STRT-OBS", "END-OBS", "STARTFRM", "ENDFRM")
# ... and in their PLANES tables: every plane's frames and time.
_PAIR_COLUMNS = ("PLANE", "STORED", "FRAME1", "FRAME2", "NFRAMES", "MID_UTC")


def _not_a_pair(cname, sname, what, cval, sval):
    return ProductError(f"{cname} and {sname} are not the two products of one run: {what} is "
                        f"{cval!r} in {Path(cname).name} and {sval!r} in {Path(sname).name} "
                        "(one was written by another run)")


def _check_pair_headers(cname, ch, sname, sh):
    """ProductError naming both files when their primary headers show two runs."""
    for key in _PAIR_KEYS:
        if ch.get(key) != sh.get(key):
            raise _not_a_pair(cname, sname, key, ch.get(key), sh.get(key))


def _check_pair_tables(cname, cplanes, sname, splanes):
    """ProductError naming both files when their PLANES tables or run files
    (HISTORY) differ in what makes them one run's."""
    if len(cplanes) != len(splanes):
        raise _not_a_pair(cname, sname, "the number of planes", len(cplanes), len(splanes))
    for col in _PAIR_COLUMNS:
        for k, (a, b) in enumerate(zip(cplanes[col], splanes[col])):
            if str(a).strip() != str(b).strip():
                raise _not_a_pair(cname, sname, f"PLANES {col} of plane {k + 1}", a, b)
    ch, sh = (tuple(str(h) for h in t.meta.get("HISTORY", ())) for t in (cplanes, splanes))
    if ch != sh:
        first = next((k for k, (a, b) in enumerate(zip(ch, sh)) if a != b), min(len(ch), len(sh)))
        raise _not_a_pair(cname, sname, f"the run file (HISTORY card {first + 1})",
                          ch[first] if first < len(ch) else "", sh[first] if first < len(sh) else "")


def read_cubes(prefix):
    """The visibilities c + i*s as an (n, 55, 57) complex array and the primary
    header of the cosine product; works with or without the tables. Raises
    ProductError naming the file when one is damaged."""
    cname, sname = product_names(prefix)
    with _open(cname) as fc, _open(sname) as fs:
        c, s = fc[0].data, fs[0].data
        header = fc[0].header.copy()
        if c is None or s is None:  # NAXIS3 = 0: no planes
            return np.zeros((0, N_V, N_U), complex), header
        if c.shape != s.shape or c.shape[1:] != (N_V, N_U):
            raise ProductError(f"{cname} {c.shape} and {sname} {s.shape} are not a pair of "
                               f"(n, {N_V}, {N_U}) cubes")
        _check_pair_headers(cname, fc[0].header, sname, fs[0].header)
        vis = np.empty(c.shape, complex)   # c + i s, without 1j * inf making the real part NaN
        vis.real, vis.imag = c, s
    return vis, header


def _missing_tables(name, hdus):
    others = [h.name or str(i) for i, h in enumerate(hdus) if i > 0]
    for have, lost in (("PLANES", "UVPOS"), ("UVPOS", "PLANES")):
        if have in others:
            return ProductError(f"{name}: it has the table {have} but not {lost}: "
                                f"the file is cut short or no product of lumcon34")
    if others:
        return ProductError(f"{name}: its extensions ({', '.join(others)}) are not the tables "
                            f"PLANES and UVPOS that lumcon34 --describe writes")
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


def _as_times(texts):
    """Time (UTC) of ISO texts; astropy's and ERFA's complaints as exceptions."""
    from erfa import ErfaWarning
    with warnings.catch_warnings():
        warnings.simplefilter("error", ErfaWarning)     # "dubious year": no time of ours
        t = Time(texts, format="isot", scale="utc", precision=3)
        t.utc.jd1                                       # noqa: B018 (checks the calendar)
    return t


def _bad_time(name, mids, stored):
    """ProductError naming the file and the first plane whose MID_UTC is no time."""
    for k, (text, ok) in enumerate(zip(mids, stored), 1):
        try:
            if ok:
                _as_times(text)
        except (ValueError, TypeError, Warning) as e:
            first = (str(e).strip().splitlines() or [type(e).__name__])[0].rstrip(": ")
            return ProductError(f"{name}: table PLANES: MID_UTC of plane {k} is {text!r}, no "
                                f"UTC time (yyyy-mm-ddThh:mm:ss.sss): {first}")
    return ProductError(f"{name}: table PLANES: the MID_UTC column holds no times")


def _plane_times(planes, stored, name=""):
    """Mid times (UTC) of the planes as one Time, masked where a plane was skipped."""
    mids = [str(t).strip() for t in planes["MID_UTC"]]
    if not any(stored):
        return Time(np.full(len(mids), np.nan), format="jd", scale="utc")
    fill = next(t for t, ok in zip(mids, stored) if ok)
    try:
        times = _as_times([t if ok else fill for t, ok in zip(mids, stored)])
    except (ValueError, TypeError, Warning):
        raise _bad_time(name, mids, stored) from None
    if not all(stored):
        times[~stored] = np.ma.masked
    return times


def _check_tables(name, hdus):
    """ProductError unless PLANES and UVPOS hold what lumcon34 writes in them."""
    for table, columns in (("PLANES", _PLANES_COLUMNS), ("UVPOS", tuple(_UVPOS_COLUMNS))):
        data = hdus[table].data
        have = [] if data is None or not hasattr(data, "names") else list(data.names)
        missing = [c for c in columns if c not in have]
        if missing:
            raise ProductError(f"{name}: table {table} has no column {', '.join(missing)}: "
                               f"these are not the tables lumcon34 --describe writes")
    uv = hdus["UVPOS"].data
    for col, n in _UVPOS_COLUMNS.items():
        if len(uv) < 1 or np.size(uv[col][0]) != n:
            raise ProductError(f"{name}: table UVPOS: column {col} does not hold {n} spacings")
    rows, planes = len(hdus["PLANES"].data), hdus[0].header["NAXIS3"]
    if rows != planes:
        raise ProductError(f"{name}: table PLANES has {rows} rows for NAXIS3 = {planes} planes")


def read_tables(name):
    """The PLANES table and the u, v spacings of one product file. Raises
    MissingTablesError for a product without the tables, ProductError for a
    damaged one."""
    with _open(name) as hdus:
        names = [h.name for h in hdus]
        if "PLANES" not in names or "UVPOS" not in names:
            raise _missing_tables(name, hdus)
        _check_tables(name, hdus)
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
    available, when the products carry no tables, and ProductError naming the
    file and what is wrong when one is damaged or no product of lumcon34."""
    cname, sname = product_names(prefix)
    planes, u, v = read_tables(cname)
    vis, header = read_cubes(prefix)
    if len(planes) != vis.shape[0]:
        raise ProductError(f"{cname}: PLANES has {len(planes)} rows for {vis.shape[0]} planes")
    try:
        splanes, _, _ = read_tables(sname)
    except MissingTablesError:
        raise _not_a_pair(cname, sname, "the tables PLANES and UVPOS", "present",
                          "absent") from None
    _check_pair_tables(cname, planes, sname, splanes)
    stored = np.asarray(planes["STORED"], dtype=bool)
    meta = planes.meta
    history = meta.get("HISTORY", ())
    history = tuple(str(h) for h in history) if not isinstance(history, str) else (history,)
    return Products(vis=vis, times=_plane_times(planes, stored, cname), stored=stored, u=u, v=v,
                    header=header, planes=planes, calmode=str(meta.get("CALMODE", "")).strip(),
                    history=history)
