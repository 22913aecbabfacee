"""lummaps's maps land as one set: killed at any step, stopped by a signal, run
twice at once, given a folder holding the user's files or another run's maps;
and the values and products it refuses before any work."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

from test_solarmaps import LUMMAPS, lummaps, solar_sky_run
from lumcon34py.maplanding import identity, read_manifest

# The landing does not depend on the imager; WSClean, a program of its own, is what
# the kills and stops meet while the maps are imaged.
FAST = ["--size", "32", "--pixel", "38.4", "--imager", "wsclean"]
USER_FILES = {"notes.txt": b"the user's notes", "map_my_reference.fits": b"the user's map"}
STRACE = shutil.which("strace")


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """A run folder of two stored planes, with a set of maps made without a
    picture (the old set) and the user's files beside them: notes, a map of
    their own, a folder."""
    run, _ = solar_sky_run(tmp_path_factory.mktemp("landing") / "obs", frames=130)
    r = lummaps(run.dir, *FAST, "--no-overview")
    assert r.returncode == 0, r.stderr
    for name, data in USER_FILES.items():
        (run.dir / "maps" / name).write_bytes(data)
    (run.dir / "maps" / "mine").mkdir()
    (run.dir / "maps" / "mine" / "kept.txt").write_bytes(b"in the user's folder")
    return run.dir


def copy_of(template, dest):
    shutil.copytree(template, dest, symlinks=True)
    return dest


def shown_set(run_dir):
    """The files of the set RUN_DIR/maps shows, each checked to be the file its
    manifest names; the names of lummaps's kind there that it does not name."""
    folder = Path(os.path.realpath(run_dir / "maps"))
    manifest = read_manifest(folder)
    assert manifest, f"{folder}: no manifest"
    for name, ident in manifest.items():
        assert identity(folder / name) == ident, name
    kinds = ("map_*.fits", "diskfit.ecsv", "overview.png", "movie.mp4")
    strays = {p.name for k in kinds for p in folder.glob(k)} - set(manifest) - set(USER_FILES)
    return set(manifest), strays


def assert_users_files(run_dir, folder_too=True):
    for name, data in USER_FILES.items():
        assert (run_dir / "maps" / name).read_bytes() == data
    if folder_too:
        assert (run_dir / "maps" / "mine" / "kept.txt").read_bytes() == b"in the user's folder"


def processes_naming(text):
    """Processes whose command line holds `text` (a run folder: lummaps, its
    workers, the imager's arguments)."""
    out = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and text.encode() in (entry / "cmdline").read_bytes() \
                    and (entry / "stat").read_text().split(") ")[1][0] not in "ZX":
                out.append(int(entry.name))
        except OSError:
            pass
    return out


def strace(run_dir, *options):
    """lummaps on run_dir under strace, following its children (a kill must
    reach lummaps alone: the k-th call is counted in each process)."""
    return subprocess.run([STRACE, "-f", *options, sys.executable,
                           str(LUMMAPS), str(run_dir), *FAST], capture_output=True, text=True)


def call_numbers(run_dir, kills):
    """For each (syscall, pattern): the number of the call, among that syscall's
    calls, whose arguments match the pattern first."""
    log = run_dir.parent / f"{run_dir.name}.strace"
    r = strace(run_dir, "-o", str(log), "-e", "trace=" + ",".join({c for c, _ in kills}))
    assert r.returncode == 0, r.stderr
    lines = log.read_text().splitlines()
    # strace counts each process's calls on their own: those of lummaps itself,
    # the process that lands the set
    main = next(ln.split()[0] for ln in lines if re.search(r'rename\(.*work-\w+", ', ln))
    out = []
    for call, pattern in kills:
        calls = [ln for ln in lines if re.match(rf"{main} +{call}\(", ln)]
        out.append(next(k for k, ln in enumerate(calls, 1) if re.search(pattern, ln)))
    return out


# Where lummaps is killed: (syscall, its arguments). The Measurement Set's
# first rename in the working folder; the working folder renamed to a set; a file of the user's linked into it; the new link renamed over
# `maps`; the user's folder moved into the new set; the old set's first map
# removed.
KILLS = [("rename", r"run\.ms/ANTENNA"), ("rename", r'work-\w+", ".*set-'), ("linkat", r"notes\.txt"),
         ("rename", r'link-\w+", ".*/maps"'), ("rename", r'/mine"'), ("unlink", r"set-\w+/map_")]


@pytest.fixture(scope="module")
def call_number(template, tmp_path_factory):
    """The number of the call of each KILLS entry in a run over the template."""
    if STRACE is None:
        pytest.skip("strace is not installed")
    return dict(zip(KILLS, call_numbers(copy_of(template, tmp_path_factory.mktemp("count") / "obs"),
                                        KILLS)))


