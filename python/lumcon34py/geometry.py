"""The array seen from the Sun: the antenna pair of every sample and its
projected (u, v, w) in wavelengths.

Ground spacings of the products are whole numbers of the basic spacing, u
positive towards the west, v towards the north. The sample (u, v) of a plane is
the correlation of one antenna pair whose ground baseline (second antenna minus
first) is that spacing: east component -u, north component v. Seen from the Sun
at hour angle H (west positive) and declination dec from latitude phi, the
baseline (east E, north N, up 0) projects onto

    X = -N sin(phi)          Y = E          Z = N cos(phi)
    u =  sin(H) X + cos(H) Y                          towards celestial east
    v = -sin(dec) cos(H) X + sin(dec) sin(H) Y + cos(dec) Z   towards celestial north
    w =  cos(dec) cos(H) X - cos(dec) sin(H) Y + sin(dec) Z   towards the Sun

and the sample is V = sum I exp(-2 pi i (u l + v m + w (n - 1))), l towards
celestial east, m towards celestial north.
"""

from dataclasses import dataclass

import numpy as np

from .maps import ipos_table
from .products import N_U, N_V

OBSERVING_HZ = 34.0e9
N_ANTENNAS = 84


@dataclass(frozen=True)
class Site:
    """The array's constants as lumcon34 writes them in PLANES' header."""

    latitude_deg: float         # SITELAT, degrees north
    spacing_wavelengths: float  # SPACWAVE, the basic spacing


def _header_values(products, keys):
    meta = products.planes.meta
    missing = [k for k in keys if k not in meta]
    if missing:
        raise ValueError(f"the products' PLANES header lacks {' and '.join(missing)} (made by an "
                         "older lumcon34); run lumcon34 --describe again")
    return [float(meta[k]) for k in keys]


def products_site(products):
    """The Site of Products read from a run with --describe; ValueError when the
    header lacks it (products of an older lumcon34)."""
    return Site(*_header_values(products, ("SITELAT", "SPACWAVE")))


def products_spacing(products):
    """The basic spacing in wavelengths (SPACWAVE) of Products, as products_site."""
    return _header_values(products, ("SPACWAVE",))[0]


def antenna_name(index):
    """N01..N28 (1..28), E28..E01 (29..56), W01..W28 (57..84)."""
    if 1 <= index <= 28:
        return f"N{index:02d}"
    if 29 <= index <= 56:
        return f"E{57 - index:02d}"
    if 57 <= index <= 84:
        return f"W{index - 56:02d}"
    raise ValueError(f"antenna index {index} outside 1..84")


def antenna_positions():
    """(84, 2) ground positions in basic spacings, row k = antenna index k + 1:
    (x west, y north) from the junction antenna N01."""
    dist = ipos_table()[28:]          # 0, 1, ..., 160
    pos = np.zeros((N_ANTENNAS, 2), int)
    pos[0:28, 1] = dist[:28]          # N01..N28 at 0..144
    pos[28:56, 0] = -dist[28:0:-1]    # E28..E01 at -160..-1
    pos[56:84, 0] = dist[1:29]        # W01..W28 at 1..160
    return pos


def _antenna_at(pos, x, y):
    hit = np.flatnonzero((pos[:, 0] == x) & (pos[:, 1] == y))
    return int(hit[0]) + 1


def sample_pairs():
    """(55, 57, 2) antenna indices (first, second) of every sample [l + 27, i + 28]:
    its ground spacing is position(second) - position(first). The centre sample
    (0, 0) has the pair (1, 1) and holds no data."""
    pos = antenna_positions()
    u, v = ipos_table(), ipos_table()[1:-1]
    pairs = np.zeros((N_V, N_U, 2), int)
    for row, vv in enumerate(v):
        for col, uu in enumerate(u):
            # one antenna on the N arm, the other on the E-W line (N01 when the
            # spacing lies along one arm)
            if vv == 0 and uu > 0:   # the conjugate of a W antenna with N01
                pairs[row, col] = (1, _antenna_at(pos, uu, 0))
            elif vv >= 0:
                north, line = _antenna_at(pos, 0, vv), _antenna_at(pos, -uu, 0)
                pairs[row, col] = (line, north)
            else:
                north, line = _antenna_at(pos, 0, -vv), _antenna_at(pos, uu, 0)
                pairs[row, col] = (north, line)
    return pairs


