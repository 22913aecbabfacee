"""Maps of the Sun for a part: lummaps on the part's run folder (products made
with --describe), its record partPPP/maps.json, and what the summary shows of
a day's maps (their number, the overview pictures of its parts)."""

import glob
import os
import shlex

from .common import open_log, read_json, run_logged, write_json
from .parts import MARKER_FILE

MAPS_RECORD = "maps.json"
MAPS_LOG = "lummaps.log"
OVERVIEW = "overview.png"


def cmd_maps(a):
    """`LUMMAPS RUN_DIR --threads N [options]` for one part with products; the
    record says how many maps it made and where its overview picture is. Ends
    with status 0 also when lummaps fails: the record keeps its status."""
    part_dir = os.path.abspath(a.dir)
    run_dir = os.path.join(part_dir, "run")
    rec = {"status": None, "maps": 0, "overview": None, "message": ""}
    with open_log(os.path.join(part_dir, MAPS_LOG)) as log:
        if not os.path.isfile(os.path.join(part_dir, MARKER_FILE)):
            rec["message"] = "no products (the part failed): no maps"
        elif not a.lummaps:
            rec["message"] = "lummaps not found: no maps"
        else:
            argv = shlex.split(a.lummaps) + [run_dir, "--threads", str(max(a.threads, 1))] + \
                shlex.split(a.options or "")
            log.write("$ " + shlex.join(argv) + "\n")
            log.flush()
            rec["status"], seconds, _, sig = run_logged(argv, log)
            if sig is not None:  # stopped from outside: no record, the part is not done
                log.write(f"lumflow maps: interrupted by signal {sig}\n")
                return 128 + sig
            rec["seconds"] = round(seconds, 3)
            found = glob.glob(os.path.join(glob.escape(run_dir), "maps", "map_*.fits"))
            rec["maps"] = len(found) if rec["status"] == 0 else 0
            if rec["status"] == 0 and os.path.isfile(os.path.join(run_dir, "maps", OVERVIEW)):
                rec["overview"] = os.path.join("run", "maps", OVERVIEW)
            elif rec["status"] != 0:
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


def day_maps(results, name, parts):
    """(number of maps, [overview pictures relative to results]) of a day over
    the given part folder names, in part order."""
    count, pictures = 0, []
    for pdir in parts:
        rec = part_maps(os.path.join(results, name), pdir)
        if rec is None:
            continue
        count += int(rec.get("maps") or 0)
        ov = rec.get("overview")
        if ov and os.path.isfile(os.path.join(results, name, pdir, ov)):
            pictures.append(os.path.join(name, pdir, ov))
    return count, pictures