@pytest.mark.parametrize("kill", KILLS, ids=lambda k: f"{k[0]} {k[1]}")
def test_killed_at_each_step_of_its_landing_maps_shows_one_set_and_the_next_run_cleans_up(
        template, call_number, tmp_path, kill):
    """SIGKILL at each step of the landing (strace injects it): `maps` shows
    the old set or the new one whole, the user's files stay; the next run
    succeeds and leaves no working folder, link or set but its own, and no
    process of the killed run lives on."""
    old_set, _ = shown_set(template)
    call, k = kill[0], call_number[kill]
    run_dir = copy_of(template, tmp_path / "obs")
    r = strace(run_dir, "-o", "/dev/null", "-e", f"trace={call}",
               "-e", f"inject={call}:signal=SIGKILL:when={k}")
    assert r.returncode in (-9, 137), (call, k, r.returncode, r.stderr)
    names, strays = shown_set(run_dir)
    assert names in (old_set, old_set | {"overview.png"}) and not strays, names
    assert_users_files(run_dir, folder_too=False)
    r = lummaps(run_dir, *FAST)
    assert r.returncode == 0, r.stderr
    names, strays = shown_set(run_dir)
    assert names == old_set | {"overview.png"} and not strays
    assert_users_files(run_dir)
    left = sorted(p.name for p in (run_dir / ".lummaps").iterdir())
    assert left == ["lock", os.readlink(run_dir / "maps").split("/")[1]], left
    assert processes_naming(str(run_dir)) == []


