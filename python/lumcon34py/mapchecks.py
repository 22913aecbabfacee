"""What lummaps refuses to make maps from, each in one line naming the file and
the value: products whose geometry or samples are not finite, an imager's
image without a restoring beam; and the message of an imager that failed."""

import re
from pathlib import Path

import numpy as np


class MapInputError(ValueError):
    """Products or an image no map can be made from; the message names them."""


# The columns of PLANES a map is made from: the disk's radius and the
# direction the samples are projected towards.
GEOMETRY_COLUMNS = ("SOLR", "SOLP", "HA", "DEC")


def check_products(products, prefix):
    """MapInputError naming the product, the value and the plane when the basic
    spacing, a stored plane's radius, P angle, hour angle or declination, or its
    samples are not finite (or the spacing or the radius not positive)."""
    cname, sname = f"{prefix}c.fits", f"{prefix}s.fits"
    spacing = products.planes.meta.get("SPACWAVE", 170.0)
    try:
        ok = np.isfinite(float(spacing)) and float(spacing) > 0
    except (TypeError, ValueError):
        ok = False
    if not ok:
        raise MapInputError(f"{cname}: table PLANES: SPACWAVE = {spacing!r}, the basic spacing "
                            "in wavelengths, is not positive and finite: no map can be made")
    stored = np.flatnonzero(products.stored)
    for col in GEOMETRY_COLUMNS:
        if col not in products.planes.colnames:
            raise MapInputError(f"{cname}: table PLANES has no column {col}: no map can be made")
        values = np.asarray(products.planes[col], dtype=float)[stored]
        bad = ~np.isfinite(values) | ((values <= 0) if col == "SOLR" else False)
        if bad.any():
            k = int(stored[np.argmax(bad)])
            raise MapInputError(f"{cname}: table PLANES: {col} of plane {k + 1} is "
                                f"{values[np.argmax(bad)]}: "
                                f"{'not positive and finite' if col == 'SOLR' else 'not finite'}; "
                                "no map can be made from it")
    for part, name in ((products.vis.real, cname), (products.vis.imag, sname)):
        finite = np.isfinite(part[stored]).reshape(len(stored), -1).all(axis=1)
        if not finite.all():
            k = int(stored[np.argmin(finite)])
            raise MapInputError(f"{name}: plane {k + 1} holds samples that are not finite "
                                "(NaN or infinite): no map can be made from it")


def image_beam(header, image, plane):
    """(bmaj arcsec, bmin arcsec, bpa degrees) of the imager's image of a
    plane; MapInputError naming the image and the plane without one."""
    missing = [k for k in ("BMAJ", "BMIN", "BPA") if k not in header]
    if missing:
        raise MapInputError(f"{plane}: the imager's image {Path(image).name} has no "
                            f"{', '.join(missing)} (no restoring beam); no maps written")
    beam = (float(header["BMAJ"]) * 3600, float(header["BMIN"]) * 3600, float(header["BPA"]))
    if not (np.isfinite(beam).all() and beam[0] > 0 and beam[1] > 0):
        raise MapInputError(f"{plane}: the imager's image {Path(image).name} has the restoring "
                            f"beam BMAJ, BMIN, BPA = {beam[0] / 3600}, {beam[1] / 3600}, "
                            f"{beam[2]}: not positive and finite; no maps written")
    return beam


# Lines of progress, not of a message: dots, plus signs, percentages, bars.
_PROGRESS = re.compile(r"[\s.+*#%|0-9-]*\Z")
_TROUBLE = re.compile(r"error|exception|fail|cannot|can't|could not|not found|invalid|abort"
                      r"|no space|denied", re.IGNORECASE)


def imager_message(text):
    """What a failing imager said: its last line that tells of the trouble,
    else its last line that is not progress; "no output" when it said nothing."""
    lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
    said = [ln for ln in lines if not _PROGRESS.match(ln)]
    for ln in reversed(said):
        if _TROUBLE.search(ln):
            return ln
    return said[-1] if said else "no output"
