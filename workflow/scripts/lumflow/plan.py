"""Planning: the days table, the check of each day by lumcon34, and the plan of
a day in parts of at most 600 images (RESULTS/NAME/plan.json and check.log,
and the manifest RESULTS/plans.json)."""

import concurrent.futures
import csv
import hashlib
import io
import json
import os
import re
import shlex
import subprocess
import time

from .common import (STATUS_INPUT, STATUS_INTERNAL, STATUS_NOT_FOUND, STATUS_REFUSED,
                     read_json, shown, write_atomic, write_json, next_attempt)
from .parts import clear_stale_parts
from .runfile import MAX_FRAME, frame_mode_run_text, read_run_lines

NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]*$")
# The workflow's own files in RESULTS: a day of one of these names would be
# a folder in their place.
RESERVED_NAMES = ("plans.json", "summary.tsv", "summary.html")


# ---------------------------------------------------------------- days table

def _table_rows(path):
    """The rows of a TSV read as bytes; each cell a file-system name (bytes that
    are not UTF-8 kept), blank lines and '#' comments left out."""
    with open(path, "rb") as f:
        text = os.fsdecode(f.read())
    rows = [r for r in csv.reader(io.StringIO(text, newline=""), delimiter="\t")
            if r and any(c.strip() for c in r)]
    return [r for r in rows if not r[0].lstrip().startswith("#")]


def _day_name_error(name, seen):
    if not NAME_RE.match(name):
        return (f"day name '{shown(name)}' must be letters, digits, '_', '.' or '-', "
                "starting with a letter or digit")
    if name in RESERVED_NAMES:
        return (f"day name '{name}' is reserved: {', '.join(RESERVED_NAMES)} are the "
                "workflow's own files in the results folder")
    if name in seen:
        return f"day name '{name}' appears twice"
    return None


def read_days(path):
    """Reads the days table: a TSV with a header holding the columns `name` and
    `run` (other columns are ignored). Returns [(name, absolute run file path)],
    in table order. A relative `run` is taken relative to the table's folder.
    Raises ValueError on a bad table, naming the file and row."""
    base = os.path.dirname(os.path.abspath(path))
    rows = _table_rows(path)
    if not rows:
        raise ValueError(f"{path}: empty days table (a header with 'name' and 'run' is needed)")
    header = [c.strip() for c in rows[0]]
    if "name" not in header or "run" not in header:
        raise ValueError(f"{path}: the header must name the columns 'name' and 'run' "
                         f"(found {[shown(c) for c in header]})")
    iname, irun = header.index("name"), header.index("run")
    days, seen = [], set()
    for k, r in enumerate(rows[1:], start=2):
        if len(r) <= max(iname, irun):
            raise ValueError(f"{path}: row {k}: fewer columns than the header")
        name, run = r[iname].strip(), r[irun].strip()
        error = _day_name_error(name, seen)
        if error is None and not run:
            error = f"empty 'run' path for day '{name}'"
        if error:
            raise ValueError(f"{path}: row {k}: {error}")
        seen.add(name)
        days.append((name, os.path.normpath(os.path.join(base, run))))
    return days


# ---------------------------------------------------------------- the check

