"""What a map's header and the fit table say of where a plane comes from and
how far to trust it: the telescope and instrument as the products name them,
the image window, the calibration mode, the antennas left out, QUALITY and
the disk fit's residual."""

import numpy as np

from .geometry import independent_samples
from .planequality import disk_at_one_spacing, exposure, quality_words
from .samples import antennas_left_out

TELESCOPE = "radioheliograph"   # the products' primary header, TELESCOP
INSTRUMENT = "LUM34"


def instrument_cards(products):
    """TELESCOP and INSTRUME as the products carry them (the PLANES header, else
    TELESCOP of the primary header), so that maps and products agree."""
    meta, head = products.planes.meta, products.header
    telescope = str(meta.get("TELESCOP", head.get("TELESCOP", TELESCOPE))).strip() or TELESCOPE
    instrument = str(meta.get("INSTRUME", head.get("INSTRUME", INSTRUMENT))).strip() or INSTRUMENT
    return {"TELESCOP": (telescope, "as in the products"),
            "INSTRUME": (instrument, "84-antenna T, 34 GHz")}


def plane_cards(f):
    """The keywords of plane f's map (a PlaneFit) that describe that plane."""
    left_out = " ".join(antennas_left_out(f.present)) if f.present is not None else ""
    cards = {"EXPTIME": (exposure(f.row), "[s] image window, first frame start to last end"),
             "CALMODE": (str(f.row.get("CALMODE", "")).strip(), "calibration mode of the run"),
             "NANT": (int(f.row["NANT"]), "antennas in use") if "NANT" in f.row else None,
             "FLAGGED": (left_out, "antennas left out (no samples in the plane)"),
             "QUALITY": (int(f.quality), "0 good; bits: see the users' guide"),
             "QUALTEXT": (quality_words(f.quality), "QUALITY in words"),
             "DFRESID": (float(f.fit.residual), "disk fit: rms residual over disk flux"),
             "DFFLUX": (float(f.fit.flux), "disk flux of the kelvin scale, product units")}
    return {k: v for k, v in cards.items() if v is not None}


def add_quality_columns(t, fits_, spacing):
    """The fit table's columns of each plane's QUALITY and its own fit."""
    keep = independent_samples()
    t["QUALITY"] = np.array([f.quality for f in fits_], dtype=np.int32)
    t["OWN_FLUX"] = [(f.own or f.fit).flux for f in fits_]
    t["OWN_RESID"] = [(f.own or f.fit).residual for f in fits_]
    t["NSAMPLES"] = [int((f.present[keep] > 0).sum()) for f in fits_]
    t["DISK1"] = [disk_at_one_spacing(f.geometry, spacing, f.radius) for f in fits_]
    t["PROBLEM"] = ["; ".join(f.problems) for f in fits_]