def independent_samples():
    """Boolean (55, 57): one sample of each antenna pair (the other is its
    conjugate at the opposite spacing), the centre left out. 1567 samples."""
    u, v = np.meshgrid(ipos_table(), ipos_table()[1:-1])
    return (v > 0) | ((v == 0) & (u < 0))


def _cell_widths(x):
    """Width of the interval each grid value stands for: half the way to each
    neighbour (the ends as wide as their inner half)."""
    x = np.asarray(x, float)
    edges = np.concatenate([[2 * x[0] - x[1]], x, [2 * x[-1] - x[-2]]])
    return (edges[2:] - edges[:-2]) / 2


def sample_areas():
    """(55, 57) area of the (u, v) plane each sample stands for, in basic
    spacings squared: 1 in the dense middle of the grid, 256 at its edge (the
    samples lie 1 apart near the centre and 16 apart at +-160)."""
    return np.outer(_cell_widths(ipos_table()[1:-1]), _cell_widths(ipos_table()))


def ground_baselines(spacing):
    """(55, 57, 2) east and north components of every sample's baseline, in wavelengths."""
    u, v = np.meshgrid(ipos_table(), ipos_table()[1:-1])
    return np.stack([-u * spacing, v * spacing], axis=-1).astype(float)


def project(east, north, ha_deg, dec_deg, lat_deg):
    """(u, v, w) of ground baselines (east, north; any shape, any unit) seen
    towards hour angle ha_deg, declination dec_deg from latitude lat_deg."""
    h, d, p = np.radians(ha_deg), np.radians(dec_deg), np.radians(lat_deg)
    x = -np.asarray(north) * np.sin(p)
    y = np.asarray(east, dtype=float)
    z = np.asarray(north) * np.cos(p)
    u = np.sin(h) * x + np.cos(h) * y
    v = -np.sin(d) * np.cos(h) * x + np.sin(d) * np.sin(h) * y + np.cos(d) * z
    w = np.cos(d) * np.cos(h) * x - np.cos(d) * np.sin(h) * y + np.sin(d) * z
    return np.stack([u, v, w], axis=-1)


@dataclass
class PlaneGeometry:
    """The samples of one plane seen from the Sun.

    uvw    (55, 57, 3) projected spacing of every sample, wavelengths
    pairs  (55, 57, 2) antenna indices (first, second), 1..84
    """

    uvw: np.ndarray
    pairs: np.ndarray
    ha_deg: float
    dec_deg: float
    lat_deg: float


def plane_geometry(ha_deg, dec_deg, lat_deg, spacing, pairs=None):
    """pairs: sample_pairs(), when the caller has it (the same for every plane)."""
    g = ground_baselines(spacing)
    return PlaneGeometry(uvw=project(g[..., 0], g[..., 1], ha_deg, dec_deg, lat_deg),
                         pairs=sample_pairs() if pairs is None else pairs, ha_deg=float(ha_deg), dec_deg=float(dec_deg),
                         lat_deg=float(lat_deg))


def products_geometry(products):
    """PlaneGeometry of every plane of Products read from a run with --describe
    (None for a skipped plane), with the site and spacing of the products."""
    site = products_site(products)
    lat, spacing = site.latitude_deg, site.spacing_wavelengths
    if "HA" not in products.planes.colnames:
        raise ValueError("the products carry no hour angle (PLANES without HA/DEC: made by an "
                         "older lumcon34); run lumcon34 --describe again")
    out, pairs = [], sample_pairs()
    for ha, dec, ok in zip(products.planes["HA"], products.planes["DEC"], products.stored):
        out.append(plane_geometry(float(ha), float(dec), lat, spacing, pairs) if ok else None)
    return out
