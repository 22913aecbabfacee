"""Tests of the batch workflow (workflow/Snakefile and the package workflow/scripts/lumflow).

Run with Debian's python (scripts/test does):
    LUM_BUILD_DIR=build /usr/bin/python3 -m pytest -q workflow/tests

Every observation is made here by the project's simulator (lumsim). The whole-
workflow tests convert three simulated days with Snakemake: one longer than 600
images, one with a single calibration, one with a missing raw file; locally,
after a kill in the middle of a conversion (of Snakemake and the conversion, or
of Snakemake alone while the conversion goes on), and through a one-node Slurm
cluster (scripts/slurm-local; skipped with the reason when it cannot start).
Further days try names as bytes and a day replanned after it converted.
"""

import fcntl
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("LUM_BUILD_DIR", REPO / "build")).resolve()
LUMCON34 = BUILD / "src" / "control" / "lumcon34"
LUMSIM = BUILD / "tools" / "lumsim"
TOOLS = BUILD / "tools"
SNAKEFILE = REPO / "workflow" / "Snakefile"
PROFILES = REPO / "workflow" / "profiles"
SNAKEMAKE = "/usr/bin/snakemake" if os.access("/usr/bin/snakemake", os.X_OK) else shutil.which("snakemake")

sys.path.insert(0, str(REPO / "workflow" / "scripts"))
import lumflow  # noqa: E402


# ---------------------------------------------------------------- helpers

def need_build():
    for prog in (LUMCON34, LUMSIM):
        if not prog.is_file():
            pytest.fail(f"{prog} not built (set LUM_BUILD_DIR to the build tree)")


def lumsim(out, *args):
    subprocess.run([str(LUMSIM), "--out", str(out), *args], check=True,
                   stdout=subprocess.DEVNULL)


# The three days of the whole-workflow tests. long: per-frame calibration,
# 1300 frames, an image every 2 frames: 645 images, so two parts (600 + 45).
# fixed: one calibration over the whole observation, dumped to calib.dat.
# broken: its second raw file is missing (frames 601-1200).
DAYS = {
    "long": ["--frames", "1300", "--iminc", "2", "--imavg", "1", "--time-mode", "--dmpc",
             "--seed", "11"],
    "fixed": ["--frames", "600", "--iminc", "30", "--mode", "fixed", "--cal-frames", "300",
              "--time-mode", "--dmpc", "--seed", "12"],
    "broken": ["--frames", "1300", "--iminc", "60", "--time-mode", "--seed", "13"],
}


def make_days(root):
    """Writes the three days under root (the broken day's raw002 moved to
    root/raw002.saved) and the days table root/days.tsv."""
    root.mkdir(parents=True, exist_ok=True)
    for name, args in DAYS.items():
        lumsim(root / name, *args)
    (root / "broken" / "raw002").rename(root / "raw002.saved")
    rows = "".join(f"{n}\t{n}/lumcon34.inp\n" for n in DAYS)
    (root / "days.tsv").write_text("name\trun\n" + rows)
    return root / "days.tsv"


def write_config(path, days, results, lumcon34=LUMCON34, **extra):
    cfg = {"days": str(days), "results": str(results), "lumcon34": str(lumcon34),
           "tools": str(TOOLS)}
    cfg.update(extra)
    path.write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in cfg.items()))
    return path


def snakemake(workdir, config, *args, profile="local", env=None, **kw):
    argv = [SNAKEMAKE, "-s", str(SNAKEFILE), "--configfile", str(config),
            "--profile", str(PROFILES / profile), *args]
    return subprocess.run(argv, cwd=workdir, capture_output=True, text=True,
                          env=env, **kw)


