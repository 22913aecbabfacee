"""lumflares' sequence over one run folder: the light curve (lumcurve), the
flares in it, maps through each flare, the flare list and the pictures, all in
RUN_DIR/flares/, which appears whole or not at all (made in a hidden folder
beside it and renamed into place; an earlier flares/ is replaced only then)."""

import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import flaremaps, flares as fl

LIST_NAME = "flares.ecsv"
DAY_PICTURE = "day.png"


class FlareRunError(Exception):
    pass


@dataclass
class RunOptions:
    thresholds: fl.Thresholds
    tools: flaremaps.Tools
    lumcurve: str
    maps: bool = True


def make_curve(run_dir, lumcurve):
    r = subprocess.run([lumcurve, str(run_dir)], capture_output=True, text=True)
    if r.returncode != 0:
        raise FlareRunError(f"lumcurve ended with status {r.returncode}: "
                            f"{(r.stderr.strip() or r.stdout.strip())}")
    return Path(run_dir) / "lightcurve.ecsv"


def _iso(curve, sec):
    import astropy.units as u
    return (curve.time[0] + sec * u.s).isot


def _flare_maps(run_dir, work, curve, flare, n, opts, event):
    """Maps and measures of one flare into flare.extra; a failure is its quality bit."""
    folder = work / f"flare_{n:02d}"
    from astropy.time import Time
    try:
        maps = flaremaps.make_maps(run_dir, folder, 2, curve, flare, opts.tools, event)
        res, rows = flaremaps.measure(maps, Time(flare.extra["peak_utc"], scale="utc"))
    except (flaremaps.FlareMapError, OSError, ValueError, KeyError) as e:
        print(f"lumflares: flare {n}: no maps: {e}", file=sys.stderr)
        flare.quality |= fl.Q_NO_MAPS
        return None
    if not res["ok"]:
        flare.quality |= fl.Q_POSITION
    if not res["disk_held"]:
        flare.quality |= fl.Q_DISK
    flare.extra.update(tx=res["tx"], ty=res["ty"], tb=res["tb"], flux=res["flux"],
                       peak_map=str(Path("flares") / folder.name / "maps" / Path(res["peak_map"]).name))
    _write_source_curve(folder / "source.ecsv", rows)
    return res


def _write_source_curve(path, rows):
    import astropy.units as u
    from astropy.table import Table
    from astropy.time import Time
    t = Table()
    t["time"] = Time([r[0] for r in rows])
    t["flux"] = np.array([r[1] for r in rows]) * u.Unit("1e-22 W m-2 Hz-1")
    t["flux"].description = "flux density over the source, the map before the flare subtracted (sfu)"
    t["tb"] = np.array([r[2] for r in rows]) * u.K
    t["tb"].description = "brightness temperature at the peak position over the map before the flare"
    t.write(path, format="ascii.ecsv", overwrite=True)


def flare_table(curve, flares, sigma, opts, run_dir):
    import astropy.units as u
    from astropy.table import Table
    from astropy.time import Time
    sfu = u.Unit("1e-22 W m-2 Hz-1")
    t = Table()
    t["number"] = np.arange(1, len(flares) + 1, dtype=np.int32)
    for key in ("start", "peak", "end"):
        t[f"{key}_utc"] = Time([f.extra[f"{key}_utc"] for f in flares] or np.zeros(0, dtype="U23"),
                               format="isot", scale="utc", precision=3)
    col = lambda name, default=np.nan: np.array([f.extra.get(name, default) for f in flares], dtype=float)
    t["rise_s"] = np.array([f.rise for f in flares], dtype=float) * u.s
    t["decay_s"] = np.array([f.decay for f in flares], dtype=float) * u.s
    t["corr_flux_peak"] = np.array([f.excess_peak for f in flares], dtype=float) * u.ct
    t["tx_arcsec"] = col("tx") * u.arcsec
    t["ty_arcsec"] = col("ty") * u.arcsec
    t["tb_peak_k"] = col("tb") * u.K
    t["flux_peak_sfu"] = col("flux") * sfu
    t["quality"] = np.array([f.quality for f in flares], dtype=np.int32)
    t["peak_map"] = np.array([f.extra.get("peak_map", "") for f in flares], dtype=str)
    _describe_table(t, curve, sigma, opts, run_dir)
    return t


def _describe_table(t, curve, sigma, opts, run_dir):
    th = opts.thresholds
    t["rise_s"].description = "peak - start"
    t["decay_s"].description = "end - peak (end: the excess down to 5 % of the peak)"
    t["corr_flux_peak"].description = "peak excess of the correlated flux over the baseline"
    t["tx_arcsec"].description = "peak position, solar west of disk centre (helioprojective)"
    t["ty_arcsec"].description = "peak position, solar north of disk centre (helioprojective)"
    t["tb_peak_k"].description = "peak brightness temperature over the map before the flare"
    t["flux_peak_sfu"].description = "flux density at the peak, quiet Sun and static sources removed"
    t["quality"].description = fl.QUALITY_TEXT
    t.meta.update(run=str(run_dir), noise_sigma=float(sigma), baseline_s=th.baseline_s,
                  on_sigma=th.on_sigma, off_sigma=th.off_sigma, on_fraction=th.on_fraction,
                  off_fraction=th.off_fraction, min_frames=th.min_frames, merge_s=th.merge_s,
                  edge_fraction=th.edge_fraction, frame_s=curve.frame_s)


def _pictures(work, curve, base, flares, run_dir):
    from . import flareplots
    flareplots.plot_day(curve, base, flares, work / DAY_PICTURE, f"{Path(run_dir).resolve().name}")
    for n, f in enumerate(flares, 1):
        peak = Path(run_dir) / f.extra["peak_map"].replace("flares/", work.name + "/", 1) if "peak_map" in f.extra else None
        pos = (f.extra["tx"], f.extra["ty"]) if "tx" in f.extra else None
        flareplots.plot_flare(curve, base, f, n, peak, pos, work / f"flare_{n:02d}.png")


def _land(work, final):
    """The finished folder under its final name, an earlier one replaced."""
    old = final.parent / f".{final.name}.old-{os.getpid()}"
    if final.exists():
        final.rename(old)
    try:
        work.rename(final)
    except OSError:
        if old.exists():
            old.rename(final)
        raise
    shutil.rmtree(old, ignore_errors=True)


def find_flares(run_dir, opts):
    """The whole sequence; returns the flares found."""
    run_dir = Path(run_dir)
    if not (run_dir / "lumcon34.inp").is_file():
        raise FlareRunError(f"{run_dir / 'lumcon34.inp'}: no run file")
    curve = fl.read_curve(make_curve(run_dir, opts.lumcurve))
    flares, base, sigma = fl.detect(curve, opts.thresholds)
    for f in flares:
        f.extra.update(start_utc=_iso(curve, f.start), peak_utc=_iso(curve, f.peak), end_utc=_iso(curve, f.end))
    work = run_dir / f".flares.tmp-{os.getpid()}"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    try:
        for n, f in enumerate(flares, 1):
            if opts.maps:
                _flare_maps(run_dir, work, curve, f, n, opts, curve.frame_s < 0.5)
            else:
                f.quality |= fl.Q_NO_MAPS
        flare_table(curve, flares, sigma, opts, run_dir).write(work / LIST_NAME, format="ascii.ecsv")
        _pictures(work, curve, base, flares, run_dir)
        _land(work, run_dir / "flares")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return flares