SLOW_IMAGER = """#!/bin/sh
# An imager that starts a child of its own and waits; notes both in $PIDS.
sleep 600 &
echo $! $$ >> "$PIDS"
wait
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_stop_signal_ends_every_process_and_leaves_the_old_set(template, tmp_path, sig):
    """SIGTERM, SIGINT or SIGHUP while the imager runs: status 128 + N, one
    line, the imager and its child ended, no working folder, the old set shown
    (before, WSClean ran on and `maps/.maps-XXXX` of ~165 MB stayed)."""
    run_dir = copy_of(template, tmp_path / "obs")
    before = shown_set(run_dir)
    imager = tmp_path / "imager"
    imager.write_text(SLOW_IMAGER)
    imager.chmod(0o755)
    pids = tmp_path / "pids"
    proc = subprocess.Popen([sys.executable, str(LUMMAPS), str(run_dir), *FAST,
                             "--wsclean", str(imager)], stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PIDS": str(pids)})
    deadline = time.monotonic() + 60
    while (not pids.exists() or len(pids.read_text().split()) < 4) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + sig and f"stopped by {sig.name}" in err, err
    assert len(err.strip().splitlines()) == 1, err
    children = [int(p) for p in pids.read_text().split()]
    deadline = time.monotonic() + 10
    while any(Path(f"/proc/{p}").exists() for p in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(Path(f"/proc/{p}").exists() for p in children)
    assert processes_naming(str(run_dir)) == []
    assert shown_set(run_dir) == before
    assert sorted(p.name for p in (run_dir / ".lummaps").iterdir()) == \
        ["lock", os.readlink(run_dir / "maps").split("/")[1]]


def test_stop_while_the_lattice_workers_fit_the_planes_ends_the_run(tmp_path):
    """SIGTERM while the worker processes fit and image the planes (the lattice
    imager, two workers): status 143 within seconds (before, lummaps waited for
    ever on the pool's queue of the workers the stop had killed, its lock held)."""
    run, _ = solar_sky_run(tmp_path / "obs", frames=600)
    proc = subprocess.Popen([sys.executable, str(LUMMAPS), str(run.dir), "--threads", "2",
                             "--no-overview"], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(processes_naming(str(run.dir))) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 143 and "stopped by SIGTERM" in err, err
    assert processes_naming(str(run.dir)) == []
    assert sorted(p.name for p in (run.dir / ".lummaps").iterdir()) == ["lock"]


def test_killed_outright_while_imaging_the_imager_dies_with_it(template, tmp_path):
    """SIGKILL of lummaps while its imager runs: the imager goes too (it dies
    with its parent), the next run removes the working folder."""
    run_dir = copy_of(template, tmp_path / "obs")
    imager = tmp_path / "imager"
    imager.write_text('#!/bin/sh\necho $$ >> "$PIDS"\nexec sleep 600\n')
    imager.chmod(0o755)
    pids = tmp_path / "pids"
    proc = subprocess.Popen([sys.executable, str(LUMMAPS), str(run_dir), *FAST,
                             "--wsclean", str(imager)], env={**os.environ, "PIDS": str(pids)})
    deadline = time.monotonic() + 60
    while (not pids.exists() or len(pids.read_text().split()) < 2) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.kill()
    proc.wait(timeout=30)
    deadline = time.monotonic() + 10
    children = [int(p) for p in pids.read_text().split()]
    while any(Path(f"/proc/{p}").exists() for p in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(Path(f"/proc/{p}").exists() for p in children)
    assert list((run_dir / ".lummaps").glob("work-*"))
    r = lummaps(run_dir, *FAST)
    assert r.returncode == 0, r.stderr
    assert not list((run_dir / ".lummaps").glob("work-*"))


def test_two_runs_at_once_the_second_is_refused_and_one_set_lands(template, tmp_path):
    run_dir = copy_of(template, tmp_path / "obs")
    imager = tmp_path / "imager"      # WSClean, after a pause that lets the second run start
    imager.write_text(f"#!/bin/sh\nsleep 3\nexec {shutil.which('wsclean')} \"$@\"\n")
    imager.chmod(0o755)
    first = subprocess.Popen([sys.executable, str(LUMMAPS), str(run_dir), *FAST,
                              "--wsclean", str(imager)], stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not list((run_dir / ".lummaps").glob("work-*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    second = lummaps(run_dir, *FAST, "--no-overview")
    assert first.wait(timeout=120) == 0, first.stderr.read()
    assert second.returncode == 1 and "another lummaps" in second.stderr, second.stderr
    assert len(second.stderr.strip().splitlines()) == 1
    names, strays = shown_set(run_dir)
    assert "overview.png" in names and not strays     # the first run's set
    assert_users_files(run_dir)


def _own_overview(run_dir):
    (run_dir / "maps" / "overview.png").write_bytes(b"the user's picture")


def _maps_of_another_run(run_dir):
    other = run_dir.parent / "other"
    shutil.move(run_dir / "maps", other)
    os.symlink(os.path.relpath(other, run_dir), run_dir / "maps")


def _earlier_plain_folder(run_dir):
    os.unlink(run_dir / "maps")
    (run_dir / "maps").mkdir()
    (run_dir / "maps" / "map_20240517T030005.500.fits").write_bytes(b"an earlier lummaps's")


def _folder_in_the_way(run_dir):
    name = sorted(read_manifest(os.path.realpath(run_dir / "maps")))[0]
    os.unlink(run_dir / "maps" / name)
    (run_dir / "maps" / name).mkdir()


# What is in the way of the new set: (how, options, the name the refusal gives).
NOT_OURS = {
    "the user's overview.png": (_own_overview, [], "maps/overview.png is not a file lummaps wrote"),
    "the user's movie.mp4": (lambda d: (d / "maps" / "movie.mp4").write_bytes(b"mine"),
                             ["--movie"], "maps/movie.mp4 is not a file lummaps wrote"),
    "maps a link to another run's": (_maps_of_another_run, [], "maps is a link to ../other"),
    "maps a plain folder": (_earlier_plain_folder, [], "that lummaps did not make as a set"),
    "a folder under a map's name": (_folder_in_the_way, [], "is not a file lummaps wrote"),
}


@pytest.mark.parametrize("case", sorted(NOT_OURS))
def test_files_lummaps_did_not_write_are_never_replaced(template, tmp_path, case):
    """A name of the new set held by a file that is not lummaps's, or a `maps`
    that is not its own: refused before any work, one line naming it, status 1,
    every file as it was (before: the user's picture and movie were removed,
    another run's maps deleted through a link, a mix of two runs left)."""
    run_dir = copy_of(template, tmp_path / "obs")
    how, options, what = NOT_OURS[case]
    how(run_dir)

    def state():
        return {p: (p.read_bytes() if p.is_file() else None) for p in tmp_path.rglob("*")
                if p.name != "lock"}
    before = state()
    t0 = time.monotonic()
    r = lummaps(run_dir, *FAST, *options)
    assert r.returncode == 1 and what in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and time.monotonic() - t0 < 20
    assert state() == before


def test_the_users_files_stay_and_an_overview_draws_only_the_set(template, tmp_path):
    """A run (in the run folder, given ".") over a set with the user's files
    keeps them (their map too); the old set's own files go; --overview draws
    the set's maps alone."""
    run_dir = copy_of(template, tmp_path / "obs")
    (run_dir / "maps" / "overview.png").unlink(missing_ok=True)
    r = subprocess.run([sys.executable, str(LUMMAPS), ".", *FAST, "--movie", "--no-overview"],
                       cwd=run_dir, capture_output=True, text=True)   # as the guide's example
    assert r.returncode == 0, r.stderr
    names, strays = shown_set(run_dir)
    assert "movie.mp4" in names and "overview.png" not in names and not strays
    assert_users_files(run_dir)
    r = subprocess.run([sys.executable, str(LUMMAPS), "--overview", str(tmp_path / "day.png"),
                        str(run_dir)], capture_output=True, text=True)
    maps = sum(n.startswith("map_") for n in names)
    assert r.returncode == 0 and f"overview of {maps} maps" in r.stdout, r.stderr


# Values no map can be made with: refused before any work, status 2.
VALUES = [["--threads", "100000"], ["--threads", "0"], ["--size", "20000"],
          ["--disk-temperature", "0"], ["--disk-temperature", "-1"],
          ["--disk-temperature", "nan"], ["--radius-factor", "0"], ["--radius-factor", "inf"],
          ["--threshold", "-1"], ["--threshold", "nan"], ["--threshold", "0"],
          ["--pixel", "inf"], ["--centre=nan,0"], ["--taper", "nan"]]


@pytest.mark.parametrize("option", VALUES, ids=" ".join)
def test_values_no_map_can_be_made_with_are_refused_at_once(template, tmp_path, option):
    """Before: --threads 100000 forked without bound, --size 20000 ended in a
    MemoryError traceback, a negative or NaN --threshold in "WSClean failed:
    + + + +", --disk-temperature 0 or -1 and --radius-factor 0 gave maps of
    zeros or negative kelvin with status 0."""
    run_dir = copy_of(template, tmp_path / "obs")
    t0 = time.monotonic()
    r = lummaps(run_dir, *FAST, *option)
    assert r.returncode == 2 and r.stderr.startswith(f"lummaps: {option[0].split('=')[0]} "), r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and time.monotonic() - t0 < 20
    assert not list((run_dir / ".lummaps").glob("work-*"))


def _planes(column, value, product="simc.fits"):
    def change(run_dir):
        with fits.open(run_dir / product, mode="update") as h:
            if column in h["PLANES"].columns.names:
                h["PLANES"].data[column][1] = value
            else:
                h["PLANES"].header[column] = value
    return change


def _sample(product, value):
    def change(run_dir):
        with fits.open(run_dir / product, mode="update") as h:
            h[0].data[1, 20, 30] = value
    return change


NO_IMAGE_BEAM = """#!/usr/bin/python3
# Ends well with images that carry no restoring beam.
import sys
import numpy as np
from astropy.io import fits
a = sys.argv
n, name, parts = int(a[a.index("-size") + 1]), a[a.index("-name") + 1], \\
    int(a[a.index("-intervals-out") + 1])
for k in range(parts):
    out = f"{name}-t{k:04d}-image.fits" if parts > 1 else f"{name}-image.fits"
    fits.PrimaryHDU(np.zeros((1, 1, n, n), np.float32)).writeto(out)
"""
FAILING_IMAGER = """#!/bin/sh
echo "Error: cannot write img0-t0000-image.fits: No space left on device"
echo "+ + + + + + + + + + + +"
echo "0%....10%....20%....30%"
exit 255
"""


def _imager(script):
    def change(run_dir):
        (run_dir / "imager").write_text(script)
        (run_dir / "imager").chmod(0o755)
        return ["--wsclean", str(run_dir / "imager")]
    return change


# Products and images no map can be made from: (change, what the line says).
UNUSABLE = {
    "SPACWAVE 0": (_planes("SPACWAVE", 0.0), "simc.fits: table PLANES: SPACWAVE = 0.0"),
    "SPACWAVE NaN": (_planes("SPACWAVE", "NaN"), "SPACWAVE = 'NaN'"),
    "SOLR NaN": (_planes("SOLR", np.nan), "simc.fits: table PLANES: SOLR of plane 2 is nan"),
    "HA NaN": (_planes("HA", np.nan), "HA of plane 2 is nan"),
    "DEC NaN": (_planes("DEC", np.inf), "DEC of plane 2 is inf"),
    "cosine NaN": (_sample("simc.fits", np.nan), "simc.fits: plane 2 holds samples that are not"),
    "sine infinite": (_sample("sims.fits", np.inf), "sims.fits: plane 2 holds samples"),
    "image without BMAJ": (_imager(NO_IMAGE_BEAM), "has no BMAJ, BMIN, BPA (no restoring beam)"),
    "imager failing": (_imager(FAILING_IMAGER),
                       "status 255: Error: cannot write img0-t0000-image.fits: No space left"),
}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("case", sorted(UNUSABLE))
def test_products_and_images_no_map_can_be_made_from_are_named(template, tmp_path, case):
    """One line naming the file and the value, status 1, the old set shown
    (before: LinAlgError, "x0 is infeasible", KeyError: 'BMAJ', the imager's
    progress dots)."""
    run_dir = copy_of(template, tmp_path / "obs")
    before = shown_set(run_dir)
    change, what = UNUSABLE[case]
    options = change(run_dir) or []
    r = lummaps(run_dir, *FAST, *options)
    assert r.returncode == 1 and what in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and "Traceback" not in r.stderr
    assert shown_set(run_dir) == before
