"""The dirty map of one plane, as lumlook draws it."""

from dataclasses import dataclass

import numpy as np

from .products import N_U, N_V, Products

DEFAULT_SPACING = 170.0  # basic spacing in wavelengths of the simulations (lumsim, lumlook)
MAP_SIZE = 512


def ipos_table():
    """The spacings of the 57 u indices i = -28..28 (the v indices use the middle
    55), in basic spacings: the antenna distances of the T with signs."""
    one_sided = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 20, 24, 28, 32, 40, 48,
                 56, 64, 80, 96, 112, 128, 144, 160]
    return np.array([-d for d in one_sided[:0:-1]] + one_sided)


@dataclass
class DirtyMap:
    """A square map: image[y, x], x towards the west (columns), y towards the north
    (rows); the phase centre is pixel (n/2, n/2). Show it with
    imshow(image, origin="lower", extent=extent) for north up, west right."""

    image: np.ndarray
    arcmin_per_pixel: float
    x_direction: str = "west"
    y_direction: str = "north"

    @property
    def size(self):
        return self.image.shape[0]

    @property
    def extent(self):
        """(left, right, bottom, top) in arcminutes from the phase centre, pixel edges."""
        half = self.size // 2
        a = self.arcmin_per_pixel
        return ((-half - 0.5) * a, (self.size - half - 0.5) * a,
                (-half - 0.5) * a, (self.size - half - 0.5) * a)

    def offsets(self, x, y):
        """Pixel (x, y) as arcminutes west and north of the phase centre."""
        half = self.size // 2
        return (x - half) * self.arcmin_per_pixel, (y - half) * self.arcmin_per_pixel

    def peak(self):
        """The brightest pixel: (arcmin west, arcmin north, value)."""
        y, x = np.unravel_index(np.argmax(self.image), self.image.shape)
        west, north = self.offsets(x, y)
        return west, north, float(self.image[y, x])


def _plane_samples(vis, plane):
    cube = vis.vis if isinstance(vis, Products) else np.asarray(vis)
    if cube.ndim == 2:
        cube = cube[np.newaxis]
    if cube.shape[1:] != (N_V, N_U):
        raise ValueError(f"visibilities of shape {cube.shape}, ({N_V}, {N_U}) planes expected")
    if not 1 <= plane <= cube.shape[0]:
        raise ValueError(f"plane {plane} asked, the products hold {cube.shape[0]} planes")
    return cube[plane - 1]


def dirty_map(vis, plane=1, spacing=DEFAULT_SPACING, size=MAP_SIZE, u=None, v=None):
    """The dirty map of plane `plane` (1-based, as the PLANE column and lumlook count).

    vis      Products, or an (n, 55, 57) or (55, 57) complex array
    spacing  the basic spacing in wavelengths: it sets the field of view,
             1/spacing radians, and the pixel size 1/(size*spacing) radians
    u, v     the spacings of the columns and rows (default: from Products, or the
             table of the array)

    The samples are put on a size x size grid at their spacings and transformed,
    I(x, y) = (1/3135) sum V(u, v) exp(+2 pi i (u x + v y) / size): a point source
    of flux F appears with peak F at its position.
    """
    samples = _plane_samples(vis, plane)
    if u is None:
        u = vis.u if isinstance(vis, Products) else ipos_table()
    if v is None:
        v = vis.v if isinstance(vis, Products) else ipos_table()[1:-1]
    grid = np.zeros((size, size), complex)
    vv, uu = np.meshgrid(np.asarray(v) % size, np.asarray(u) % size, indexing="ij")
    grid[vv, uu] = samples
    image = np.fft.fftshift(np.fft.ifft2(grid).real) * (size * size / samples.size)
    arcmin = np.degrees(1.0 / (size * spacing)) * 60.0
    return DirtyMap(image=image, arcmin_per_pixel=arcmin)
