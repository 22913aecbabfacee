"""The calibration of a run: calib.dat against the plane times, and lumqa."""

import os
import subprocess

import numpy as np
import pytest

import lumcon34py as lum
from conftest import LUMQA


def test_bad_antenna_shows_up_in_the_quality_data(perframe_run):
    q = lum.run_quality(perframe_run.dir)
    assert q.mode == "per-frame"
    assert len(q.times) == len(q.phases) == len(q.gains) == 19  # 20 planes, plane 5 skipped
    assert q.antennas_out_of_use() == ["W05"]
    w05 = q.antennas.index("W05")
    assert q.out_of_use[:, w05].all() and q.out_of_use.sum() == len(q.times)
    assert set(q.planes["NANT"]) == {83}
    n01 = q.antennas.index("N01")  # the reference
    assert np.all(q.gains[:, n01] == 1) and np.all(q.phases[:, n01] == 0)
    # the stored planes only: 120 s from plane 4 to plane 6
    assert np.allclose(np.diff(q.times.unix), [60] * 3 + [120] + [60] * 14, atol=1e-3)
    # the failing receiver stands out in (nearly) every plane, no other antenna often
    counts = q.outliers()
    assert counts.get("N07", 0) >= 17, counts
    assert all(n <= 4 for a, n in counts.items() if a != "N07"), counts
    # fits made, converged, with residuals worse in the group of the noisy antenna
    for col in ("PHCOND_NS", "PHCOND_EW", "AMCOND_NS", "AMCOND_EW"):
        assert set(q.planes[col]) == {0}
    assert np.all(q.planes["PHRMS_NS"] > 5 * q.planes["PHRMS_EW"])
    assert np.all(np.isfinite(q.planes["AMRMS_NS"])) and np.all(q.planes["AMRMS_EW"] > 0)


def test_a_healthy_day_names_no_antenna(healthy_run):
    # the weak baselines of the disk alone are noisy, but no antenna's own
    q = lum.run_quality(healthy_run.dir)
    assert len(q.times) > 0 and q.outliers() == {}
    assert set(q.planes["PHCOND_NS"]) == {0} and np.all(np.isfinite(q.planes["PHRMS_EW"]))


@pytest.mark.parametrize("text, message", [
    ("1 2 3\n", "not whole records"),
    ("1 x 3\n", "not a stream of integers"),
])
def test_calib_dump_errors_are_named(tmp_path, text, message):
    path = tmp_path / "calib.dat"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        lum.read_calib(path)


def test_calib_order_is_phases_then_gains(tmp_path):
    record = list(range(84)) + [10000 + k for k in range(84)]
    (tmp_path / "calib.dat").write_text(" ".join(map(str, record * 2)))
    phases, gains = lum.read_calib(tmp_path / "calib.dat")
    assert phases.shape == gains.shape == (2, 84)
    assert phases[1, 83] == 0.83 and gains[0, 28] == 1.0028
    assert lum.antenna_names()[28] == "W01" and lum.antenna_names()[56] == "E01"


def test_quality_figure_marks_the_antenna_out_of_use(perframe_run):
    fig = lum.plot_quality(perframe_run.dir)
    phase_ax, gain_ax = fig.axes[0], fig.axes[1]
    for ax in (phase_ax, gain_ax):
        assert "W05" in ax.get_legend().get_texts()[0].get_text()
        mesh = ax.collections[0]
        data = mesh.get_array()
        assert data.mask.reshape(84, -1)[lum.antenna_names().index("W05")].all()


def test_quality_figure_has_one_quantity_per_panel_and_legends_outside_the_data(perframe_run):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    fig = lum.plot_quality(perframe_run.dir)
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    renderer = canvas.get_renderer()
    panels = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
    # No twin axes: each panel has a place of its own and one y quantity.
    places = [tuple(np.round(ax.get_position().bounds, 4)) for ax in panels]
    assert len(set(places)) == len(panels) == 6
    assert [ax.get_ylabel() for ax in panels] == [
        "antenna", "antenna", "phase fit rms (deg)", "log-amplitude fit rms", "fit condition",
        "antennas in use"]
    legends = [ax for ax in panels if ax.get_legend() is not None]
    assert len(legends) == 5  # both heat maps (W05), both residuals, the conditions
    for ax in legends:
        box = ax.get_legend().get_window_extent(renderer)
        assert not box.overlaps(ax.get_window_extent(renderer)), ax.get_ylabel()


