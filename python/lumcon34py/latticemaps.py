"""lummaps' own imager: each plane's map from its disk (solved together
with the compact sources, then judged against the neighbouring planes) and
its CLEAN components on the array's lattice (latticeimager): the residual
map made again from the samples, components and residual read onto the
map's pixels, the disk added back convolved with the restoring beam."""

import numpy as np
from astropy.io import fits

from .disk import ARCSEC, disk_visibility
from .diskfits import fit_table
from .geometry import ground_baselines, products_spacing
from .latticeimager import FINE, HALF, LatticeImager, MapGrid, lattice_frame, lattice_map, restoring_beam
from .mapfiles import disk_image, provenance_cards, map_header
from .mapmodel import MAX_KELVIN, MapError, celestial_offset, centre_text, map_name, pool_map
from .planequality import CLEAN_NOT_CONVERGED
from .samples import imaging_weights


def lattice_plane_map(residual, components, fit, geometry, weights, opts, p_deg, spacing):
    """(map in flux per beam on the map's pixels, restoring beam (bmaj, bmin
    arcsec, bpa degrees from celestial north through east)) of one plane:
    its residual map and CLEAN components on the lattice (samples as
    calibrated), the disk fit's gradient placing the disk centre."""
    imager = LatticeImager()
    frame = lattice_frame(geometry, spacing)
    centre = celestial_offset(*opts.centre, p_deg)
    lc, mc = -centre[0] * ARCSEC, centre[1] * ARCSEC
    q, beam = restoring_beam(frame, weights[HALF], imager.east, imager.north, (lc, mc))
    shift = (fit.alpha / (2 * np.pi), fit.beta / (2 * np.pi))
    grid = MapGrid(opts.size, opts.pixel, centre)
    _check_reach(frame, grid, opts)
    return lattice_map(residual, components, frame, shift, grid, q, imager), beam


def plane_rest(f, vis, unit_disk):
    """The samples (v >= 0) of plane f less its disk, zero where none is."""
    g = np.rint(ground_baselines(1.0)).astype(int)
    disk = f.fit.flux * unit_disk * np.exp(-1j * (f.fit.alpha * g[..., 0] + f.fit.beta * g[..., 1]))
    return ((vis - disk) * f.present)[HALF]


def lattice_job(job):
    """One plane, given as (PlaneFit, its samples, options, spacing, provenance,
    path): its map written to path. Planes whose disk came from neighbouring
    planes are CLEANed again with that disk. Returns whether CLEAN converged."""
    f, vis, opts, spacing, provenance, path = job
    imager = LatticeImager()
    unit_disk = f.unit_disk if f.unit_disk is not None else \
        disk_visibility(f.geometry.uvw, f.radius * ARCSEC)
    rest = plane_rest(f, vis, unit_disk)
    comps, converged = f.components, f.clean_converged
    if comps is None:
        clean = imager.clean(rest, f.present[HALF], threshold=opts.threshold, niter=opts.niter)
        comps, converged = clean.model, bool(clean.converged)
    weights = imaging_weights(f.geometry, opts) * f.present
    residual = imager.image(rest - imager.component_vis(comps), weights[HALF], fine=FINE)
    p_deg = float(f.row["SOLP"])
    flux_map, beam = lattice_plane_map(residual, comps, f.fit, f.geometry, weights, opts, p_deg,
                                       spacing)
    omega = np.pi * beam[0] * beam[1] * ARCSEC ** 2 / (4 * np.log(2))
    image = flux_map * (f.kelvin / omega) + disk_image(opts, p_deg, f.radius, beam)
    if not (np.isfinite(image).all() and np.abs(image).max() < MAX_KELVIN):
        raise MapError(f"plane {f.index} ({f.time.isot}): the map is not finite or beyond "
                       f"{MAX_KELVIN:.0e} K (the disk fit failed); no maps written")
    if not converged:
        f.quality |= CLEAN_NOT_CONVERGED
    fits.PrimaryHDU(image.astype(np.float32),
                    map_header(f, opts, beam, provenance, spacing)).writeto(path)
    return converged


def _check_reach(frame, grid, opts):
    """MapError when the w term moves a pixel of the map by more than half a
    period on the lattice: the field's folding then no longer tells it apart."""
    half = (grid.size // 2) * grid.pixel * ARCSEC       # the farthest pixel: a corner
    far = np.hypot(abs(grid.centre[0]) * ARCSEC + half, abs(grid.centre[1]) * ARCSEC + half)
    nm1 = np.sqrt(max(1 - far ** 2, 0.0)) - 1
    if np.abs(frame.w3).max() * abs(nm1) > 0.5:
        raise MapError(f"--centre={centre_text(opts.centre)} lies too far from the disk centre: "
                       "the w term moves the map by more than half its field; choose a centre "
                       "nearer the Sun")



def write_lattice_maps(fits_, tmp, opts, products, prefix):
    """One map per plane imaged on the lattice into `tmp` (opts.threads
    processes); a plane whose CLEAN did not converge gets its QUALITY bit.
    Their names, in time order."""
    spacing = products_spacing(products)
    prov = provenance_cards(products, prefix)
    jobs = [(f, products.vis[f.index - 1], opts, spacing, prov, tmp / map_name(f.time))
            for f in fits_]
    for f, converged in zip(fits_, pool_map(lattice_job, jobs, opts.threads)):
        f.clean_converged = converged
        if not converged:
            f.quality |= CLEAN_NOT_CONVERGED
    fit_table(fits_, spacing).write(tmp / "diskfit.ecsv", format="ascii.ecsv")
    return [map_name(f.time) for f in fits_]
