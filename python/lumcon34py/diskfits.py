"""The disk of every plane solved together with its compact sources, judged
against its neighbours (QUALITY, the neighbours' disk where its own is poor),
and taken out of the samples handed to the imagers; diskfit.ecsv."""

import numpy as np
from astropy.table import Table

from .disk import ARCSEC, disk_visibility, kelvin_per_unit
from .geometry import products_geometry, products_spacing
from .mapcards import add_quality_columns
from .mapmodel import PlaneFit, celestial_offset, pool_map
from .planequality import disk_of, judge_run
from .samples import imaging_weights, present_cells


def _shift_phasor(uvw, west, north):
    """exp(+2 pi i (u l + v m)) that brings the point (west, north) arcsec to the phase centre."""
    l, m = -west * ARCSEC, north * ARCSEC
    return np.exp(2j * np.pi * (uvw[..., 0] * l + uvw[..., 1] * m))


def fit_plane(products, k, geometry, opts, spacing):
    """The disk fit of plane k (1-based) and its centred, kelvin-scaled residual samples."""
    row = products.planes[k - 1]
    return _fit_one((k, products.times[k - 1], {c: row[c] for c in row.colnames},
                     products.vis[k - 1], geometry, opts, spacing, present_cells(products, k)))


def solve_plane(row, vis, geometry, opts, spacing, present):
    """The disk and the compact sources of a plane solved together (JointFit),
    with the plane's radius, unit disk and imaging weights (0 where no sample)."""
    from .jointfit import JointSolver
    radius = float(row["SOLR"]) * opts.radius_factor
    unit_disk = disk_visibility(geometry.uvw, radius * ARCSEC)
    weights = imaging_weights(geometry, opts) * present
    joint = JointSolver().solve(vis, unit_disk, weights, present, geometry, radius, spacing, opts)
    return joint, radius, unit_disk, weights


def _fit_one(job):
    """fit_plane of one plane given as (k, time, PLANES row as a dict, samples,
    geometry, options, spacing, present cells): a pure function, run in a pool.
    The disk is solved together with the compact sources (jointfit)."""
    k, time, row, vis, geometry, opts, spacing, present = job
    joint, radius, unit_disk, _ = solve_plane(row, vis, geometry, opts, spacing, present)
    f = _with_disk(k, time, row, vis, geometry, opts, joint.fit, radius, unit_disk, present)
    f.components, f.clean_converged = joint.clean.model, bool(joint.clean.converged)
    return f


def _with_disk(k, time, row, vis, geometry, opts, fit, radius, unit_disk, present):
    """The PlaneFit of a plane's samples with the disk `fit` taken out: scaled
    to kelvin, centred on the map centre, zero where no sample holds data."""
    kelvin = kelvin_per_unit(fit.flux, radius, opts.temperature)
    centred = vis * fit.gradient_phasor() * kelvin
    disk = fit.flux * kelvin * unit_disk
    west, north = celestial_offset(*opts.centre, float(row["SOLP"]))
    resid = (centred - disk) * _shift_phasor(geometry.uvw, west, north) * present
    return PlaneFit(k, time, row, geometry, fit, radius, kelvin, resid, present,
                    unit_disk=unit_disk)


def fit_run(products, opts, out_of_use=()):
    """PlaneFit of every stored plane, in plane order (opts.threads processes);
    out_of_use: antennas whose samples hold no data (besides those the
    products show)."""
    spacing = products_spacing(products)
    geos = products_geometry(products)
    names = products.planes.colnames
    jobs = ((int(products.planes["PLANE"][k]), products.times[k],
             {c: products.planes[k][c] for c in names}, products.vis[k], g, opts, spacing,
             present_cells(products, k + 1, out_of_use))
            for k, g in enumerate(geos) if g is not None)
    return pool_map(_fit_one, jobs, opts.threads)


def settle_run(fits_, products, opts):
    """The PlaneFits of a run (in time order) judged: each gets its QUALITY,
    and a plane whose own disk fit is poor gets the disk of the nearest good
    planes (see planequality.judge_run) with its samples made again from it."""
    spacing = products_spacing(products)
    out = []
    aligned = bool(products.planes.meta.get("GRADALGN", False))
    for f, verdict in zip(fits_, judge_run(fits_, aligned)):
        if verdict.disk is not None:
            vis = products.vis[f.index - 1]
            unit_disk = disk_visibility(f.geometry.uvw, f.radius * ARCSEC)
            disk = disk_of(vis, f.geometry, spacing, *verdict.disk, unit_disk, f.present)
            own = f.fit
            f = _with_disk(f.index, f.time, f.row, vis, f.geometry, opts, disk, f.radius,
                           unit_disk, f.present)
            f.own = own
        f.quality, f.problems = verdict.quality, tuple(verdict.problems)
        out.append(f)
    return out


def fit_table(fits_, spacing):
    """The per-plane table: time, disk centre offset, kelvin scale, fit residual."""
    t = Table()
    t["PLANE"] = np.array([f.index for f in fits_], dtype=np.int32)
    t["MID_UTC"] = [f.time.isot for f in fits_]
    t["WEST"] = [f.fit.west for f in fits_]
    t["NORTH"] = [f.fit.north for f in fits_]
    t["WEST"].unit = t["NORTH"].unit = "arcsec"
    t["RADIUS"] = [f.radius for f in fits_]
    t["RADIUS"].unit = "arcsec"
    t["FLUX"] = [f.fit.flux for f in fits_]
    t["KELVIN"] = [f.kelvin for f in fits_]
    t["KELVIN"].unit = "K sr"
    t["RESIDUAL"] = [f.fit.residual for f in fits_]
    add_quality_columns(t, fits_, spacing)
    t.meta["comments"] = [
        "Disk fit per stored plane. WEST, NORTH: where the disk centre appeared before",
        "correction, arcsec on the sky (celestial west and north) from the phase centre;",
        "FLUX: disk flux in product units; KELVIN: brightness temperature per product unit",
        "per steradian (the disk at the given temperature); RESIDUAL: robust rms of the fit",
        "residuals over the disk flux. These are the disk the map was made with: the",
        "nearest good planes' where QUALITY has bit 2. QUALITY: 0 good, else the sum of",
        "1 disk fit poor, 2 disk from neighbouring planes, 4 gradient jump inside the",
        "window, 8 CLEAN not converged, 16 too few antennas, 32 arm and line not tied;",
        "OWN_FLUX, OWN_RESID: the plane's own fit; NSAMPLES: samples holding data (of",
        "1567); DISK1: the unit disk's visibility at one basic spacing (0 at its first",
        "null); PROBLEM: what is wrong with the plane (its own fit, the gradient's turn)."]
    return t