def planned_jobs(workdir, config, profile="local", env=None):
    """(rule, wildcards line) of every job a dry run would run; empty when
    Snakemake has nothing to do."""
    r = snakemake(workdir, config, "-n", profile=profile, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    jobs, rule = [], None
    for line in r.stdout.splitlines():
        s = line.strip()
        if s.startswith("rule ") or s.startswith("localrule ") or s.startswith("checkpoint "):
            rule = s.split()[-1].rstrip(":")
            jobs.append([rule, ""])
        elif s.startswith("wildcards:") and jobs:
            jobs[-1][1] = s
    return [tuple(j) for j in jobs if j[0] != "all"], r.stdout


def read_summary(results):
    lines = (results / "summary.tsv").read_text().splitlines()
    header = lines[0].split("\t")
    return header, [dict(zip(header, ln.split("\t"))) for ln in lines[1:]]


def planes(prefix):
    """The two product cubes of a run as arrays of raw 32-bit patterns."""
    out = []
    for s in ("c", "s"):
        with fits.open(f"{prefix}{s}.fits") as h:
            data = np.asarray(h[0].data)
            hdr = dict(h[0].header)
        out.append((data.view(np.dtype(data.dtype.str.replace("f", "u"))), hdr))
    return out


def calib_records(path):
    values = [int(v) for v in Path(path).read_text().split()]
    assert len(values) % 168 == 0
    return [values[k:k + 168] for k in range(0, len(values), 168)]


def set_frames(run_file, first, last):
    """A frame-mode copy of a run file's schedule, written independently of the
    workflow: line 8 = -first, line 9 = last (columns 33-38)."""
    lines = Path(run_file).read_text().split("\n")
    lines[7] = lines[7][:32].ljust(32) + f"{-first:6d}"
    lines[8] = lines[8][:32].ljust(32) + f"{last:6d}"
    return "\n".join(lines)


def run_in_copy(day_dir, dest, run_text=None):
    """Runs lumcon34 on a day in a fresh folder of links (optionally with another
    run file) and returns that folder."""
    dest.mkdir(parents=True)
    for f in day_dir.iterdir():
        if f.name != "lumcon34.inp":
            (dest / f.name).symlink_to(f)
    (dest / "lumcon34.inp").write_text(run_text or (day_dir / "lumcon34.inp").read_text())
    r = subprocess.run([str(LUMCON34)], cwd=dest, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return dest


# ---------------------------------------------------------------- unit tables

def test_the_plan_takes_its_parts_and_names_from_the_check(tmp_path):
    # The long day: 645 images, two parts; lumcon34 --check splits the schedule.
    need_build()
    lumsim(tmp_path / "long", *DAYS["long"])
    plan, log = lumflow.make_plan("long", str(tmp_path / "long" / "lumcon34.inp"), str(LUMCON34), 1)
    assert plan["status"] == 0, log
    parts = plan["parts"]
    assert [(p["part"], p["images"]) for p in parts] == [(0, 600), (1, 45)]
    first, inc = plan["first_frame"], plan["image_increment"]
    centres = [c for p in parts for c in range(p["first_frame"], p["last_frame"] + 1, inc)]
    assert centres == [first + k * inc for k in range(645)]
    assert (plan["window_frames"], plan["calibration_block"]) == (1, 10)
    assert lumflow.products_of("/r", plan) == ["/r/simc.fits", "/r/sims.fits"]
    elsewhere = {"product_prefix": "/elsewhere/x/day",
                 "product_files": ["/elsewhere/x/dayc.fits", "/elsewhere/x/days.fits"]}
    assert lumflow.products_of("/r", {**plan, **elsewhere}) == ["/r/dayc.fits", "/r/days.fits"]
    # each part links the raw files its run reads, as the check names them
    assert [p["raw_files"] for p in parts] == [["raw001", "raw002", "raw003"], ["raw003"]]


def test_parts_are_planned_with_names_that_are_not_utf8(tmp_path):
    """A raw-file prefix b"r\\xe9w" and an output prefix b"donn\\xe9es": the plan
    takes each part's raw files and the product names from the check as bytes, and
    a part's folder links exactly the files its run reads."""
    need_build()
    day = tmp_path / "day"
    lumsim(day, *DAYS["long"])
    for k in (1, 2, 3):
        os.rename(os.fsencode(day / f"raw00{k}"), os.path.join(os.fsencode(day), b"r\xe9w00%d" % k))
    set_line(day / "lumcon34.inp", 3, b"r\xe9w")
    set_line(day / "lumcon34.inp", 7, b"donn\xe9es")
    plan, log = lumflow.make_plan("day", str(day / "lumcon34.inp"), str(LUMCON34), 1)
    assert plan["status"] == 0, log
    assert [[os.fsencode(n) for n in p["raw_files"]] for p in plan["parts"]] == \
        [[b"r\xe9w001", b"r\xe9w002", b"r\xe9w003"], [b"r\xe9w003"]]
    assert [os.fsencode(f) for f in lumflow.products_of("/r", plan)] == \
        [b"/r/donn\xe9esc.fits", b"/r/donn\xe9ess.fits"]
    from lumflow.parts import prepare_run
    run = tmp_path / "part001" / "run"
    prepare_run(plan, plan["parts"][1], str(run))
    assert sorted(os.listdir(os.fsencode(run))) == [b"ephem.par", b"lumcon34.inp", b"r\xe9w003",
                                                    b"track.lst"]


@pytest.mark.parametrize("change, status, message", [
    # lumcon34 lists at most 1000 parts and says so when the request holds more
    ({"parts_cut": True}, 1, "the day's request is too long to be listed in parts"),
    ({"parts": None}, 3, "the check's answer lacks its parts"),
])
def test_a_day_whose_check_did_not_list_its_parts_whole_is_refused(tmp_path, change, status,
                                                                     message):
    """The check's real answer of a small day, changed as given and served by a
    stand-in lumcon34: the day is refused with its reason and no parts, so that
    no part of it is converted."""
    need_build()
    lumsim(tmp_path / "day", "--frames", "120", "--iminc", "30", "--mode", "none")
    answer = subprocess.run([str(LUMCON34), "-C", str(tmp_path / "day"), "--check", "--json"],
                            capture_output=True, text=True)
    check = json.loads(answer.stdout)
    assert (answer.returncode, check["parts_cut"], len(check["parts"])) == (0, False, 1)
    (tmp_path / "answer.json").write_text(json.dumps({**check, **change}))
    stand_in = tmp_path / "lumcon34"
    stand_in.write_text(f"#!/bin/sh\ncat {shlex.quote(str(tmp_path / 'answer.json'))}\n")
    stand_in.chmod(0o755)
    plan, log = lumflow.make_plan("day", str(tmp_path / "day" / "lumcon34.inp"), str(stand_in), 1)
    assert (plan["status"], plan["parts"]) == (status, [])
    assert message in plan["message"] and "NOT converted" in log[-1] and message in log[-1]


def example_lines():
    return lumflow.read_run_lines(REPO / "examples" / "lumcon34.inp")


@pytest.mark.parametrize("first,last,cal_first,cal_last", [
    (1, 600, 1, 600),
    (99000, 99999, 5, 99999),
    (12345, 12345, 100, 200),
])
def test_frame_mode_run_file(first, last, cal_first, cal_last):
    lines = example_lines()
    out = lumflow.frame_mode_run_text(lines, first, last, cal_first, cal_last).split("\n")
    assert out[19:] == [""]  # 19 lines and a final line end
    values = {k: out[k - 1][32:38] for k in (8, 9, 16, 17)}
    assert values == {8: f"{-first:6d}", 9: f"{last:6d}", 16: f"{cal_first:6d}",
                      17: f"{cal_last:6d}"}
    for k in range(1, 20):
        if k not in values:
            assert out[k - 1] == lines[k - 1], f"line {k} changed"


@pytest.mark.parametrize("first,last,cal_first,cal_last", [
    (0, 600, 1, 600),          # frame 0: '-0' would read as a time
    (1, 100000, 1, 600),       # beyond 6 columns with the sign
    (1, 600, 1, 100000),
    (100000, 100600, 1, 600),
])
def test_frame_mode_run_file_refuses_frames_that_do_not_fit(first, last, cal_first, cal_last):
    with pytest.raises(ValueError):
        lumflow.frame_mode_run_text(example_lines(), first, last, cal_first, cal_last)


@pytest.mark.parametrize("text,expected", [
    ("name\trun\nd1\ta/lumcon34.inp\n", [("d1", "a/lumcon34.inp")]),
    ("run\tname\tnote\n/abs/x.inp\td2\tfoo\n", [("d2", "/abs/x.inp")]),
    ("name\trun\n# a comment\nd1\ta.inp\n\nd-2.b\tb.inp\n", [("d1", "a.inp"), ("d-2.b", "b.inp")]),
    ("name\tfile\nd1\ta.inp\n", ValueError),        # no 'run' column
    ("name\trun\nd1\ta.inp\nd1\tb.inp\n", ValueError),  # a name twice
    ("name\trun\nd/1\ta.inp\n", ValueError),        # a name that is no folder name
    ("name\trun\nd1\t\n", ValueError),              # no run file
    # the workflow's own files in the results folder
    ("name\trun\nsummary.tsv\ta.inp\n", ValueError),
    ("name\trun\nsummary.html\ta.inp\n", ValueError),
    ("name\trun\nplans.json\ta.inp\n", ValueError),
])
def test_days_table(tmp_path, text, expected):
    table = tmp_path / "days.tsv"
    table.write_text(text)
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"days\.tsv: (row \d|the header)"):
            lumflow.read_days(table)
    else:
        assert lumflow.read_days(table) == [(n, str(tmp_path / r) if not r.startswith("/") else r)
                                             for n, r in expected]


@pytest.mark.parametrize("record,retry,expected", [
    (None, True, 1),
    ({"status": 0, "attempt": 3}, True, 3),   # done: nothing changes
    ({"status": 2, "attempt": 3}, True, 4),   # failed: the next attempt
    ({"status": 2, "attempt": 3}, False, 3),  # failures kept
    ({"status": 1}, True, 2),
])
def test_attempt_after_a_record(tmp_path, record, retry, expected):
    path = tmp_path / "status.json"
    if record is not None:
        path.write_text(json.dumps(record))
    assert lumflow.next_attempt(path, retry) == expected


def resources(images, window, block, threads=1):
    plan = {"window_frames": window, "calibration_block": block, "parts": [{"images": images}]}
    return lumflow.part_resources(plan, 0, threads)


@pytest.mark.parametrize("smaller,larger", [
    ((20, 1, 0), (600, 1, 0)),        # more images
    ((600, 1, 0), (600, 11, 0)),      # more frames per image
    ((600, 11, 0), (600, 11, 10)),    # per-frame calibration
])
def test_resources_grow_with_the_size_of_a_part(smaller, larger):
    a, b = resources(*smaller), resources(*larger)
    assert b["estimate_s"] > a["estimate_s"] and b["runtime"] >= a["runtime"]
    for r in (a, b):
        assert r["runtime"] * 60 >= 3 * r["estimate_s"] and r["mem_mb"] >= 500


def test_resources_cover_the_measured_part_without_inflating_it():
    # 600 images of 11 frames with per-frame calibration over 10 frames take
    # 0.6-0.9 s of one core today (scripts/bench, the cost model's notes): the
    # estimate covers that, but its conversion share is not many times larger,
    # and the block length does not change it.
    r = resources(600, 11, 10)
    conversion = r["estimate_s"] - lumflow.cluster.STARTUP_S
    assert 0.9 <= conversion <= 3 * 0.9 and r["runtime"] * 60 >= 3 * r["estimate_s"]
    assert resources(600, 11, 30) == r
    assert resources(600, 11, 10, threads=4)["mem_mb"] > r["mem_mb"]


def as_line(name):
    """A file-system name as the workflow holds run-file text: one character per byte."""
    return os.fsencode(name).decode("latin-1")


def run_lines(raw, outf="sim"):
    """A run file's 19 lines naming raw data `raw` and output prefix `outf`."""
    lines = example_lines()[:19]
    for k, v in ((2, raw), (6, outf)):
        lines[k] = lines[k][:32].ljust(32) + as_line(v)
    return lines


NOT_UTF8 = os.fsdecode(b"d\xe9")  # a folder name whose byte is not UTF-8


@pytest.mark.parametrize("files,raw,outf,links,folders,line3", [
    # a series: every existing prefix + 3 digits, then ephemeris and tracking
    (["raw001", "raw002", "raw010"], "raw", "sim",
     ["raw001", "raw002", "raw010", "ephem.par", "track.lst"], [], "raw"),
    # one event-data file
    (["event.dat"], "event.dat", "sim", ["event.dat", "ephem.par", "track.lst"], [], "event.dat"),
    # a series in a sub-folder, products in a sub-folder
    (["data/raw001"], "data/raw", "out/day", ["data/raw001", "ephem.par", "track.lst"],
     ["out"], "data/raw"),
    # an absolute prefix needs no link; an absolute output prefix is brought home
    (["raw001"], "ABS/raw", "/elsewhere/day", ["ephem.par", "track.lst"], [], "ABS/raw"),
    # a name climbing out of the day's folder becomes absolute
    (["raw001"], "../DAYNAME/raw", "sim", ["ephem.par", "track.lst"], [], "ABS/raw"),
    # names are bytes: UTF-8 and not
    (["données/raw001"], "données/raw", "sim", ["données/raw001", "ephem.par", "track.lst"],
     [], "données/raw"),
    ([NOT_UTF8 + "/raw001"], NOT_UTF8 + "/raw", NOT_UTF8 + "/sim",
     [NOT_UTF8 + "/raw001", "ephem.par", "track.lst"], [NOT_UTF8], NOT_UTF8 + "/raw"),
    # products climbing out of the part's folder are brought home
    (["raw001"], "raw", "../../sim", ["raw001", "ephem.par", "track.lst"], [], "raw"),
])
def test_part_folder_links_the_days_inputs(tmp_path, files, raw, outf, links, folders, line3):
    day = tmp_path / "day"
    for f in files + ["ephem.par", "track.lst"]:
        (day / f).parent.mkdir(parents=True, exist_ok=True)
        (day / f).write_bytes(os.fsencode(f))
    raw = raw.replace("ABS", str(day)).replace("DAYNAME", "day")
    run = tmp_path / "part" / "run"
    run.mkdir(parents=True)
    # the raw files as the day's check names them: the run file's prefix and the digits
    raw_files = [raw + f[-3:] if f[-3:].isdigit() else raw for f in files]
    lines = lumflow.link_inputs(str(day), run_lines(raw, outf), str(run), raw_files, outf)
    made = sorted(str(p.relative_to(run)) for p in run.rglob("*") if p.is_symlink())
    assert made == sorted(links)
    for name in made:
        assert (run / name).read_bytes() == (day / name).read_bytes()
    for d in folders:
        assert (run / d).is_dir()
    assert lumflow.text_value(lines[2]) == as_line(line3.replace("ABS", str(day)))
    prefix = os.fsdecode(lumflow.text_value(lines[6]).encode("latin-1"))
    assert not os.path.isabs(prefix) and ".." not in prefix.split("/")
    assert prefix == {"/elsewhere/day": "day", "../../sim": "sim"}.get(outf, outf)


@pytest.mark.parametrize("describe,threads,expected_tail", [
    (True, 1, ["--describe", "--threads", "1"]),
    (False, 1, ["--threads", "1"]),
    (True, 4, ["--describe", "--threads", "4"]),
    (False, 2, ["--threads", "2"]),
    ("--auto-flag", 1, ["--threads", "1", "--auto-flag"]),
])
def test_conversion_command_and_part_folder(tmp_path, describe, threads, expected_tail):
    """The part folder holds the frame-mode run file and links to the day's
    inputs under their names; lumcon34 gets -C, --describe when asked, and
    always --threads (alone it would take every core)."""
    need_build()
    day = tmp_path / "day"
    lumsim(day, "--frames", "1300", "--iminc", "60", "--time-mode")
    fake = tmp_path / "fake-lumcon34"
    fake.write_text("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\nexit 0\n")
    fake.chmod(0o755)
    plan = {"name": "day", "run": str(day / "lumcon34.inp"), "day_dir": str(day),
            "image_increment": 60, "calibration_first_frame": 1, "calibration_last_frame": 1300,
            "parts": [{"part": 0, "first_frame": 11, "last_frame": 1271, "images": 22,
                       "raw_files": ["raw001", "raw002", "raw003"]}]}
    (tmp_path / "plan.json").write_text(json.dumps(plan))
    part = tmp_path / "part000"
    argv = ["convert", "--plan", str(tmp_path / "plan.json"), "--part", "0", "--dir", str(part),
            "--lumcon34", str(fake), "--threads", str(threads), "--attempt", "1"]
    assert lumflow.main(argv + ([describe] if isinstance(describe, str)
                                else ["--describe"] if describe else [])) == 0
    assert (tmp_path / "argv").read_text().split("\n")[:-1] == \
        ["-C", str(part / "run")] + expected_tail
    run = part / "run"
    for name in ("raw001", "raw002", "raw003", "ephem.par", "track.lst"):
        assert (run / name).is_symlink() and (run / name).resolve() == (day / name).resolve()
    text = (run / "lumcon34.inp").read_text().split("\n")
    assert text[7][32:38] == "   -11" and text[8][32:38] == "  1271"
    rec = json.loads((part / "status.json").read_text())
    assert rec["status"] == 0 and rec["images"] == 22
    # The fake wrote no products: status 0 all the same, the marker lists none.
    assert (part / "products.ok").read_text() == ""


@pytest.mark.parametrize("dead,options,folder,expected,left_out", [
    # W10 dead from 10:00:40 (frame 41): left out of images 2 to 5 (frames 36 to 136)
    ("W10@100040", ["--describe", "--auto-flag"], "day", 4, "W10 10:00:35-10:02:16 (4 images)"),
    # two antennas in each: antenna-images, not images
    ("W10,E05", ["--describe", "--auto-flag"], "day", 10,
     "E05 10:00:05-10:02:16 (5 images); W10 10:00:05-10:02:16 (5 images)"),
    # a folder name that is not UTF-8
    ("W10", ["--describe", "--auto-flag"], NOT_UTF8, 5, "W10 10:00:05-10:02:16 (5 images)"),
    ("W10", ["--describe"], "day", None, None),                    # no FLAGGED column
    ("W10", ["--auto-flag"], "day", None, None),                   # no PLANES table
])
def test_flagged_antenna_images_of_a_product(tmp_path, dead, options, folder, expected, left_out):
    need_build()
    day = os.path.join(str(tmp_path), folder)
    lumsim(day, "--frames", "150", "--iminc", "30", "--noise", "2", "--dead", dead)
    subprocess.run([str(LUMCON34), "-C", day, *options], check=True, capture_output=True)
    from lumflow.summary import flagged_images, left_out_text
    assert flagged_images(os.path.join(day, "simc.fits")) == expected
    assert left_out_text(os.path.join(day, "simc.fits")) == left_out


def test_flagged_maps_are_those_whose_quality_is_not_good(tmp_path):
    """The summary counts a part's maps whose QUALITY is not 0; a map without
    the keyword (an older lummaps) and other files count as good."""
    from lumflow.summary import flagged_maps
    for name, quality in (("map_1.fits", 0), ("map_2.fits", 3), ("map_3.fits", 16),
                          ("map_4.fits", None), ("other.fits", 1)):
        head = fits.Header() if quality is None else fits.Header({"QUALITY": quality})
        fits.PrimaryHDU(np.zeros((2, 2), np.float32), head).writeto(tmp_path / name)
    assert flagged_maps(str(tmp_path)) == 2 and flagged_maps(str(tmp_path / "none")) == 0


def fake_lummaps(path, status, writes):
    """A stand-in for lummaps: writes `writes` (paths relative to the run folder
    it is given first; with --overview or --day-movie, the picture or movie)
    and ends with `status`."""
    path.write_text("#!/bin/sh\n"
                    'case "$1" in --overview|--day-movie) printf x > "$2"; exit ' + str(status)
                    + ";; esac\n"
                    + "".join(f'mkdir -p "$1/maps" && printf x > "$1/{w}"\n' for w in writes)
                    + f"exit {status}\n")
    path.chmod(0o755)
    return str(path)


def test_a_failed_maps_or_overview_step_shows_nothing_of_an_earlier_success(tmp_path):
    """A part whose lummaps fails counts no maps, even with an earlier run's maps
    still in its folder; a day whose overview or movie fails keeps no earlier
    picture or movie."""
    from argparse import Namespace
    from lumflow.maps import cmd_maps, cmd_overview
    from lumflow.movie import cmd_movie
    day = tmp_path / "results" / "d"
    part = day / "part000"
    (part / "run").mkdir(parents=True)
    (part / "products.ok").write_text("")
    (day / "plan.json").write_text(json.dumps({"name": "d", "parts": [{"part": 0}]}))
    good = fake_lummaps(tmp_path / "good", 0, ["maps/map_1.fits", "maps/map_2.fits"])
    bad = fake_lummaps(tmp_path / "bad", 1, [])
    for lummaps, maps, picture in ((good, 2, "overview.png"), (bad, 0, None)):
        assert cmd_maps(Namespace(dir=str(part), lummaps=lummaps, threads=1, options="",
                                  out=str(part / "maps.json"))) == 0
        assert json.loads((part / "maps.json").read_text())["maps"] == maps
        if lummaps == bad:  # the maps step succeeded once: the overview has maps to draw
            (part / "maps.json").write_text(json.dumps({"status": 0, "maps": 2}))
        assert cmd_overview(Namespace(plan=str(day / "plan.json"), results=str(tmp_path / "results"),
                                      lummaps=lummaps, out=str(day / "overview.json"))) == 0
        assert json.loads((day / "overview.json").read_text())["picture"] == picture
        assert (day / "overview.png").exists() == (picture is not None)
        assert cmd_movie(Namespace(plan=str(day / "plan.json"), results=str(tmp_path / "results"),
                                   lummaps=lummaps, out=str(day / "movie.json"))) == 0
        movie = json.loads((day / "movie.json").read_text())["movie"]
        assert movie == (picture and "movie.mp4") and (day / "movie.mp4").exists() == bool(movie)


def test_a_part_is_cleared_only_by_the_holder_of_its_lock(tmp_path):
    """A part another conversion owns is neither removed when its day is
    replanned nor taken by a second conversion, which says so and waits; once
    the owner is gone both go ahead."""
    from lumflow.parts import clear_stale_parts, take_lock
    day = tmp_path / "day"
    for p in ("part000", "part001", "part002"):
        (day / p / "run").mkdir(parents=True)
    owner = os.open(day / "part001" / "convert.lock", os.O_RDWR | os.O_CREAT)
    fcntl.flock(owner, fcntl.LOCK_EX)
    said = []
    clear_stale_parts(str(day), [{"part": 0}], said.append)
    assert sorted(p.name for p in day.iterdir()) == ["part000", "part001"]
    assert "part001 is no longer planned but a conversion still owns it" in said[0]

    got = []
    waiter = threading.Thread(target=lambda: got.append(take_lock(str(day / "part001"),
                                                                  said.append)))
    waiter.start()
    waiter.join(0.5)
    assert waiter.is_alive() and "is busy: another conversion owns it" in said[-1]
    os.close(owner)  # the owner ends: the system releases its lock
    waiter.join(10)
    assert not waiter.is_alive() and got[0][1] is True
    os.close(got[0][0])
    clear_stale_parts(str(day), [{"part": 0}], said.append)
    assert sorted(p.name for p in day.iterdir()) == ["part000"]


# ---------------------------------------------------------------- whole workflow, locally

@pytest.fixture(scope="module")
def local_run(tmp_path_factory):
    """The three days converted by Snakemake with 2 cores, --keep-going."""
    need_build()
    root = tmp_path_factory.mktemp("local")
    days = make_days(root / "days")
    config = write_config(root / "config.yaml", days, root / "results")
    r = snakemake(root, config, "--cores", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    return root, days, config, root / "results"


def test_summary_has_a_row_per_part(local_run):
    root, days, config, results = local_run
    header, rows = read_summary(results)
    assert header == ["name", "part", "first_frame", "last_frame", "images", "status", "seconds",
                      "flagged", "left_out", "warnings"]
    got = [(r["name"], r["part"], r["images"], r["status"], r["flagged"]) for r in rows]
    assert [r["left_out"] for r in rows] == ["", "", "", "-"]
    assert got == [("long", "0", "600", "0", "0"), ("long", "1", "45", "0", "0"),
                   ("fixed", "0", "20", "0", "0"), ("broken", "0", "22", "2", "-")]
    assert all(float(r["seconds"]) > 0 for r in rows)
    page = (results / "summary.html").read_text()
    for name in DAYS:
        assert f">{name}<" in page
    assert "1 failed" in page


def test_broken_day_keeps_its_log_and_the_others_complete(local_run):
    root, days, config, results = local_run
    part = results / "broken" / "part000"
    assert json.loads((part / "status.json").read_text())["status"] == 2
    assert "raw002" in (part / "lumcon34.log").read_text()
    assert not (part / "products.ok").exists()
    assert json.loads((results / "broken" / "quicklook.json").read_text())["picture"] is None
    for name, n in (("long", 2), ("fixed", 1)):
        for p in range(n):
            made = (results / name / f"part{p:03d}" / "products.ok").read_text()
            # the products and the calibration dump under the names the check gives
            assert [ln.split("\t")[0] for ln in made.splitlines()] == \
                ["run/simc.fits", "run/sims.fits", "run/calib.dat"]
        assert (results / name / "look1.png").stat().st_size > 0


def test_quality_figure_covers_every_part_of_a_day(local_run):
    root, days, config, results = local_run
    qa = json.loads((results / "long" / "qa.json").read_text())
    assert qa["status"] == 0 and qa["parts"] == [0, 1] and qa["figure"] == "quality.png"
    assert "645 stored planes of 2 runs" in (results / "long" / "qa.log").read_text()
    assert (results / "long" / "quality.png").read_bytes()[:4] == b"\x89PNG"
    broken = json.loads((results / "broken" / "qa.json").read_text())
    assert broken["figure"] is None and not (results / "broken" / "quality.png").exists()


def test_long_day_continues_the_schedule_across_parts(local_run):
    root, days, config, results = local_run
    plan = json.loads((results / "long" / "plan.json").read_text())
    inc = plan["image_increment"]
    assert plan["images"] == 645 and inc == 2
    expected_first = plan["first_frame"]
    total = 0
    for p in (0, 1):
        (c, hc), (s, hs) = planes(results / "long" / f"part{p:03d}" / "run" / "sim")
        assert hc["STARTFRM"] == expected_first
        assert hc["ENDFRM"] == expected_first + (c.shape[0] - 1) * inc
        expected_first = hc["ENDFRM"] + inc
        total += c.shape[0]
    assert total == 645


def test_long_day_planes_equal_single_runs_over_the_same_frames(local_run, tmp_path):
    """The first part equals the day's own (capped) run; the planes on both sides of the
    part boundary equal one run made by hand across it; bit for bit, and so do
    the calibration dumps."""
    root, days, config, results = local_run
    day = days.parent / "long"
    part = [results / "long" / f"part{p:03d}" / "run" for p in (0, 1)]
    parts = [planes(d / "sim") for d in part]
    dumps = [calib_records(d / "calib.dat") for d in part]

    direct = run_in_copy(day, tmp_path / "direct")
    for k, (cube, _) in enumerate(planes(direct / "sim")):
        assert np.array_equal(cube, parts[0][k][0])
    assert calib_records(direct / "calib.dat") == dumps[0]

    plan = json.loads((results / "long" / "plan.json").read_text())
    first, inc = plan["first_frame"], plan["image_increment"]
    k0 = 300  # images 300..644 in one run: 300 of part 0 and all 45 of part 1
    across = run_in_copy(day, tmp_path / "across",
                         set_frames(day / "lumcon34.inp", first + k0 * inc, first + 644 * inc))
    for k, (cube, _) in enumerate(planes(across / "sim")):
        joined = np.concatenate([parts[0][k][0][k0:], parts[1][k][0]])
        assert cube.shape == joined.shape and np.array_equal(cube, joined)
    assert calib_records(across / "calib.dat") == dumps[0][k0:] + dumps[1]


def test_fixed_calibration_is_the_days(local_run, tmp_path):
    root, days, config, results = local_run
    run = results / "fixed" / "part000" / "run"
    records = calib_records(run / "calib.dat")
    assert len(records) == 20 and all(r == records[0] for r in records)
    direct = run_in_copy(days.parent / "fixed", tmp_path / "direct")
    assert calib_records(direct / "calib.dat") == records
    for (a, _), (b, _) in zip(planes(direct / "sim"), planes(run / "sim")):
        assert np.array_equal(a, b)


def test_rerun_does_nothing_that_succeeded_and_retries_the_failed_day(local_run):
    root, days, config, results = local_run
    jobs, out = planned_jobs(root, config)
    assert {w for r, w in jobs if r == "convert"} == {"wildcards: name=broken, part=000"}, out
    assert all("long" not in w and "fixed" not in w for _, w in jobs), out

    keep = write_config(root / "keep.yaml", days, results, retry_failed=False)
    jobs, out = planned_jobs(root, keep)
    assert jobs == [] and "Nothing to be done" in out, out

    done = {p: p.stat().st_mtime_ns for p in results.glob("[lf]*/part*/status.json")}
    shutil.copy(days.parent / "raw002.saved", days.parent / "broken" / "raw002")
    try:
        r = snakemake(root, config, "--cores", "2")
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        (days.parent / "broken" / "raw002").unlink()
    _, rows = read_summary(results)
    assert [r["status"] for r in rows] == ["0", "0", "0", "0"]
    assert json.loads((results / "broken" / "part000" / "status.json").read_text())["attempt"] == 2
    assert {p: p.stat().st_mtime_ns for p in done} == done  # the good parts were not redone
    jobs, out = planned_jobs(root, keep)
    assert jobs == [] and "Nothing to be done" in out, out


def test_days_that_cannot_be_cut_into_parts(tmp_path):
    """A day whose frames do not fit a frame-mode run file, and a day whose run
    file is missing: each has its row and its reason in its check log, and
    planning them again redoes nothing of the good day."""
    need_build()
    lumsim(tmp_path / "late", "--frames", "1300", "--first-frame", "99000", "--iminc", "2",
           "--imavg", "1", "--time-mode")
    lumsim(tmp_path / "good", "--frames", "120", "--iminc", "30", "--mode", "none")
    (tmp_path / "days.tsv").write_text("name\trun\nlate\tlate/lumcon34.inp\n"
                                       "gone\tgone/lumcon34.inp\ngood\tgood/lumcon34.inp\n")
    qa = tmp_path / "fake-lumqa"  # a quality-figure command: notes the folder it is given
    qa.write_text("#!/bin/sh\nls \"$1\" > \"$1/../qa-saw\"\n")
    qa.chmod(0o755)
    config = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results",
                          lumqa=str(qa))
    r = snakemake(tmp_path, config, "--cores", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    results = tmp_path / "results"
    _, rows = read_summary(results)
    assert [(r["name"], r["part"], r["images"], r["status"]) for r in rows] == \
        [("late", "-", "0", "1"), ("gone", "-", "0", "2"), ("good", "0", "4", "0")]
    assert "99999" in (results / "late" / "check.log").read_text()
    assert "not found" in (results / "gone" / "check.log").read_text()
    assert [p.parent.name for p in results.glob("*/part*")] == ["good"]
    saw = (results / "good" / "part000" / "qa-saw").read_text().split()
    assert "lumcon34.inp" in saw and "simc.fits" in saw
    assert json.loads((results / "good" / "qa.json").read_text())["status"] == 0
    assert json.loads((results / "gone" / "qa.json").read_text())["status"] is None

    good = [results / "good" / f for f in ("plan.json", "part000/status.json", "quicklook.json")]
    stamps = [f.stat().st_mtime_ns for f in good]
    r = snakemake(tmp_path, config, "--cores", "2")  # the failed days are planned again
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads((results / "gone" / "plan.json").read_text())["attempt"] == 2
    assert [f.stat().st_mtime_ns for f in good] == stamps


def test_a_wrapper_for_lumcon34_without_lumlook_beside_it_makes_the_days(tmp_path):
    """lumcon34 given as a wrapper script with no lumlook beside it (none on
    PATH, no 'tools'): the day converts, has no picture and the summary says
    why (before: the look rule passed an empty --lumlook, "expected one
    argument", and there was no summary)."""
    need_build()
    lumsim(tmp_path / "good", "--frames", "120", "--iminc", "30", "--mode", "none")
    (tmp_path / "days.tsv").write_text("name\trun\ngood\tgood/lumcon34.inp\n")
    wrapper = tmp_path / "bin" / "lumcon34"
    wrapper.parent.mkdir()
    wrapper.write_text(f"#!/bin/sh\nexec {shlex.quote(str(LUMCON34))} \"$@\"\n")
    wrapper.chmod(0o755)
    config = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results",
                          lumcon34=wrapper, tools="")
    path = [d for d in os.environ.get("PATH", "").split(os.pathsep)
            if d and not os.access(os.path.join(d, "lumlook"), os.X_OK)]
    r = snakemake(tmp_path, config, "--cores", "2", env={**os.environ, "PATH": os.pathsep.join(path)})
    assert r.returncode == 0, r.stdout + r.stderr
    results = tmp_path / "results"
    _, rows = read_summary(results)
    assert [(r["name"], r["part"], r["status"]) for r in rows] == [("good", "0", "0")]
    look = json.loads((results / "good" / "quicklook.json").read_text())
    assert look["picture"] is None and look["message"] == "lumlook not found: no picture"
    assert "lumlook not found: no picture" in (results / "summary.html").read_text()


# The stored planes of the solar day of the maps test: 650 image times (one
# frame each, every other frame) in two parts, all frames absent but these, so
# that part 0 has 6 planes to map and part 1 has 3.
SUN_FRAMES = {0: [1, 251, 501, 751, 1001, 1199], 1: [1201, 1251, 1299]}


def test_maps_of_every_part_counted_and_one_overview_per_day(tmp_path):
    """maps: true: lummaps on every part with products (the runs described even
    when describe is false), its maps counted per part in the summary, and one
    overview picture and one movie per day drawn from the maps of all its parts
    once they are made; a day whose conversion failed has no maps, no picture
    and no movie and says why, and a rerun redoes nothing."""
    need_build()
    kept = {f for frames in SUN_FRAMES.values() for f in frames}
    lumsim(tmp_path / "sun", "--frames", "1300", "--iminc", "2", "--imavg", "1", "--mode", "none",
           "--solar-sky", "--unit-gains", "--source", "5,3,600", "--time-mode",
           "--absent", ",".join(str(f) for f in range(1, 1301) if f not in kept))
    lumsim(tmp_path / "broken", "--frames", "1300", "--iminc", "120", "--time-mode")
    (tmp_path / "broken" / "raw002").unlink()
    (tmp_path / "days.tsv").write_text("name\trun\nsun\tsun/lumcon34.inp\n"
                                       "broken\tbroken/lumcon34.inp\n")
    config = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results",
                          maps=True, describe=False, lumqa="true",
                          maps_options="--size 64 --pixel 19.2")
    r = snakemake(tmp_path, config, "--cores", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    results = tmp_path / "results"
    header, rows = read_summary(results)
    assert header[-2:] == ["maps", "flagged_maps"]
    assert [(r["name"], r["part"], r["images"], r["status"], r["maps"], r["flagged_maps"])
            for r in rows] == \
        [("sun", "0", "600", "0", "6", "0"), ("sun", "1", "50", "0", "3", "0"),
         ("broken", "0", "11", "2", "0", "0")]
    for k, frames in SUN_FRAMES.items():
        part = results / "sun" / f"part{k:03d}"
        assert "--describe" in (part / "lumcon34.log").read_text()
        assert len(list((part / "run" / "maps").glob("map_*.fits"))) == len(frames)
        assert not (part / "run" / "maps" / "overview.png").exists()  # the day has the picture
    rec = json.loads((results / "sun" / "overview.json").read_text())
    assert (rec["status"], rec["picture"], rec["parts"]) == \
        (0, "overview.png", ["part000", "part001"])
    assert (results / "sun" / "overview.png").read_bytes()[:4] == b"\x89PNG"
    assert "overview of 9 maps in 2 run folder(s)" in (results / "sun" / "overview.log").read_text()
    movie = json.loads((results / "sun" / "movie.json").read_text())
    assert (movie["status"], movie["movie"], movie["parts"]) == \
        (0, "movie.mp4", ["part000", "part001"])
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                            str(results / "sun" / "movie.mp4")], capture_output=True, text=True)
    assert probe.stdout.split() == ["960,720,9"], probe.stdout + probe.stderr
    broken = json.loads((results / "broken" / "part000" / "maps.json").read_text())
    assert broken["maps"] == 0 and "no products" in broken["message"]
    none = json.loads((results / "broken" / "overview.json").read_text())
    assert none["picture"] is None and "no part of the day made maps" in none["message"]
    assert not (results / "broken" / "overview.png").exists()
    none = json.loads((results / "broken" / "movie.json").read_text())
    assert none["movie"] is None and "no part of the day made maps: no movie" in none["message"]
    assert not (results / "broken" / "movie.mp4").exists()
    page = (results / "summary.html").read_text()
    assert page.count("<img ") == 1 and '<img src="sun/overview.png"' in page
    assert "9 maps, 0 flagged" in page and "0 maps, 0 flagged" in page
    assert '<a href="sun/movie.mp4">movie</a>' in page
    jobs, _ = planned_jobs(tmp_path, config)
    assert not any(rule in ("maps", "overview", "movie") and "sun" in wc for rule, wc in jobs)


