"""Solar maps: the projection of the samples, the disk fit, the Measurement Set
and lummaps on runs whose samples are replaced by a sky seen through the
array's true projection (the disk, compact sources, an antenna phase gradient)."""

import subprocess
import sys

import numpy as np
import pytest
from astropy.io import fits

from conftest import ROOT, Run
from lumcon34py import read_products
from lumcon34py.disk import ARCSEC, disk_visibility, fit_disk
from lumcon34py.geometry import (antenna_positions, ground_baselines, plane_geometry,
                                 products_geometry, sample_pairs)

LUMMAPS = ROOT / "python" / "lummaps"
GRADIENT = (25.0, -15.0)   # degrees per basic spacing, east-west and north-south


def sky_samples(geo, radius, flux, sources=(), gradient=GRADIENT):
    """(55, 57) samples of a disk on the phase centre and compact sources at
    (west, north) arcsec on the sky, through an antenna phase gradient."""
    u, v, w = np.moveaxis(geo.uvw, -1, 0)
    vis = flux * disk_visibility(geo.uvw, radius * ARCSEC) + 0j
    for west, north, f in sources:
        l, m = -west * ARCSEC, north * ARCSEC
        vis = vis + f * np.exp(-2j * np.pi * (u * l + v * m + w * (np.sqrt(1 - l * l - m * m) - 1)))
    g = ground_baselines(1.0)
    a, b = np.radians(gradient)
    return vis * np.exp(-1j * (a * g[..., 0] + b * g[..., 1]))


def independent_uvw(first, second, ha, dec, lat=35.07967, spacing=170.0):
    """The projection written out from the rotation matrices: local (east, north,
    up) to equatorial, then towards (ha, dec)."""
    pos = antenna_positions()
    d = (pos[second - 1] - pos[first - 1]) * spacing
    enu = np.array([-d[0], d[1], 0.0])
    p, h, de = np.radians([lat, ha, dec])
    to_xyz = np.array([[0, -np.sin(p), np.cos(p)], [1, 0, 0], [0, np.cos(p), np.sin(p)]])
    to_uvw = np.array([[np.sin(h), np.cos(h), 0],
                       [-np.sin(de) * np.cos(h), np.sin(de) * np.sin(h), np.cos(de)],
                       [np.cos(de) * np.cos(h), -np.cos(de) * np.sin(h), np.sin(de)]])
    return to_uvw @ to_xyz @ enu


def test_every_sample_is_one_pair_of_the_two_arms_at_its_spacing():
    pairs = sample_pairs()
    pos = antenna_positions()
    g = ground_baselines(1.0)
    d = pos[pairs[..., 1] - 1] - pos[pairs[..., 0] - 1]
    assert np.array_equal(-d[..., 0], g[..., 0]) and np.array_equal(d[..., 1], g[..., 1])
    corners = {(54, 0): (84, 28),    # u = -160, v = 144: W28 with N28
               (54, 56): (29, 28),   # u = 160, v = 144: E28 with N28
               (27, 0): (84, 1),     # W28 with N01
               (27, 56): (1, 84),    # its conjugate
               (0, 28): (28, 1)}     # u = 0, v = -144: N28 with N01
    for (row, col), pair in corners.items():
        assert tuple(pairs[row, col]) == pair


@pytest.mark.parametrize("ha, dec", [(0.0, 35.07967), (0.0, 20.0), (-75.0, 20.0), (60.0, -20.0)])
def test_projected_spacing_is_the_rotated_ground_baseline(ha, dec):
    geo = plane_geometry(ha, dec)
    for row, col in [(54, 0), (54, 56), (27, 3), (0, 28), (40, 17)]:
        first, second = geo.pairs[row, col]
        assert geo.uvw[row, col] == pytest.approx(independent_uvw(first, second, ha, dec), abs=1e-6)
    if ha == 0 and dec == 35.07967:    # the Sun at the zenith: the ground lattice itself
        g = ground_baselines()
        assert np.allclose(geo.uvw[..., :2], g) and np.allclose(geo.uvw[..., 2], 0, atol=1e-9)


# Disk fit cases: near noon the phase of the shortest spacing is in the disk's
# first negative lobe (calibration shifts the sky by half a period), an hour
# after sunrise the foreshortened spacing is in the main lobe.
FIT_CASES = [  # ha, dec, gradient, sources (west, north, flux)
    (0.0, 20.0, GRADIENT, [(300, 200, 300), (-100, -500, 200)]),
    (-75.0, 20.0, GRADIENT, [(0, 600, 400)]),
    (60.0, -20.0, (-170.0, 179.0), [(-850, 0, 300)]),
    (0.0, -20.0, (0.0, 0.0), []),
]


@pytest.mark.parametrize("ha, dec, gradient, sources", FIT_CASES)
def test_disk_fit_finds_flux_and_gradient_whatever_the_shift(ha, dec, gradient, sources):
    geo = plane_geometry(ha, dec)
    vis = sky_samples(geo, 950.0, 20000.0, sources, gradient)
    vis = vis + np.random.default_rng(1).normal(0, 2, vis.shape) * (1 + 1j)
    fit = fit_disk(vis, geo, 950.0, 170.0)
    wrap = lambda x: (x + 180) % 360 - 180
    assert fit.flux == pytest.approx(20000.0, rel=0.01)
    assert wrap(np.degrees(fit.alpha) - gradient[0]) == pytest.approx(0, abs=0.3)
    assert wrap(np.degrees(fit.beta) - gradient[1]) == pytest.approx(0, abs=0.3)
    centred = vis * fit.gradient_phasor(170.0)
    fit2 = fit_disk(centred, geo, 950.0, 170.0)
    assert abs(fit2.west) < 2 and abs(fit2.north) < 2
