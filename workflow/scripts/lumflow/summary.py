"""What a day shows: the quick-look picture of its first plane, its quality
figure over every part, and the summary of all days (RESULTS/summary.tsv and
RESULTS/summary.html). Only what the day's current plan made is shown."""

import contextlib
import html
import os
import shlex

from .common import open_log, read_json, remove, run_logged, shown, write_atomic, write_json
from .parts import MARKER_FILE, part_prefix, products_of
from .flares import with_flares_html
from .maps import day_maps, part_maps
from .movie import day_movie
from .plan import part_id

PICTURE = "look1.png"
QUALITY = "quality.png"


# ---------------------------------------------------------------- products of a day

def part_products(plan, results, part):
    """(run dir, product paths) of a part of the plan when its products are
    complete, else None."""
    part_dir = os.path.join(results, plan["name"], "part" + part_id(part))
    if not os.path.isfile(os.path.join(part_dir, MARKER_FILE)):
        return None
    run_dir = os.path.join(part_dir, "run")
    products = products_of(run_dir, plan)
    return (run_dir, products) if products and all(os.path.isfile(q) for q in products) else None


def day_products(plan, results):
    """[(part, run dir, product paths)] of the plan's parts with complete products."""
    if plan.get("status", 1) != 0:
        return []
    found = [(p["part"], part_products(plan, results, p["part"])) for p in plan.get("parts", [])]
    return [(k, f[0], f[1]) for k, f in found if f is not None]


def run_tool(argv, log):
    log.write("$ " + shlex.join(argv) + "\n")
    log.flush()
    return run_logged(argv, log)[0]


# ---------------------------------------------------------------- quick look and QA