def test_flares_of_every_day_in_one_table_and_on_the_summary(tmp_path):
    """flares: true: lumflares on a folder of the whole day, its record, one table
    of the flares of every day with the day named, each day's light curve on the
    summary's page; a rerun redoes nothing."""
    need_build()
    lumsim(tmp_path / "flare", "--frames", "600", "--iminc", "60", "--seed", "3",
           "--flare", "2,2,3000,100300,10,20")
    lumsim(tmp_path / "quiet", "--frames", "600", "--iminc", "60", "--seed", "4")
    (tmp_path / "days.tsv").write_text("name\trun\nflare\tflare/lumcon34.inp\nquiet\tquiet/lumcon34.inp\n")
    config = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results",
                          flares=True, lumqa="true", flares_options="--no-maps")
    r = snakemake(tmp_path, config, "--cores", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    results = tmp_path / "results"
    recs = {n: json.loads((results / n / "flares.json").read_text()) for n in ("flare", "quiet")}
    assert [(recs[n]["status"], recs[n]["flares"]) for n in ("flare", "quiet")] == [(0, 1), (0, 0)]
    assert (results / "flare" / "day" / "flares" / "day.png").is_file()
    assert (results / "flare" / "day" / "lightcurve.fits").is_file()
    from astropy.table import Table
    table = Table.read(results / "flares.ecsv")
    assert list(table["day"]) == ["flare"] and table.colnames[:2] == ["day", "number"]
    assert str(table["peak_utc"][0]).startswith("2024-05-17T01:03:10")
    page = (results / "summary.html").read_text()
    assert '<img src="flare/day/flares/day.png"' in page and '<img src="quiet/day/flares/day.png"' in page
    jobs, _ = planned_jobs(tmp_path, config)
    assert not any(rule in ("flares", "flare_table") for rule, _ in jobs)


def set_line(run_file, k, value):
    """Line k (1-based) of a run file with its value (columns 33 on) set to the
    bytes `value`; the other lines byte for byte."""
    lines = Path(run_file).read_bytes().split(b"\n")
    lines[k - 1] = lines[k - 1][:32].ljust(32) + value
    Path(run_file).write_bytes(b"\n".join(lines))


def move_raw(day, folder):
    """The day's raw files moved into day/folder (a name given as bytes)."""
    target = os.path.join(os.fsencode(day), folder)
    os.mkdir(target)
    for f in sorted(day.glob("raw0*")):
        os.rename(os.fsencode(f), os.path.join(target, os.fsencode(f.name)))
    set_line(day / "lumcon34.inp", 3, folder + b"/raw")


def test_names_are_bytes_and_products_land_in_their_part(tmp_path):
    """Raw data under 'données/' (UTF-8) and under a folder whose name is not
    UTF-8 (the run file then holds that byte), products named '../../sim': every
    day converted, each part's products in its own folder."""
    need_build()
    days = tmp_path / "days"
    lumsim(days / "utf8", "--frames", "1300", "--iminc", "2", "--imavg", "1", "--mode", "none")
    lumsim(days / "latin", "--frames", "120", "--iminc", "30", "--mode", "none")
    move_raw(days / "utf8", "données".encode())
    set_line(days / "utf8" / "lumcon34.inp", 7, b"../../sim")
    move_raw(days / "latin", b"d\xe9")
    (tmp_path / "days.tsv").write_text("name\trun\nutf8\tdays/utf8/lumcon34.inp\n"
                                       "latin\tdays/latin/lumcon34.inp\n")
    config = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results")
    r = snakemake(tmp_path, config, "--cores", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    results = tmp_path / "results"
    _, rows = read_summary(results)
    assert [(r["name"], r["part"], r["status"]) for r in rows] == \
        [("utf8", "0", "0"), ("utf8", "1", "0"), ("latin", "0", "0")]
    cubes = [(results / "utf8" / p / "run" / "simc.fits").read_bytes() for p in ("part000", "part001")]
    assert cubes[0] != cubes[1]
    assert sorted(str(p.relative_to(results)) for p in results.rglob("sim?.fits")) == \
        [f"{d}/run/sim{s}.fits" for d in ("latin/part000", "utf8/part000", "utf8/part001")
         for s in "cs"]
    assert os.path.lexists(os.path.join(os.fsencode(results / "latin" / "part000" / "run"),
                                        b"d\xe9", b"raw001"))


WARNING_LUMCON34 = r'''#!/usr/bin/python3
# lumcon34 whose check also gives a warning (as a check that has some does).
import json, os, subprocess, sys
real = os.environ["LUM_REAL_LUMCON34"]
if "--check" not in sys.argv:
    os.execv(real, [real] + sys.argv[1:])
r = subprocess.run([real] + sys.argv[1:], capture_output=True)
answer = json.loads(r.stdout)
answer.setdefault("warnings", []).append("line 10: 'jst' read as UT")
sys.stdout.write(json.dumps(answer) + "\n")
sys.stderr.write(r.stderr.decode())
sys.exit(r.returncode)
'''


def test_replanned_day_that_fails_shows_only_its_plan(tmp_path):
    """A day of two parts converted, then replanned to one part that fails: its
    row has the plan's frames, the check's warning, no picture of the earlier
    run, and the earlier second part is gone."""
    need_build()
    day = tmp_path / "days" / "shrink"
    lumsim(day, "--frames", "1300", "--iminc", "2", "--imavg", "1", "--mode", "none")
    (tmp_path / "days.tsv").write_text("name\trun\nshrink\tdays/shrink/lumcon34.inp\n")
    warner = tmp_path / "warning-lumcon34"
    warner.write_text(WARNING_LUMCON34)
    warner.chmod(0o755)
    env = dict(os.environ, LUM_REAL_LUMCON34=str(LUMCON34))
    config = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results",
                          lumcon34=warner)
    results = tmp_path / "results"
    r = snakemake(tmp_path, config, "--cores", "2", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (results / "shrink" / "part001" / "products.ok").is_file()
    assert 'href="shrink/look1.png"' in (results / "summary.html").read_text()

    set_line(day / "lumcon34.inp", 12, b"4")  # an image every 4 frames: one part
    (day / "raw002").rename(tmp_path / "raw002.saved")  # which fails
    r = snakemake(tmp_path, config, "--cores", "2", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    header, rows = read_summary(results)
    plan = json.loads((results / "shrink" / "plan.json").read_text())
    assert [(r["part"], r["first_frame"], r["last_frame"], r["status"], r["warnings"])
            for r in rows] == [("0", str(plan["parts"][0]["first_frame"]),
                                str(plan["parts"][0]["last_frame"]), "2",
                                "line 10: 'jst' read as UT")]
    assert sorted(p.name for p in (results / "shrink").glob("part*")) == ["part000"]
    assert not (results / "shrink" / "part000" / "products.ok").exists()
    assert not (results / "shrink" / "look1.png").exists()
    page = (results / "summary.html").read_text()
    assert "look1.png" not in page and "line 10: &#x27;jst&#x27; read as UT" in page


PAUSER = r'''#!/usr/bin/python3
# Runs lumcon34 and, the first time, stops it halfway through its images; then
# waits to be killed, or, when LUM_RELEASE_MARK is set, for that file to appear
# and lets the conversion go on.
import os, signal, subprocess, sys, time
real, mark = os.environ["LUM_REAL_LUMCON34"], os.environ["LUM_PAUSE_MARK"]
release = os.environ.get("LUM_RELEASE_MARK")
if "--check" in sys.argv or os.path.exists(mark):
    os.execv(real, [real] + sys.argv[1:])
child = subprocess.Popen([real] + sys.argv[1:], stdout=subprocess.PIPE, text=True)
for line in child.stdout:
    sys.stdout.write(line)
    sys.stdout.flush()
    if line.startswith("==> 50%"):
        child.send_signal(signal.SIGSTOP)
        with open(mark + ".tmp", "w") as f:
            f.write(f"{os.getpid()} {child.pid}\n")
        os.rename(mark + ".tmp", mark)
        if not release:
            signal.pause()
        while not os.path.exists(release):
            time.sleep(0.05)
        child.send_signal(signal.SIGCONT)
sys.exit(child.wait())
'''


def start_paused(tmp_path, days, env_extra=None, profile="local", args=("--cores", "1")):
    """The long day copied to tmp_path, and Snakemake started on it with a
    lumcon34 that stops halfway through the first part it converts. Returns
    (config, env, the Snakemake process, the paused part's folder, the pids of
    the pausing wrapper and of lumcon34) once the conversion is paused."""
    (tmp_path / "days").mkdir()
    shutil.copytree(days.parent / "long", tmp_path / "days" / "long", symlinks=True)
    (tmp_path / "days.tsv").write_text("name\trun\nlong\tdays/long/lumcon34.inp\n")
    pauser = tmp_path / "pausing-lumcon34"
    pauser.write_text(PAUSER)
    pauser.chmod(0o755)
    mark = tmp_path / "paused"
    env = dict(env_extra or os.environ, LUM_REAL_LUMCON34=str(LUMCON34), LUM_PAUSE_MARK=str(mark))
    cfg = write_config(tmp_path / "config.yaml", tmp_path / "days.tsv", tmp_path / "results",
                       lumcon34=pauser)
    argv = [SNAKEMAKE, "-s", str(SNAKEFILE), "--configfile", str(cfg),
            "--profile", str(PROFILES / profile), *args]
    proc = subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    hang_guard = time.monotonic() + 600  # only against a hang, not a speed limit
    while not mark.exists():
        if proc.poll() is not None or time.monotonic() > hang_guard:
            os.killpg(proc.pid, signal.SIGKILL)
            pytest.fail("the workflow ended, or started no conversion, before any was paused")
        time.sleep(0.05)
    pids = [int(p) for p in mark.read_text().split()]  # pausing wrapper, lumcon34
    paused = [d for d in (tmp_path / "results" / "long").glob("part*")
              if "==> 50%" in (d / "lumcon34.log").read_text()]
    assert len(paused) == 1 and not (paused[0] / "status.json").exists()
    return cfg, env, proc, paused[0], pids


def assert_same_products(results, reference):
    for p in ("part000", "part001"):
        for f in ("run/simc.fits", "run/sims.fits", "run/calib.dat"):
            assert (results / "long" / p / f).read_bytes() == \
                (reference / "long" / p / f).read_bytes(), f"{p}/{f}"


def kill_all(group, pids):
    os.killpg(group.pid, signal.SIGKILL)
    group.wait()
    for pid in pids:  # in case they left the group
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_kill_during_a_conversion_then_rerun_gives_the_same_products(local_run, tmp_path):
    """Snakemake and the conversion killed together: the part is ownerless, so
    the rerun clears it and converts it again."""
    root, days, config, results = local_run
    cfg, env, proc, paused, pids = start_paused(tmp_path, days)
    kill_all(proc, pids)
    assert not (paused / "products.ok").exists()

    r = snakemake(tmp_path, cfg, "--unlock", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    jobs, out = planned_jobs(tmp_path, cfg, env=env)
    assert ("convert", f"wildcards: name=long, part={paused.name[4:]}") in jobs, out
    r = snakemake(tmp_path, cfg, "--cores", "2", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert_same_products(tmp_path / "results", results)
    jobs, out = planned_jobs(tmp_path, cfg, env=env)
    assert jobs == [] and "Nothing to be done" in out, out


def rerun_beside_the_owner(tmp_path, days, reference, env=None, profile="local",
                           args=("--cores", "1"), busy_logs=None):
    """Only Snakemake killed while a conversion is paused (the job outlives it),
    then a rerun: it must find the part owned, say so (in its output, or in the
    files `busy_logs` lists) and wait; the owner is let go on, and its result
    is kept, whole and the same as a clean run's."""
    release = tmp_path / "release"
    cfg, env, proc, paused, pids = start_paused(
        tmp_path, days, dict(env or os.environ, LUM_RELEASE_MARK=str(release)), profile, args)
    os.kill(proc.pid, signal.SIGKILL)  # Snakemake alone: its job goes on
    proc.wait()
    out, rerun = tmp_path / "rerun.out", None
    try:
        r = snakemake(tmp_path, cfg, "--unlock", profile=profile, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        with open(out, "w") as f:
            rerun = subprocess.Popen([SNAKEMAKE, "-s", str(SNAKEFILE), "--configfile", str(cfg),
                                      "--profile", str(PROFILES / profile), *args],
                                     cwd=tmp_path, env=env, stdout=f, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        hang_guard = time.monotonic() + 600
        logs = busy_logs or (lambda: [out])
        while not any("another conversion owns it" in f.read_text() for f in logs()):
            assert rerun.poll() is None, out.read_text()
            assert time.monotonic() < hang_guard, "the rerun never reached the busy part"
            time.sleep(0.1)
        assert not (paused / "status.json").exists()  # nothing cleared, nothing decided
        release.write_text("")
        assert rerun.wait(timeout=600) == 0, out.read_text()
    finally:
        release.write_text("")
        if rerun is not None and rerun.poll() is None:
            kill_all(rerun, [])
    log = (paused / "lumcon34.log").read_text()
    assert "its result is kept" in log and "lumflow convert: exit status 0 after" in log
    assert json.loads((paused / "status.json").read_text())["status"] == 0
    assert_same_products(tmp_path / "results", reference)
    jobs, listing = planned_jobs(tmp_path, cfg, profile=profile, env=env)
    assert jobs == [] and "Nothing to be done" in listing, listing


def test_rerun_leaves_a_part_to_the_conversion_that_outlived_snakemake(local_run, tmp_path):
    root, days, config, results = local_run
    rerun_beside_the_owner(tmp_path, days, results)


# ---------------------------------------------------------------- through Slurm

@pytest.fixture(scope="module")
def slurm_env():
    """A one-node Slurm cluster (scripts/slurm-local) in the build tree, on ports
    of its own; skipped, saying why, when it cannot start."""
    if os.geteuid() != 0:
        pytest.skip("the local Slurm cluster needs root (slurmd runs as root)")
    missing = [p for p in ("sbatch", "scontrol", "slurmctld", "slurmd", "munged")
               if not shutil.which(p) and not Path("/usr/sbin", p).exists()]
    if missing:
        pytest.skip(f"Slurm or munge not installed ({', '.join(missing)}): scripts/setup")
    folder = BUILD / "slurm-test"
    env = dict(os.environ, LUM_SLURM_CTLD_PORT="6917", LUM_SLURM_SLURMD_PORT="6918",
               PATH=os.environ.get("PATH", "") + ":/usr/sbin")
    start = subprocess.run([str(REPO / "scripts" / "slurm-local"), "start", str(folder)],
                           capture_output=True, text=True, env=env)
    if start.returncode != 0:
        subprocess.run([str(REPO / "scripts" / "slurm-local"), "stop", str(folder)],
                       capture_output=True, env=env)
        pytest.skip("the local Slurm cluster did not start: "
                    + (start.stderr.strip() or start.stdout.strip()))
    env["SLURM_CONF"] = str(folder / "slurm.conf")
    yield env
    subprocess.run([str(REPO / "scripts" / "slurm-local"), "stop", str(folder)],
                   capture_output=True, env=env)


def test_through_slurm_gives_the_same_results(local_run, slurm_env, tmp_path):
    root, days, config, results = local_run
    days_s = make_days(tmp_path / "days")
    cfg = write_config(tmp_path / "config.yaml", days_s, tmp_path / "results")
    r = snakemake(tmp_path, cfg, profile="slurm", env=slurm_env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "external jobid" in r.stdout + r.stderr  # the parts went through sbatch
    _, rows = read_summary(tmp_path / "results")
    assert [(r["name"], r["part"], r["images"], r["status"]) for r in rows] == \
        [("long", "0", "600", "0"), ("long", "1", "45", "0"),
         ("fixed", "0", "20", "0"), ("broken", "0", "22", "2")]
    for p in ("long/part000", "long/part001", "fixed/part000"):
        for f in ("run/simc.fits", "run/sims.fits", "run/calib.dat"):
            assert (tmp_path / "results" / p / f).read_bytes() == \
                (results / p / f).read_bytes(), f"{p}/{f}"
    jobs, out = planned_jobs(tmp_path, cfg, profile="slurm", env=slurm_env)
    assert {w for r, w in jobs if r == "convert"} == {"wildcards: name=broken, part=000"}, out


def test_through_slurm_a_rerun_leaves_a_part_to_the_job_that_outlived_snakemake(
        local_run, slurm_env, tmp_path):
    root, days, config, results = local_run
    rerun_beside_the_owner(tmp_path, days, results, env=slurm_env, profile="slurm",
                           args=("--jobs", "1"),
                           busy_logs=lambda: list(tmp_path.glob(".snakemake/slurm-logs/*.log")))
