"""Maps of the Sun: lummaps on each part's run folder (products made with
--describe) and its record partPPP/maps.json; the day's overview picture drawn
from the maps of all its parts (lummaps --overview) and its record
NAME/overview.json; and what the summary shows of a day's maps (their number,
its overview picture)."""

import glob
import os
import shlex

from .common import open_log, read_json, remove, run_logged, write_json
from .parts import MARKER_FILE
from .plan import part_id

MAPS_RECORD = "maps.json"
MAPS_LOG = "lummaps.log"
OVERVIEW = "overview.png"            # the day's picture, RESULTS/NAME/overview.png
OVERVIEW_RECORD = "overview.json"
OVERVIEW_LOG = "overview.log"


def run_lummaps(argv, log, step):
    """Runs argv with its command line and output in `log`: (status, seconds,
    the signal that stopped it or None)."""
    log.write("$ " + shlex.join(argv) + "\n")
    log.flush()
    status, seconds, _, sig = run_logged(argv, log)
    if sig is not None:
        log.write(f"lumflow {step}: interrupted by signal {sig}\n")
    return status, seconds, sig


def cmd_maps(a):
    """`LUMMAPS RUN_DIR --threads N --no-overview [options]` for one part with
    products (the day's overview is drawn once over all its parts); the record
    says how many maps it made. Ends with status 0 also when lummaps fails: the
    record keeps its status."""
    part_dir = os.path.abspath(a.dir)
    run_dir = os.path.join(part_dir, "run")
    rec = {"status": None, "maps": 0, "message": ""}
    with open_log(os.path.join(part_dir, MAPS_LOG)) as log:
        if not os.path.isfile(os.path.join(part_dir, MARKER_FILE)):
            rec["message"] = "no products (the part failed): no maps"
        elif not a.lummaps:
            rec["message"] = "lummaps not found: no maps"
        else:
            argv = shlex.split(a.lummaps) + [run_dir, "--threads", str(max(a.threads, 1)),
                                             "--no-overview"] + shlex.split(a.options or "")
            rec["status"], seconds, sig = run_lummaps(argv, log, "maps")
            if sig is not None:  # stopped from outside: no record, the part is not done
                return 128 + sig
            rec["seconds"] = round(seconds, 3)
            found = glob.glob(os.path.join(glob.escape(run_dir), "maps", "map_*.fits"))
            rec["maps"] = len(found) if rec["status"] == 0 else 0
            if rec["status"] != 0:
                rec["message"] = f"lummaps ended with status {rec['status']} (see {MAPS_LOG})"
        if rec["message"]:
            log.write(f"lumflow maps: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


def part_maps(day, part_dir_name):
    """The maps record of a part (folder name partPPP under the day's folder),
    or None when the part has none."""
    try:
        return read_json(os.path.join(day, part_dir_name, MAPS_RECORD))
    except (OSError, ValueError):
        return None


def parts_with_maps(day, plan):
    """The folder names (partPPP) of the plan's parts whose record counts maps."""
    names = ["part" + part_id(p["part"]) for p in plan.get("parts", [])]
    return [n for n in names if int((part_maps(day, n) or {}).get("maps") or 0) > 0]


def cmd_overview(a):
    """The day's overview picture RESULTS/NAME/overview.png: `LUMMAPS --overview
    PICTURE RUN_DIR...` over the run folders of the parts that made maps."""
    return day_from_maps(a, "--overview", OVERVIEW, OVERVIEW_LOG, "picture", "overview")


def day_from_maps(a, option, file_name, log_name, key, step):
    """`LUMMAPS OPTION RESULTS/NAME/FILE RUN_DIR...` over the run folders of the
    day's parts that made maps, and its record a.out (`key`: the file's name,
    or None and the reason in `message`). Ends with status 0 also when there
    are none or lummaps fails: the record says so, and no file of an earlier
    run is left; 128 + N when stopped by signal N (no record: not done)."""
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    target = os.path.join(day, file_name)
    parts = parts_with_maps(day, plan)
    rec = {"name": plan["name"], "status": None, key: None, "parts": parts, "message": ""}
    with open_log(os.path.join(day, log_name)) as log:
        if not parts:
            rec["message"] = f"no part of the day made maps: no {step}"
        elif not a.lummaps:
            rec["message"] = f"lummaps not found: no {step}"
        else:
            argv = shlex.split(a.lummaps) + [option, os.path.abspath(target)] + \
                [os.path.abspath(os.path.join(day, n, "run")) for n in parts]
            rec["status"], seconds, sig = run_lummaps(argv, log, step)
            if sig is not None:
                return 128 + sig
            rec["seconds"] = round(seconds, 3)
            if rec["status"] == 0 and os.path.isfile(target):
                rec[key] = file_name
            else:
                rec["message"] = f"lummaps {option} ended with status {rec['status']} (see {log_name})"
        if rec[key] is None:
            remove(target)
        if rec["message"]:
            log.write(f"lumflow {step}: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


def day_maps(results, name, parts):
    """(number of maps over the given part folder names, the day's overview
    picture relative to results or None)."""
    count = sum(int((part_maps(os.path.join(results, name), p) or {}).get("maps") or 0)
                for p in parts)
    try:
        picture = read_json(os.path.join(results, name, OVERVIEW_RECORD)).get("picture")
    except (OSError, ValueError):
        picture = None
    if picture and os.path.isfile(os.path.join(results, name, picture)):
        return count, f"{name}/{picture}"
    return count, None
