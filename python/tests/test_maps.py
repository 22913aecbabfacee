"""dirty_map and plot_plane: a point source appears where the simulation put it."""

import subprocess

import numpy as np
import pytest
from astropy.io import fits

import lumcon34py as lum
from conftest import TOOLS


def truth(run):
    """The source (arcmin west, arcmin north, flux) and the basic spacing of truth.txt."""
    values = {}
    for line in (run.dir / "truth.txt").read_text().splitlines():
        words = line.split()
        if words and words[0] in ("source", "spacing_wavelengths"):
            values[words[0]] = [float(w) for w in words[1:]]
    return values["source"][:3], values["spacing_wavelengths"][0]


@pytest.mark.parametrize("plane", [1, 10])
def test_point_source_peaks_where_the_truth_says(point_run, plane):
    (west, north, flux), spacing = truth(point_run)
    p = lum.read_products(point_run.prefix)
    m = lum.dirty_map(p, plane, spacing=spacing)
    assert m.image.shape == (512, 512)
    assert m.arcmin_per_pixel == pytest.approx(np.degrees(1 / (512 * spacing)) * 60)
    assert (m.x_direction, m.y_direction) == ("west", "north")
    pw, pn, peak = m.peak()
    assert abs(pw - west) <= m.arcmin_per_pixel and abs(pn - north) <= m.arcmin_per_pixel
    assert peak == pytest.approx(flux, rel=0.01)


def test_map_is_the_quick_look_map(point_run, tmp_path):
    """Same pixels and orientation as lumlook's own map."""
    out = tmp_path / "map.fits"
    subprocess.run([str(TOOLS / "lumlook"), point_run.prefix, "3", "--out", str(tmp_path / "x.png"),
                    "--fits-out", str(out)], check=True, capture_output=True)
    theirs = fits.getdata(out).astype(float)
    ours = lum.dirty_map(lum.read_products(point_run.prefix), 3).image
    assert np.max(np.abs(ours - theirs)) < 1e-3 * np.max(np.abs(theirs))
    # A bare cube gives the same map as the products.
    vis, _ = lum.read_cubes(point_run.prefix)
    assert np.allclose(lum.dirty_map(vis, 3).image, ours)


@pytest.mark.parametrize("plane, message", [(0, "plane 0 asked"), (11, "hold 10 planes")])
def test_plane_out_of_range_is_refused(point_run, plane, message):
    with pytest.raises(ValueError, match=message):
        lum.dirty_map(lum.read_products(point_run.prefix), plane)


def test_plane_figure_has_time_and_arcminute_axes(perframe_run, tmp_path):
    p = lum.read_products(perframe_run.prefix)
    for plane, when in ((2, p.times[1].isot + " UTC"), (5, "skipped")):
        fig = lum.plot_plane(p, plane)
        assert when in fig._suptitle.get_text()
        ax_map = fig.axes[0]
        assert ax_map.get_xlabel() == "west (arcmin)" and ax_map.get_ylabel() == "north (arcmin)"
        left, right = ax_map.get_xlim()
        assert left < 0 < right and right - left == pytest.approx(512 * 2.37 / 60, rel=0.01)
        path = tmp_path / f"plane{plane}.png"
        fig.savefig(path)
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