def check_day(lumcon34, day_dir):
    """Runs `lumcon34 -C DAY --check --json --overwrite` (products already in the
    day's folder do not matter: the parts write their own). Returns (status,
    parsed object or None, text of stdout and stderr). The answer is read as
    bytes: names in it that are not UTF-8 keep their bytes."""
    try:
        proc = subprocess.run([lumcon34, "-C", day_dir, "--check", "--json", "--overwrite"],
                              capture_output=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        return STATUS_NOT_FOUND, None, f"lumflow: cannot start {shown(lumcon34)}: {e}\n"
    out, err = os.fsdecode(proc.stdout), os.fsdecode(proc.stderr)
    try:
        obj = json.loads(out)
        if not isinstance(obj, dict):
            obj = None
    except ValueError:
        obj = None
    return proc.returncode, obj, out + err


def check_warnings(check):
    """The check's warnings as a list of texts ([] when it gives none)."""
    warnings = check.get("warnings") if isinstance(check, dict) else None
    if not isinstance(warnings, list):
        return []
    return [w if isinstance(w, str) else json.dumps(w) for w in warnings]


# ---------------------------------------------------------------- parts

def parts_of_check(check):
    """The parts of a day as its check lists them (lumcon34 cuts the request
    into the runs it can make, each with its centres and raw files). Raises
    DayRefused when the check's answer lacks them or cut their list."""
    if check.get("parts_cut"):
        raise DayRefused(STATUS_REFUSED, "the day's request is too long to be listed in parts: "
                         "convert it in pieces by hand")
    try:
        return [{"part": p, "first_frame": int(q["first_centre"]),
                 "last_frame": int(q["last_centre"]), "images": int(q["images"]),
                 # file-system names (json gives a byte outside UTF-8 as os.fsdecode does)
                 "raw_files": [str(n) for n in q["raw_files"]]}
                for p, q in enumerate(check["parts"])]
    except (KeyError, TypeError, ValueError) as e:
        raise DayRefused(STATUS_INTERNAL, f"the check's answer lacks its parts: {e}") from None


def part_id(p):
    return f"{p:03d}"


# ---------------------------------------------------------------- plan of a day

class DayRefused(Exception):
    """A day that cannot be converted: its status and message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _schedule(check):
    """The numbers of the check's answer the plan needs."""
    try:
        return {k: int(check[k]) for k in ("first_frame", "image_increment", "images_requested",
                                           "calibration_first_frame", "calibration_last_frame",
                                           "image_averaging", "calibration_block")}
    except (KeyError, TypeError, ValueError) as e:
        raise DayRefused(STATUS_INTERNAL, f"the check's answer lacks a value: {e}") from None


def _accept_check(plan, status, check, log):
    """Whether the day can be planned from the check's answer; raises DayRefused
    when it cannot. An input error found by the check (a missing or damaged raw
    file, say) does not stop the day when its schedule was resolved: each part
    then converts or fails on its own, so the parts clear of the damage are
    still made."""
    if check is None:
        raise DayRefused(status if status else STATUS_INTERNAL,
                         "the check gave no JSON answer (see above)")
    cstatus = int(check.get("status", status))
    msgs = "; ".join(str(m) for m in check.get("messages", [])) or "see the check output above"
    resolved = all(isinstance(check.get(k), int) and check.get(k) >= 1
                   for k in ("first_frame", "image_increment"))
    if cstatus == STATUS_INPUT and resolved:
        plan["check_status"] = cstatus
        log.append(f"lumflow plan: the check found an input error ({msgs}); the parts are "
                   "converted all the same, and those that meet it fail on their own")
    elif cstatus != 0 or status != 0:
        raise DayRefused(cstatus or status, f"the check refuses the day: {msgs}")


def _fit_frames(s, parts):
    """Raises DayRefused when a frame of the plan does not fit a frame-mode run file."""
    for what, v in (("calibration start", s["calibration_first_frame"]),
                    ("calibration end", s["calibration_last_frame"])):
        if not 1 <= v <= MAX_FRAME:
            raise DayRefused(STATUS_REFUSED, f"{what} is frame {v}: a frame-mode run file "
                             f"holds frames 1..{MAX_FRAME} only (6 columns with the minus sign)")
    if parts and (parts[0]["first_frame"] < 1 or parts[-1]["last_frame"] > MAX_FRAME):
        raise DayRefused(STATUS_REFUSED,
                         f"the day's image centres run from frame {parts[0]['first_frame']} to "
                         f"{parts[-1]['last_frame']}: a frame-mode run file holds frames "
                         f"1..{MAX_FRAME} only (6 columns with the minus sign); convert this "
                         "day in pieces of at most 99999 frames by hand")


def _plan_from_check(plan, check, log):
    """Fills the plan's schedule and parts from an accepted check's answer."""
    s = _schedule(check)
    parts = parts_of_check(check)
    _fit_frames(s, parts)
    try:
        lines = read_run_lines(plan["run"])
        frame_mode_run_text(lines, parts[0]["first_frame"] if parts else 1,
                            parts[0]["last_frame"] if parts else 1,
                            s["calibration_first_frame"], s["calibration_last_frame"])
    except (OSError, ValueError) as e:
        raise DayRefused(STATUS_INPUT, f"run file {shown(plan['run'])}: {e}") from None
    window = check.get("frames_per_image")
    plan.update({"first_frame": s["first_frame"],
                 "last_frame": int(check.get("last_frame", s["first_frame"])),
                 "image_increment": s["image_increment"],
                 "image_averaging": s["image_averaging"],
                 # null for an empty schedule, which converts nothing
                 "window_frames": window if isinstance(window, int) else 0,
                 "calibration_mode": check.get("calibration_mode", ""),
                 "calibration_block": s["calibration_block"],
                 "product_prefix": check.get("product_prefix"),
                 "product_files": check.get("product_files"),
                 "calibration_first_frame": s["calibration_first_frame"],
                 "calibration_last_frame": s["calibration_last_frame"],
                 "images": s["images_requested"], "parts": parts})
    log.append(f"lumflow plan: {s['images_requested']} images from frame {s['first_frame']} "
               f"every {s['image_increment']} frames in {len(parts)} part(s) of at most "
               f"{max((p['images'] for p in parts), default=0)}")
    if not parts:
        plan["message"] = "the day's schedule is empty"
        log.append("lumflow plan: the schedule is empty: nothing to convert")


def _run_check(plan, lumcon34, log):
    t0 = time.monotonic()
    status, check, text = check_day(lumcon34, plan["day_dir"])
    plan["check_seconds"] = round(time.monotonic() - t0, 3)
    log.append(f"$ {shlex.join([lumcon34, '-C', plan['day_dir'], '--check', '--json', '--overwrite'])}")
    log.append(text.rstrip("\n"))
    log.append(f"lumflow plan: check exit status {status}")
    if check is not None:
        # Kept for reference, without what says nothing about the conversion
        # (whether products lie in the day's own folder).
        plan["check"] = {k: v for k, v in check.items() if k != "products"}
        plan["warnings"] = check_warnings(check)
        for k in ("first_frame", "last_frame"):  # for the summary, also of a refused day
            if isinstance(check.get(k), int):
                plan[k] = check[k]
    return status, check


def make_plan(name, run_file, lumcon34, attempt):
    """The plan of one day and the lines of its check log. The plan always comes
    back (also for a day that cannot be converted): status 0 with its parts, or
    the status and message of the failure and no parts."""
    plan = {"name": name, "run": run_file, "day_dir": os.path.dirname(run_file),
            "attempt": attempt, "status": 0, "message": "", "parts": [], "warnings": []}
    log = [f"lumflow plan: day {name}, run file {run_file}, attempt {attempt}"]
    try:
        if not os.path.isfile(run_file):
            raise DayRefused(STATUS_INPUT, f"run file {shown(run_file)} not found")
        status, check = _run_check(plan, lumcon34, log)
        _accept_check(plan, status, check, log)
        _plan_from_check(plan, check, log)
    except DayRefused as e:
        plan["status"], plan["message"], plan["parts"] = e.status, str(e), []
        log.append(f"lumflow plan: day {name} NOT converted (status {e.status}): {e}")
    return plan, log


VOLATILE = ("check_seconds",)   # plan fields that do not make a plan new


def same_plan(a, b):
    def strip(p):
        return {k: v for k, v in p.items() if k not in VOLATILE}
    return a is not None and strip(a) == strip(b)


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def plan_day(name, run_file, results, lumcon34, retry_failed):
    """Plans one day into RESULTS/NAME/plan.json and check.log. The plan file is
    rewritten only when the plan changed, so the parts of a day whose plan
    stayed the same are not converted again. Returns the plan."""
    day = os.path.join(results, name)
    os.makedirs(day, exist_ok=True)
    path = os.path.join(day, "plan.json")
    try:
        old = read_json(path)
    except (OSError, ValueError):
        old = None
    attempt = 1 if old is None else next_attempt(path, retry_failed)
    try:
        plan, log = make_plan(name, run_file, lumcon34, attempt)
        if os.path.isfile(run_file):
            plan["run_sha256"] = file_sha256(run_file)
    except (OSError, ValueError, UnicodeError) as e:
        # Whatever goes wrong with one day stays in that day's row.
        plan = {"name": name, "run": run_file, "day_dir": os.path.dirname(run_file),
                "attempt": attempt, "status": STATUS_INTERNAL, "parts": [], "warnings": [],
                "message": f"the day could not be planned: {shown(e)}"}
        log = [f"lumflow plan: day {name} NOT converted: {plan['message']}"]
    if same_plan(old, plan):
        write_atomic(os.path.join(day, "check.log"), "\n".join(log) + "\n")
        return old
    clear_stale_parts(day, plan["parts"], log.append)
    write_atomic(os.path.join(day, "check.log"), "\n".join(log) + "\n")
    write_json(path, plan)
    return plan


def cmd_plan(a):
    """Plans every day of the table; writes the manifest RESULTS/plans.json."""
    days = read_days(a.days)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(a.jobs, 1)) as pool:
        plans = list(pool.map(lambda d: plan_day(d[0], d[1], a.results, a.lumcon34, a.retry),
                              days))
    failed = [p for p in plans if p["status"] != 0]
    for p in failed:
        print(f"lumflow plan: day {p['name']} NOT converted (status {p['status']}): "
              f"{shown(p['message'])} (see {os.path.join(a.results, p['name'], 'check.log')})")
    manifest = {"attempt": a.attempt, "status": 1 if failed else 0,
                "days": [{"name": p["name"], "status": p["status"], "parts": len(p["parts"])}
                         for p in plans]}
    write_json(a.out, manifest)
    print(f"lumflow plan: {len(plans)} day(s), {sum(len(p['parts']) for p in plans)} part(s), "
          f"{len(failed)} day(s) failed")
    return 0
