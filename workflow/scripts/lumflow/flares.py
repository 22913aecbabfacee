"""Flares of a day (config flares: true): lumflares on a folder of the whole day,
RESULTS/NAME/day/ (the first part's run file and links to the day's inputs:
the light curve reads every frame of the day), its record NAME/flares.json; one
table of the flares of every day, RESULTS/flares.ecsv; and what the summary
shows of them (each day's light curve with its flares, their number)."""

import html
import os
import shlex

from .common import open_log, read_json, remove, run_logged, write_json
from .plan import part_id
from .runfile import RUN_FILE

DAY_DIR = "day"
FLARES_RECORD = "flares.json"
FLARES_LOG = "lumflares.log"
ALL_FLARES = "flares.ecsv"


def day_folder(day, plan):
    """RESULTS/NAME/day/ made afresh from the first part's run folder."""
    first = os.path.join(day, "part" + part_id(plan["parts"][0]["part"]), "run")
    folder = os.path.join(day, DAY_DIR)
    remove(folder)
    os.makedirs(folder)
    for entry in sorted(os.listdir(first)):
        src = os.path.join(first, entry)
        if os.path.islink(src):
            os.symlink(os.readlink(src), os.path.join(folder, entry))
    with open(os.path.join(first, RUN_FILE), "rb") as f:
        text = f.read()
    with open(os.path.join(folder, RUN_FILE), "wb") as f:
        f.write(text)
    return folder


def cmd_flares(a):
    """`LUMFLARES RESULTS/NAME/day --threads N [options]`; the record keeps its
    status and the number of flares. Ends with status 0 also when it fails."""
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    rec = {"name": plan["name"], "status": None, "flares": 0, "list": None, "picture": None, "message": ""}
    with open_log(os.path.join(day, FLARES_LOG)) as log:
        if not plan.get("parts"):
            rec["message"] = "the day has no parts: no flares"
        elif not a.lumflares:
            rec["message"] = "lumflares not found: no flares"
        else:
            folder = day_folder(day, plan)
            argv = shlex.split(a.lumflares) + [folder, "--threads", str(max(a.threads, 1))] + \
                shlex.split(a.options or "")
            log.write("$ " + shlex.join(argv) + "\n")
            log.flush()
            rec["status"], seconds, _, sig = run_logged(argv, log)
            if sig is not None:
                return 128 + sig
            rec["seconds"] = round(seconds, 3)
            _found(rec, folder, plan["name"])
        if rec["message"]:
            log.write(f"lumflow flares: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


def _found(rec, folder, name):
    listing = os.path.join(folder, "flares", "flares.ecsv")
    if rec["status"] != 0 or not os.path.isfile(listing):
        rec["message"] = f"lumflares ended with status {rec['status']} (see {FLARES_LOG})"
        return
    with open(listing, encoding="utf-8", errors="replace") as f:
        rows = [ln for ln in f if ln.strip() and not ln.startswith("#")]
    rec["flares"] = max(0, len(rows) - 1)  # the column names' line
    rec["list"] = f"{name}/{DAY_DIR}/flares/flares.ecsv"
    rec["picture"] = f"{name}/{DAY_DIR}/flares/day.png"


def cmd_flare_table(a):
    """RESULTS/flares.ecsv: the flares of every day with a list, a column `day` first."""
    import numpy as np
    from astropy.table import Table, vstack
    tables = []
    for name in a.names:
        try:
            rec = read_json(os.path.join(a.results, name, FLARES_RECORD))
        except (OSError, ValueError):
            continue
        if rec.get("list"):
            t = Table.read(os.path.join(a.results, rec["list"]), format="ascii.ecsv")
            t.add_column(np.array([name] * len(t), dtype=f"U{max(len(name), 1)}"), name="day", index=0)
            t["peak_map"] = np.array([f"{name}/{DAY_DIR}/{p}" if p else "" for p in t["peak_map"]], dtype=str)
            tables.append(t)
    out = vstack(tables, metadata_conflicts="silent") if tables else Table(names=["day"], dtype=["U1"])
    tmp = a.out + f".tmp{os.getpid()}.ecsv"
    out.write(tmp, format="ascii.ecsv", overwrite=True)
    os.replace(tmp, a.out)
    print(f"lumflow flare-table: {len(out)} flare(s) of {len(tables)} day(s) in {a.out}")
    return 0


def with_flares_html(text, results, names):
    """The summary page with each day's light curve and its flares under the table."""
    e = html.escape
    block = ["<h2>Flares</h2>", "<table><tr><th class=\"l\">name</th><th class=\"l\">flares</th></tr>"]
    for n in names:
        try:
            rec = read_json(os.path.join(results, n, FLARES_RECORD))
        except (OSError, ValueError):
            rec = {"message": "no flare search"}
        cell = f"{rec.get('flares', 0)} flare(s)" if rec.get("list") else e(rec.get("message", ""))
        pic = rec.get("picture")
        if pic and os.path.isfile(os.path.join(results, pic)):
            cell += f"<br><a href=\"{e(pic)}\"><img src=\"{e(pic)}\" height=\"160\" alt=\"light curve\"></a>"
        if rec.get("list"):
            cell += f"<br><a href=\"{e(rec['list'])}\">flares.ecsv</a>"
        block.append(f"<tr><td class=\"l\">{e(n)}</td><td class=\"l\">{cell}</td></tr>")
    block.append("</table>")
    return text.replace("</body></html>", "\n".join(block) + "\n</body></html>")