def test_lumqa_writes_the_figure_into_the_run(perframe_run):
    r = subprocess.run([str(LUMQA), str(perframe_run.dir)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    png = perframe_run.dir / "simquality.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "out of use: W05, standing out: N07 (" in r.stdout
    again = subprocess.run([str(LUMQA), str(perframe_run.dir)], capture_output=True, text=True)
    assert again.returncode == 1 and "exists" in again.stderr


def test_lumqa_of_a_checkout_finds_the_lumcon34_of_its_build_tree(perframe_run, tmp_path):
    """python/lumqa run as the guide shows it, with neither PATH nor LUMCON34_BIN
    naming lumcon34: it asks the checkout's build/ (scripts/demo stopped here)."""
    built = LUMQA.resolve().parents[1] / "build" / "src" / "control" / "lumcon34"
    if not os.access(built, os.X_OK):
        pytest.skip(f"no build tree at {built}")
    env = {k: v for k, v in os.environ.items() if k != "LUMCON34_BIN"}
    env["PATH"] = "/usr/bin:/bin"
    r = subprocess.run(["/usr/bin/python3", str(LUMQA), str(perframe_run.dir),
                        "--out", str(tmp_path / "q.png")], capture_output=True, text=True, env=env)
    assert r.returncode == 0 and (tmp_path / "q.png").is_file(), r.stderr


def test_lumqa_takes_the_names_lumcon34_gives_as_bytes(tmp_path):
    """A product prefix and a raw-file name that are not UTF-8 (b"donn\\xe9es",
    b"r\\xe9w"): lumqa reads the products lumcon34 wrote under them and writes its
    figure beside them; the package's run_prefix gives the same bytes."""
    from conftest import LUMCON34, TOOLS, run
    obs = tmp_path / "obs"
    run([TOOLS / "lumsim", "--out", obs, "--frames", "130", "--iminc", "30", "--dmpc",
         "--outf", "sim"], cwd=tmp_path)
    prefix, raw = b"donn\xe9es", b"r\xe9w"
    inp = os.path.join(os.fsencode(obs), b"lumcon34.inp")
    with open(inp, "rb") as f:
        lines = f.read().split(b"\n")
    lines[2] = lines[2][:32] + raw
    lines[6] = lines[6][:32] + prefix
    with open(inp, "wb") as f:
        f.write(b"\n".join(lines))
    os.rename(os.path.join(os.fsencode(obs), b"raw001"), os.path.join(os.fsencode(obs), raw + b"001"))
    subprocess.run([str(LUMCON34), "--describe"], cwd=obs, check=True, capture_output=True)
    assert os.fsencode(lum.run_prefix(obs)) == os.path.join(os.fsencode(obs), prefix)
    r = subprocess.run([str(LUMQA), str(obs)], capture_output=True)
    assert r.returncode == 0, r.stderr
    png = os.path.join(os.fsencode(obs), prefix + b"quality.png")
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_lumqa_on_a_run_without_tables_says_why(plain_run):
    r = subprocess.run([str(LUMQA), str(plain_run.dir)], capture_output=True, text=True)
    assert r.returncode == 2 and "run lumcon34 --describe --overwrite in" in r.stderr, r.stderr


def test_antennas_left_out_are_counted_and_marked_at_their_times(tmp_path):
    # W10 dies at 10:05:00: images 6 to 10 (of 10, a minute apart) leave it out
    from conftest import LUMCON34, TOOLS, run
    obs = tmp_path / "obs"
    run([TOOLS / "lumsim", "--out", obs, "--frames", "600", "--iminc", "60", "--noise", "10",
         "--flag", "N28", "--dead", "W10@100500", "--dmpc"], cwd=tmp_path)
    run([LUMCON34, "--describe", "--auto-flag"], cwd=obs)
    q = lum.run_quality(obs)
    assert q.outliers("FLAGGED") == {"W10": 5}
    assert q.named("FLAGGED") == [(k, "W10") for k in range(5, 10)]
    w10 = q.antennas.index("W10")
    assert q.out_of_use[5:, w10].all() and not q.out_of_use[:5, w10].any()
    fig = lum.plot_quality(obs)
    for ax in fig.axes[:2]:
        marks = [ln for ln in ax.get_lines() if ln.get_label() == "left out (--auto-flag)"]
        assert len(marks) == 1 and list(marks[0].get_ydata()) == [w10] * 5
        assert np.allclose(marks[0].get_xdata(), np.arange(5, 10), atol=0.01)  # minutes
    r = subprocess.run([str(LUMQA), str(obs)], capture_output=True, text=True)
    assert r.returncode == 0 and ", left out: W10 (5 planes)" in r.stdout, r.stdout + r.stderr