def cmd_look(a):
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    picture = os.path.join(day, PICTURE)
    remove(picture)  # a picture of an earlier plan is never shown
    rec = {"name": plan["name"], "picture": None, "status": None, "message": ""}
    found = day_products(plan, a.results)
    with open_log(os.path.join(day, "look.log")) as log:
        if not found or found[0][0] != 0:
            rec["message"] = "no products of the first part (the day or its first part failed, " \
                             "or it writes no products)"
        elif not a.lumlook:
            rec["message"] = "lumlook not found: no picture"
        else:
            prefix = os.path.join(found[0][1], part_prefix(plan["product_prefix"]))
            rec["status"] = run_tool([a.lumlook, "--out", os.path.abspath(picture), "--force",
                                      prefix, "1"], log)
            if rec["status"] == 0 and os.path.isfile(picture):
                rec["picture"] = PICTURE
            else:
                rec["message"] = f"lumlook ended with status {rec['status']} (see look.log)"
        if rec["message"]:
            log.write(f"lumflow look: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


def cmd_qa(a):
    """The day's quality figure over every part with products: `LUMQA RUN_DIR...
    --out RESULTS/NAME/quality.png --force`."""
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    figure = os.path.join(day, QUALITY)
    remove(figure)
    rec = {"name": plan["name"], "status": None, "message": "", "figure": None, "parts": []}
    found = day_products(plan, a.results)
    with open_log(os.path.join(day, "qa.log")) as log:
        if not found:
            rec["message"] = "no part of the day has products: no quality figure"
        else:
            rec["parts"] = [k for k, _, _ in found]
            argv = shlex.split(a.lumqa) + [run for _, run, _ in found] + \
                ["--out", os.path.abspath(figure), "--force"]
            rec["status"] = run_tool(argv, log)
            notes = [f"{len(plan['parts']) - len(found)} part(s) without products left out"
                     ] if len(found) < len(plan["parts"]) else []
            if rec["status"] != 0:
                notes.append(f"lumqa ended with status {rec['status']} (see qa.log)")
            elif os.path.isfile(figure):
                rec["figure"] = QUALITY
            rec["message"] = "; ".join(notes)
        if rec["message"]:
            log.write(f"lumflow qa: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


# ---------------------------------------------------------------- flagged antennas

# What reading a damaged or foreign FITS file raises (astropy's own errors are
# among these).
FITS_ERRORS = (OSError, ValueError, KeyError, IndexError, TypeError)


@contextlib.contextmanager
def fits_file(path):
    """The HDUs of a FITS file (astropy), opened from a descriptor of our own so
    that a name whose bytes are not UTF-8 is opened by its bytes."""
    from astropy.io import fits
    with open(os.fsencode(path), "rb") as f, fits.open(f, memmap=False) as hdus:
        yield hdus


def column_texts(path, table, columns):
    """The texts of columns of a FITS binary table, row by row (without their
    padding), as {column: [text]}; None when the file has no such table or
    lacks one of the columns."""
    from astropy.table import Table
    with fits_file(path) as hdus:
        if table not in hdus:
            return None
        t = Table.read(hdus, hdu=table)
    if any(c not in t.colnames for c in columns):
        return None
    return {c: [(v.decode("ascii") if isinstance(v, bytes) else str(v)).rstrip("\0 ")
                for v in t[c]] for c in columns}


def flagged_images(product):
    """The antenna-images a run left out (--auto-flag): the names in the FLAGGED
    column of its PLANES table over every plane; None without that column (a run
    without --describe or --auto-flag) or a product that cannot be read."""
    try:
        texts = (column_texts(product, "PLANES", ["FLAGGED"]) or {}).get("FLAGGED")
    except FITS_ERRORS:
        return None
    return None if texts is None else sum(len(t.split()) for t in texts)


def left_out_text(product):
    """The antennas a run left out (--auto-flag) and when: "W10 10:02:35-10:04:46
    (5 images)" per antenna in the order first left out, "; " between them ("" when
    none); None without a FLAGGED column or a product that cannot be read."""
    try:
        planes = column_texts(product, "PLANES", ["FLAGGED", "START_JST", "END_JST"])
    except FITS_ERRORS:
        return None
    if planes is None:
        return None
    spans = {}
    for names, start, end in zip(planes["FLAGGED"], planes["START_JST"], planes["END_JST"]):
        for a in names.split():
            first, _, n = spans.get(a, (start[11:19], None, 0))
            spans[a] = (first, end[11:19], n + 1)
    return "; ".join(f"{a} {first}-{last} ({n} image{'s' if n > 1 else ''})"
                     for a, (first, last, n) in spans.items())


# ---------------------------------------------------------------- summary

COLUMNS = ["name", "part", "first_frame", "last_frame", "images", "status", "seconds",
           "flagged", "left_out", "warnings"]


def known(value):
    return "-" if value is None else value


def day_row(name, plan):
    """The one row of a day that could not be planned or has an empty schedule."""
    return {"name": name, "part": "-", "first_frame": known(plan.get("first_frame")),
            "last_frame": known(plan.get("last_frame")), "images": 0,
            "status": plan.get("status", 0), "seconds": plan.get("check_seconds", 0.0),
            "flagged": "-", "left_out": "-", "log": os.path.join(name, "check.log"),
            "message": plan.get("message", "")}


def part_row(name, day, p, products=None):
    """The row of one part: its frames from the plan, its status from its record,
    the antenna-images it left out from its cosine product (`products`: the
    part's run folder and products when they are complete)."""
    pid = part_id(p["part"])
    try:
        rec = read_json(os.path.join(day, "part" + pid, "status.json"))
    except (OSError, ValueError):
        rec = {"status": "missing", "seconds": 0.0}
    return {"name": name, "part": p["part"], "first_frame": p["first_frame"],
            "last_frame": p["last_frame"], "images": p["images"],
            "status": rec.get("status"), "seconds": rec.get("seconds", 0.0),
            "flagged": known(flagged_images(products[1][0]) if products else None),
            "left_out": known(left_out_text(products[1][0]) if products else None),
            "log": os.path.join(name, "part" + pid, "lumcon34.log"), "message": ""}


def summary_rows(results, names):
    """One row per part of every day, in table order; a day that could not be
    planned (or has an empty schedule) has one row with part '-'. Every row of a
    day carries the check's warnings."""
    rows = []
    for name in names:
        day = os.path.join(results, name)
        plan = read_json(os.path.join(day, "plan.json"))
        warnings = " | ".join(shown(w).replace("\t", " ").replace("\n", " ")
                              for w in plan.get("warnings", []))
        if plan.get("status", 0) != 0 or not plan.get("parts"):
            day_rows = [day_row(name, plan)]
        else:
            day_rows = [part_row(name, day, p, part_products(plan, results, p["part"]))
                        for p in plan["parts"]]
        for r in day_rows:
            r["warnings"] = warnings
        rows += day_rows
    return rows


def tsv_text(rows, columns=COLUMNS):
    lines = ["\t".join(columns)]
    for r in rows:
        sec = r["seconds"]
        r["seconds"] = f"{float(sec):.2f}" if isinstance(sec, (int, float)) else str(sec)
        lines.append("\t".join(str(r[c]) for c in columns))
    return "\n".join(lines) + "\n"


def day_links(results, name):
    """Links to the day's picture and quality figure when their records name them."""
    links = []
    for record, key, label in (("quicklook.json", "picture", "plane 1"),
                               ("qa.json", "figure", "quality")):
        try:
            target = read_json(os.path.join(results, name, record)).get(key)
        except (OSError, ValueError):
            target = None
        if target and os.path.isfile(os.path.join(results, name, target)):
            links.append(f"<a href=\"{html.escape(name + '/' + target)}\">{label}</a>")
        elif record == "quicklook.json":
            links.append(html.escape(shown(_message(os.path.join(results, name, record)))))
    return " ".join(link for link in links if link)


def _message(record):
    """The message of a day's record (why it has no picture), or ''."""
    try:
        return str(read_json(record).get("message") or "")
    except (OSError, ValueError, AttributeError):
        return ""


def html_row(r, results, first_of_day):
    e = html.escape
    cells = "".join(f"<td class=\"l\">{e(shown(r[c]))}</td>" if c in ("name", "warnings")
                    else f"<td>{e(str(r[c]))}</td>" for c in COLUMNS)
    note = f" {e(shown(r['message']))}" if r["message"] else ""
    links = day_links(results, r["name"]) if first_of_day else ""
    row_class = ' class="bad"' if str(r["status"]) != "0" else ""
    return (f"<tr{row_class}>{cells}<td class=\"l\"><a href=\"{e(r['log'])}\">log</a>{note}</td>"
            f"<td class=\"l\">{links}</td></tr>")


def html_text(results, names, rows):
    e = html.escape
    failed = [r for r in rows if str(r["status"]) != "0"]
    days_failed = sorted({r["name"] for r in failed}, key=names.index)
    out = ["<!DOCTYPE html>", "<html><head><meta charset=\"utf-8\">",
           "<title>lumcon34 conversion summary</title>",
           "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
           "td,th{border:1px solid #999;padding:2px 8px;text-align:right}"
           "td.l,th.l{text-align:left}tr.bad{background:#fdd}</style></head><body>",
           "<h1>lumcon34 conversion summary</h1>",
           f"<p>{len(names)} day(s), {len(rows)} row(s), {len(rows) - len(failed)} ok, "
           f"{len(failed)} failed"
           + (": " + ", ".join(e(n) for n in days_failed) if days_failed else "") + ".</p>",
           "<table><tr>" + "".join(f"<th class=\"l\">{c}</th>" if c in ("name", "warnings")
                                   else f"<th>{c}</th>" for c in COLUMNS)
           + "<th class=\"l\">log</th><th class=\"l\">figures</th></tr>"]
    seen = set()
    for r in rows:
        out.append(html_row(r, results, r["name"] not in seen))
        seen.add(r["name"])
    out += ["</table>", "<p>status: exit status of lumcon34 (0 ok, 1 refused or handled "
            "failure, 2 input error, 3 internal error); part '-': the day could not be cut "
            "into parts (see its check log); flagged: the antenna-images the part left out "
            "(lumcon34 --auto-flag; '-': not known, a run without --describe); left_out: "
            "each antenna left out, from the start of the first to the end of the last "
            "image it was left out of (JST), and in how many; warnings: "
            "those of the day's check.</p>",
            "</body></html>"]
    return "\n".join(out) + "\n"


def flagged_maps(maps_dir):
    """How many maps (map_*.fits) in a folder carry a QUALITY other than 0: the
    planes lummaps could not make right (its disk fit poor, the gradient
    jumping inside the window, too few antennas, ...)."""
    count = 0
    for name in sorted(os.listdir(maps_dir)) if os.path.isdir(maps_dir) else []:
        if name.startswith("map_") and name.endswith(".fits"):
            try:
                with fits_file(os.path.join(maps_dir, name)) as hdus:
                    quality = int(hdus[0].header.get("QUALITY", 0) or 0)
            except FITS_ERRORS:
                continue
            count += quality != 0
    return count


def add_maps(rows, results):
    """Each row's number of maps (column 'maps'; '-' for a day's row without
    parts), of those flagged (column 'flagged_maps') and the message of its
    maps record."""
    for r in rows:
        part = "part" + part_id(r["part"]) if r["part"] != "-" else None
        rec = part_maps(os.path.join(results, r["name"]), part) if part else None
        r["maps"] = int(rec.get("maps") or 0) if rec else (0 if r["part"] != "-" else "-")
        r["flagged_maps"] = flagged_maps(os.path.join(results, r["name"], part, "run", "maps")) \
            if rec and r["maps"] else (0 if part else "-")
        if rec and rec.get("message"):
            r["message"] = (r["message"] + " " if r["message"] else "") + rec["message"]


def maps_links(results, name, rows):
    """The HTML of a day's maps: their number, the day's overview picture and movie."""
    parts = ["part" + part_id(r["part"]) for r in rows if r["name"] == name and r["part"] != "-"]
    count, picture = day_maps(results, name, parts)
    flagged = sum(r["flagged_maps"] for r in rows if r["name"] == name and r["part"] != "-")
    movie = day_movie(results, name)
    out = [f"{count} maps, {flagged} flagged (QUALITY not 0)"
           + (f" (<a href=\"{html.escape(movie)}\">movie</a>)" if movie else "")]
    if picture:
        out.append(f"<a href=\"{html.escape(picture)}\"><img src=\"{html.escape(picture)}\" "
                   f"height=\"160\" alt=\"maps overview\"></a>")
    return "<br>".join(out)


def with_maps_html(text, results, names, rows):
    """The summary page with each day's maps under the table."""
    e = html.escape
    block = ["<h2>Maps of the Sun</h2>", "<table><tr><th class=\"l\">name</th>"
             "<th class=\"l\">maps</th></tr>"]
    block += [f"<tr><td class=\"l\">{e(shown(n))}</td><td class=\"l\">"
              f"{maps_links(results, n, rows)}</td></tr>" for n in names]
    block.append("</table>")
    return text.replace("</body></html>", "\n".join(block) + "\n</body></html>")


def write_summary(results, names, tsv, html_path, maps=False, flares=False):
    rows = summary_rows(results, names)
    if maps:
        add_maps(rows, results)
    write_atomic(tsv, tsv_text(rows, COLUMNS + ["maps", "flagged_maps"] if maps else COLUMNS))
    page = html_text(results, names, rows)
    page = with_maps_html(page, results, names, rows) if maps else page
    write_atomic(html_path, with_flares_html(page, results, names) if flares else page)
    return rows


def cmd_summary(a):
    rows = write_summary(a.results, a.names, a.tsv, a.html, getattr(a, "maps", False),
                         getattr(a, "flares", False))
    bad = [r for r in rows if str(r["status"]) != "0"]
    print(f"lumflow summary: {len(rows)} part(s), {len(bad)} failed")
    for r in bad:
        print(f"lumflow summary: FAILED {r['name']} part {r['part']}: status {r['status']} "
              f"(log: {os.path.join(a.results, r['log'])})")
    return 0
