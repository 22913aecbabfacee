#!/usr/bin/python3
"""Helpers of the batch workflow (workflow/Snakefile): the days table, the plan
of a day in parts of at most 600 images, the frame-mode run file of a part, the
self-contained part directory, the conversion with its status record, the
quick-look picture and the summary.

Used as a module by the Snakefile and as a command by its rules:

  lumflow.py plan     --days TABLE --results DIR --lumcon34 PROG [--retry 0|1] [--jobs N]
                      --attempt K --out MANIFEST
  lumflow.py convert  --plan PLAN --part P --dir PARTDIR --lumcon34 PROG [--describe]
                      [--threads N] --attempt K
  lumflow.py look     --plan PLAN --results DIR --lumlook PROG --out JSON
  lumflow.py qa       --plan PLAN --results DIR --lumqa PROG --out JSON
  lumflow.py summary  --results DIR --names N1 N2 ... --tsv TSV --html HTML

Only the standard library is used.
"""

import argparse
import concurrent.futures
import csv
import hashlib
import glob
import html
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

MAX_IMAGES = 600          # images (planes) of one run of lumcon34
MAX_FRAME = 99999         # the largest frame a 6-column field holds with its minus sign
VALUE_COL = 33            # values of the run file start in column 33
RUN_FILE = "lumcon34.inp"
NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]*$")

# Exit statuses recorded by the workflow itself (lumcon34's own are 0..3).
STATUS_REFUSED = 1        # the day cannot be cut into frame-mode parts
STATUS_INPUT = 2          # the run file is missing or the check says the inputs are bad
STATUS_NOT_FOUND = 127    # the program could not be started

INTERRUPTED = []          # signals received while a program ran


# ---------------------------------------------------------------- days table

def read_days(path):
    """Reads the days table: a TSV with a header holding the columns `name` and
    `run` (other columns are ignored). Returns [(name, absolute run file path)],
    in table order. A relative `run` is taken relative to the table's folder.
    Raises ValueError on a bad table."""
    base = os.path.dirname(os.path.abspath(path))
    with open(path, newline="") as f:
        rows = [r for r in csv.reader(f, delimiter="\t") if r and any(c.strip() for c in r)]
    rows = [r for r in rows if not r[0].lstrip().startswith("#")]
    if not rows:
        raise ValueError(f"{path}: empty days table (a header with 'name' and 'run' is needed)")
    header = [c.strip() for c in rows[0]]
    if "name" not in header or "run" not in header:
        raise ValueError(f"{path}: the header must name the columns 'name' and 'run' "
                         f"(found {header})")
    iname, irun = header.index("name"), header.index("run")
    days, seen = [], set()
    for k, r in enumerate(rows[1:], start=2):
        if len(r) <= max(iname, irun):
            raise ValueError(f"{path}: row {k}: fewer columns than the header")
        name, run = r[iname].strip(), r[irun].strip()
        if not NAME_RE.match(name):
            raise ValueError(f"{path}: row {k}: day name '{name}' must be letters, digits, "
                             "'_', '.' or '-', starting with a letter or digit")
        if name in seen:
            raise ValueError(f"{path}: row {k}: day name '{name}' appears twice")
        if not run:
            raise ValueError(f"{path}: row {k}: empty 'run' path for day '{name}'")
        seen.add(name)
        days.append((name, os.path.normpath(os.path.join(base, run))))
    return days


# ---------------------------------------------------------------- run file

def read_run_lines(path):
    """The lines of a run file without their line ends (CRLF accepted)."""
    with open(path, "r", encoding="latin-1", newline="") as f:
        text = f.read()
    return [ln.rstrip("\r") for ln in text.split("\n")]


def field(line, col, width):
    """The text of columns col..col+width-1 (1-based), blank-filled."""
    return line[col - 1:col - 1 + width].ljust(width)


def text_value(line):
    """A file-name value: columns 33-112 without trailing blanks."""
    return field(line, VALUE_COL, 80).rstrip()


def set_int6(line, value, label):
    """The line with the label `label` (columns 1-32) and its 6-column integer
    field (columns 33-38) set to `value`, right-aligned; anything after column
    38 kept (the program reads only the field)."""
    text = f"{value:6d}"
    if len(text) != 6:
        raise ValueError(f"{value} does not fit a 6-column field")
    return label[:VALUE_COL - 1].ljust(VALUE_COL - 1) + text + line[VALUE_COL - 1 + 6:]


def frame_mode_run_text(lines, first, last, cal_first, cal_last):
    """The run file of one part in frame mode: line 8 the first image centre as a
    negative frame number, line 9 the last image centre, lines 16 and 17 the
    calibration interval of the day as frame numbers; every other line as in the
    day's run file (so the images, averaging, calibration switches and dump are
    those of the day). Raises ValueError when a frame does not fit."""
    if len(lines) < 19:
        raise ValueError(f"the run file has {len(lines)} lines, 19 needed")
    for what, v in (("first image centre", first), ("last image centre", last),
                    ("calibration start", cal_first), ("calibration end", cal_last)):
        if not 1 <= v <= MAX_FRAME:
            raise ValueError(f"{what} frame {v} is outside 1..{MAX_FRAME}, "
                             "which a frame-mode run file can hold")
    out = list(lines)
    out[7] = set_int6(lines[7], -first, "Start frame (negative), part")
    out[8] = set_int6(lines[8], last, "End frame, part")
    out[15] = set_int6(lines[15], cal_first, "Calibration start frame")
    out[16] = set_int6(lines[16], cal_last, "Calibration end frame")
    return "\n".join(out[:19]) + "\n" + "".join(ln + "\n" for ln in out[19:] if ln)


def window_frames(imavg):
    """Frames averaged per image: IMAVG + 1 for an even IMAVG (0 gives 1), IMAVG
    for an odd one."""
    return imavg + 1 if imavg % 2 == 0 else imavg


def plan_parts(first_frame, increment, images):
    """The parts of a schedule of `images` centres first_frame + k * increment:
    part p holds centres k = 600 p ... 600 p + 599 (fewer in the last part)."""
    parts = []
    for p, k0 in enumerate(range(0, max(images, 0), MAX_IMAGES)):
        n = min(MAX_IMAGES, images - k0)
        parts.append({"part": p,
                      "first_frame": first_frame + k0 * increment,
                      "last_frame": first_frame + (k0 + n - 1) * increment,
                      "images": n})
    return parts


def part_id(p):
    return f"{p:03d}"


# ---------------------------------------------------------------- inputs of a day

def day_inputs(day_dir, lines):
    """The input files a day's run file names, as (name in the run file, path).
    Raw data: the single event-data file when line 3 names an existing file,
    otherwise every existing series file prefix + 001..999. Then the ephemeris
    parameter file (line 4) and the tracking listing (line 5), also when missing
    (the conversion then reports them)."""
    names = []
    filehd = text_value(lines[2])
    if filehd and os.path.isfile(os.path.join(day_dir, filehd)):
        names.append(filehd)
    else:
        prefix = filehd.split(" ")[0] if filehd else ""
        pattern = glob.escape(os.path.join(day_dir, prefix)) + "[0-9][0-9][0-9]"
        for path in sorted(glob.glob(pattern)):
            names.append(prefix + path[-3:])
    for ln in (lines[3], lines[4]):
        v = text_value(ln)
        if v:
            names.append(v)
    return [(n, os.path.join(day_dir, n)) for n in names]


def link_inputs(day_dir, lines, run_dir):
    """Symlinks the day's inputs into run_dir under the names the run file uses.
    Absolute names need no link. Returns the run file lines, where a relative
    name that climbs out of its folder ('..') is replaced by its absolute path
    (a link of that name would land outside the part directory)."""
    lines = list(lines)
    for k in (2, 3, 4):
        v = text_value(lines[k])
        if v and not os.path.isabs(v) and ".." in v.replace("\\", "/").split("/"):
            absolute = os.path.normpath(os.path.join(day_dir, v))
            lines[k] = lines[k][:VALUE_COL - 1].ljust(VALUE_COL - 1) + absolute
    for name, path in day_inputs(day_dir, lines):
        if os.path.isabs(name):
            continue
        dest = os.path.join(run_dir, name)
        os.makedirs(os.path.dirname(dest) or run_dir, exist_ok=True)
        if not os.path.lexists(dest):
            os.symlink(os.path.abspath(path), dest)
    # The output prefix (line 7, up to the first blank) stays relative so the
    # products land in the part directory; its folder must exist.
    outf = field(lines[6], VALUE_COL, 80).split(" ")[0]
    if os.path.isabs(outf):
        base = os.path.basename(outf)
        lines[6] = lines[6][:VALUE_COL - 1].ljust(VALUE_COL - 1) + base
        outf = base
    if os.path.dirname(outf):
        os.makedirs(os.path.join(run_dir, os.path.dirname(outf)), exist_ok=True)
    return lines


def output_prefix(lines):
    return field(lines[6], VALUE_COL, 80).split(" ")[0]


# ---------------------------------------------------------------- small file helpers

def write_atomic(path, text):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def write_json(path, obj):
    write_atomic(path, json.dumps(obj, indent=1, sort_keys=True) + "\n")


def read_json(path):
    with open(path) as f:
        return json.load(f)


def next_attempt(record_path, retry_failed=True):
    """The attempt number a job runs with. It is a parameter of the job, so a
    change makes Snakemake run the job again: it stays as recorded after a
    success (nothing to do) and goes up by one after a recorded failure, which
    makes the next invocation retry a failed day or part (unless retry_failed is
    off). 1 when nothing is recorded yet."""
    try:
        rec = read_json(record_path)
    except (OSError, ValueError):
        return 1
    attempt = int(rec.get("attempt", 1))
    if rec.get("status", 0) != 0 and retry_failed:
        return attempt + 1
    return attempt


def which(prog):
    """The absolute path of a program name or path, or None."""
    if os.sep in prog:
        return os.path.abspath(prog) if os.access(prog, os.X_OK) and os.path.isfile(prog) else None
    found = shutil.which(prog)
    return os.path.abspath(found) if found else None


def find_tool(name, tools_dir, lumcon34):
    """A companion tool (lumlook): in tools_dir when given; otherwise beside the
    lumcon34 program, or in ../../tools of it (a build tree), or on PATH."""
    candidates = []
    if tools_dir:
        candidates.append(os.path.join(tools_dir, name))
    else:
        if lumcon34:
            d = os.path.dirname(lumcon34)
            candidates += [os.path.join(d, name), os.path.join(d, "..", "..", "tools", name)]
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    if tools_dir:
        return None
    return which(name)


# ---------------------------------------------------------------- running a program

def run_logged(argv, log, cwd=None):
    """Runs argv with stdout and stderr appended to the open file `log`. Returns
    (exit status, seconds, max RSS of the child in kB). A program that cannot be
    started gives status 127; a signal-killed one 128 + signal."""
    t0 = time.monotonic()
    try:
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, cwd=cwd,
                                stdin=subprocess.DEVNULL)
    except OSError as e:
        log.write(f"lumflow: cannot start {argv[0]}: {e}\n")
        return STATUS_NOT_FOUND, 0.0, 0
    # Pass a termination on to the child so an interrupted conversion stops.
    def forward(sig, _frame):
        INTERRUPTED.append(sig)
        try:
            proc.send_signal(sig)
        except OSError:
            pass
    old = {s: signal.signal(s, forward) for s in (signal.SIGTERM, signal.SIGINT)}
    try:
        _, wstatus, usage = os.wait4(proc.pid, 0)
    finally:
        for s, h in old.items():
            signal.signal(s, h)
    seconds = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(wstatus)
    code = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
    return code, seconds, int(usage.ru_maxrss)


def check_day(lumcon34, day_dir):
    """Runs `lumcon34 -C DAY --check --json --overwrite` (products already in the
    day's folder do not matter: the parts write their own). Returns (status,
    parsed object or None, text of stdout and stderr)."""
    try:
        proc = subprocess.run([lumcon34, "-C", day_dir, "--check", "--json", "--overwrite"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        return STATUS_NOT_FOUND, None, f"lumflow: cannot start {lumcon34}: {e}\n"
    text = proc.stdout + proc.stderr
    try:
        obj = json.loads(proc.stdout)
        if not isinstance(obj, dict):
            obj = None
    except ValueError:
        obj = None
    return proc.returncode, obj, text


# ---------------------------------------------------------------- plan of a day

def make_plan(name, run_file, lumcon34, attempt):
    """The plan of one day and the lines of its check log. The plan always comes
    back (also for a day that cannot be converted): status 0 with its parts, or
    the status and message of the failure and no parts."""
    plan = {"name": name, "run": run_file, "day_dir": os.path.dirname(run_file),
            "attempt": attempt, "status": 0, "message": "", "parts": []}
    log = [f"lumflow plan: day {name}, run file {run_file}, attempt {attempt}"]

    def fail(status, message):
        plan["status"], plan["message"] = status, message
        log.append(f"lumflow plan: day {name} NOT converted (status {status}): {message}")
        return plan, log

    if not os.path.isfile(run_file):
        return fail(STATUS_INPUT, f"run file {run_file} not found")
    t0 = time.monotonic()
    status, check, text = check_day(lumcon34, plan["day_dir"])
    plan["check_seconds"] = round(time.monotonic() - t0, 3)
    log.append(f"$ {shlex.join([lumcon34, '-C', plan['day_dir'], '--check', '--json', '--overwrite'])}")
    log.append(text.rstrip("\n"))
    log.append(f"lumflow plan: check exit status {status}")
    if check is None:
        return fail(status if status else 3, "the check gave no JSON answer (see above)")
    # Kept for reference, without what says nothing about the conversion (whether
    # products lie in the day's own folder).
    plan["check"] = {k: v for k, v in check.items() if k != "products"}
    cstatus = int(check.get("status", status))
    msgs = "; ".join(check.get("messages", [])) or "see the check output above"
    # An input error found by the check (a missing or damaged raw file, say) does
    # not stop the day when its schedule was resolved: each part then converts
    # or fails on its own, so the parts clear of the damage are still made.
    resolved = all(isinstance(check.get(k), int) and check.get(k) >= 1
                   for k in ("first_frame", "image_increment"))
    if cstatus == STATUS_INPUT and resolved:
        plan["check_status"] = cstatus
        log.append(f"lumflow plan: the check found an input error ({msgs}); the parts are "
                   "converted all the same, and those that meet it fail on their own")
    elif cstatus != 0 or status != 0:
        return fail(cstatus or status, f"the check refuses the day: {msgs}")
    try:
        first = int(check["first_frame"])
        inc = int(check["image_increment"])
        n = int(check["images_requested"])
        cal_first = int(check["calibration_first_frame"])
        cal_last = int(check["calibration_last_frame"])
        imavg = int(check["image_averaging"])
    except (KeyError, TypeError, ValueError) as e:
        return fail(3, f"the check's answer lacks a value: {e}")
    parts = plan_parts(first, inc, n)
    for what, v in (("calibration start", cal_first), ("calibration end", cal_last)):
        if not 1 <= v <= MAX_FRAME:
            return fail(STATUS_REFUSED, f"{what} is frame {v}: a frame-mode run file holds "
                        f"frames 1..{MAX_FRAME} only (6 columns with the minus sign)")
    if parts and (parts[0]["first_frame"] < 1 or parts[-1]["last_frame"] > MAX_FRAME):
        return fail(STATUS_REFUSED,
                    f"the day's image centres run from frame {parts[0]['first_frame']} to "
                    f"{parts[-1]['last_frame']}: a frame-mode run file holds frames "
                    f"1..{MAX_FRAME} only (6 columns with the minus sign); convert this "
                    "day in pieces of at most 99999 frames by hand")
    try:
        lines = read_run_lines(run_file)
        frame_mode_run_text(lines, parts[0]["first_frame"] if parts else 1,
                            parts[0]["last_frame"] if parts else 1, cal_first, cal_last)
    except (OSError, ValueError) as e:
        return fail(STATUS_INPUT, f"run file {run_file}: {e}")
    plan.update({"first_frame": first, "last_frame": int(check.get("last_frame", first)),
                 "image_increment": inc, "image_averaging": imavg,
                 "window_frames": window_frames(imavg),
                 "calibration_mode": check.get("calibration_mode", ""),
                 "calibration_block": calibration_block(lines, check.get("calibration_mode", "")),
                 "calibration_first_frame": cal_first, "calibration_last_frame": cal_last,
                 "images": n, "parts": parts})
    log.append(f"lumflow plan: {n} images from frame {first} every {inc} frames "
               f"in {len(parts)} part(s) of at most {MAX_IMAGES}")
    if not parts:
        plan["message"] = "the day's schedule is empty"
        log.append("lumflow plan: the schedule is empty: nothing to convert")
    return plan, log


VOLATILE = ("check_seconds",)   # plan fields that do not make a plan new


def same_plan(a, b):
    strip = lambda p: {k: v for k, v in p.items() if k not in VOLATILE}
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
    plan, log = make_plan(name, run_file, lumcon34, attempt)
    if os.path.isfile(run_file):
        plan["run_sha256"] = file_sha256(run_file)
    write_atomic(os.path.join(day, "check.log"), "\n".join(log) + "\n")
    if same_plan(old, plan):
        return old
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
              f"{p['message']} (see {os.path.join(a.results, p['name'], 'check.log')})")
    manifest = {"attempt": a.attempt, "status": 1 if failed else 0,
                "days": [{"name": p["name"], "status": p["status"], "parts": len(p["parts"])}
                         for p in plans]}
    write_json(a.out, manifest)
    print(f"lumflow plan: {len(plans)} day(s), {sum(len(p['parts']) for p in plans)} part(s), "
          f"{len(failed)} day(s) failed")
    return 0


# ---------------------------------------------------------------- conversion of a part

def calibration_block(lines, mode):
    """Frames integrated to calibrate one frame: |IBOX| (line 13) in the
    per-frame modes, 0 otherwise."""
    if not str(mode).startswith("per-frame"):
        return 0
    try:
        return max(abs(int(field(lines[12], VALUE_COL, 3).replace(" ", "") or "0")), 1)
    except (ValueError, IndexError):
        return 1


# Cost model of one conversion, from a measured 600-image part (docs/performance.md,
# "A thousand days"): reading and gridding a frame costs about 0.04 ms, and in
# the per-frame modes calibrating it about 1.1 ms plus 0.04 ms per frame of its
# calibration block. The constants below are rounded up.
READ_MS = 0.05            # per frame read and gridded
SOLVE_MS = 1.2            # per frame calibrated (the least-squares fits)
STARTUP_S = 5.0           # job start, reading the inputs, writing the products


def part_resources(plan, part, threads=1):
    """Cluster resources of one part (see docs/guide.md, "Converting many days"):
      frames per image f = the image window (IMAVG + 1 for an even IMAVG, else
                           IMAVG; at least 1)
      cost per frame   c = READ_MS + (per-frame modes) SOLVE_MS + block x READ_MS
      estimate         t = STARTUP_S + images x f x c / 1000 seconds
      runtime            = 5 + ceil(3 t / 60) minutes (three times the estimate)
      mem_mb             = 500 + 100 per thread beyond the first
    (lumcon34 itself stays under 50 MB; the rest is the job's own Snakemake)."""
    threads = max(int(threads), 1)
    mem = 500 + 100 * (threads - 1)
    try:
        p = plan["parts"][int(part)]
    except (KeyError, IndexError, ValueError, TypeError):
        return {"mem_mb": mem, "runtime": 10, "estimate_s": None}
    block = int(plan.get("calibration_block", 0))
    cost_ms = READ_MS + (SOLVE_MS + block * READ_MS if block else 0.0)
    estimate = STARTUP_S + p["images"] * plan.get("window_frames", 1) * cost_ms / 1000.0
    runtime = 5 + int(-(-3 * estimate // 60))
    return {"mem_mb": mem, "runtime": runtime, "estimate_s": round(estimate, 3)}


def products_of(run_dir, lines):
    prefix = output_prefix(lines)
    return [os.path.join(run_dir, prefix + s) for s in ("c.fits", "s.fits")]


def cmd_convert(a):
    plan = read_json(a.plan)
    p = plan["parts"][int(a.part)]
    part_dir = os.path.abspath(a.dir)
    run_dir = os.path.join(part_dir, "run")
    marker = os.path.join(part_dir, "products.ok")
    status_path = os.path.join(part_dir, "status.json")
    log_path = os.path.join(part_dir, "lumcon34.log")
    os.makedirs(part_dir, exist_ok=True)
    # A fresh start: nothing of an earlier or interrupted attempt is kept.
    for path in (marker, status_path):
        if os.path.lexists(path):
            os.remove(path)
    if os.path.lexists(run_dir):
        shutil.rmtree(run_dir)
    os.makedirs(run_dir)

    record = {"name": plan["name"], "part": p["part"], "first_frame": p["first_frame"],
              "last_frame": p["last_frame"], "images": p["images"], "attempt": a.attempt,
              "status": None, "seconds": 0.0, "max_rss_kb": 0,
              "started": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host": os.uname().nodename}
    with open(log_path, "w") as log:
        log.write(f"lumflow convert: day {plan['name']} part {p['part']} attempt {a.attempt}: "
                  f"{p['images']} images, centres {p['first_frame']}..{p['last_frame']} "
                  f"every {plan['image_increment']} frames\n")
        try:
            lines = read_run_lines(plan["run"])
            lines = link_inputs(plan["day_dir"], lines, run_dir)
            text = frame_mode_run_text(lines, p["first_frame"], p["last_frame"],
                                       plan["calibration_first_frame"],
                                       plan["calibration_last_frame"])
            with open(os.path.join(run_dir, RUN_FILE), "w", encoding="latin-1") as f:
                f.write(text)
        except (OSError, ValueError) as e:
            log.write(f"lumflow convert: cannot prepare the part directory: {e}\n")
            record["status"] = STATUS_INPUT
        if record["status"] is None:
            argv = [a.lumcon34, "-C", run_dir]
            if a.describe:
                argv.append("--describe")
            # Always given: lumcon34 alone would use every core of the machine.
            argv += ["--threads", str(max(a.threads, 1))]
            log.write("$ " + shlex.join(argv) + "\n")
            log.flush()
            status, seconds, rss = run_logged(argv, log)
            log.write(f"lumflow convert: exit status {status} after {seconds:.2f} s\n")
            if INTERRUPTED:
                # Stopped from outside (Snakemake interrupted, the job cancelled or
                # out of time): no status record, so the part counts as not done.
                log.write(f"lumflow convert: interrupted by signal {INTERRUPTED[0]}: "
                          "the part is not done\n")
                return 128 + INTERRUPTED[0]
            record.update({"status": status, "seconds": round(seconds, 3), "max_rss_kb": rss})
    record["finished"] = time.strftime("%Y-%m-%dT%H:%M:%S%z")
    if record["status"] == 0:
        products = [q for q in products_of(run_dir, lines) if os.path.isfile(q)]
        extra = [os.path.join(run_dir, "calib.dat")]
        made = products + [q for q in extra if os.path.isfile(q)]
        write_atomic(marker, "".join(f"{os.path.relpath(q, part_dir)}\t{os.path.getsize(q)}\n"
                                     for q in made))
        record["products"] = [os.path.relpath(q, part_dir) for q in made]
    # Written last: its presence means the attempt ran to its end.
    write_json(status_path, record)
    print(f"lumflow convert: {plan['name']} part {p['part']}: status {record['status']}")
    return 0


# ---------------------------------------------------------------- quick look and QA

def first_part_products(plan, results):
    """(run dir, prefix) of the day's first part when its products are complete,
    else None."""
    if plan.get("status", 1) != 0 or not plan.get("parts"):
        return None
    part_dir = os.path.join(results, plan["name"], "part" + part_id(0))
    if not os.path.isfile(os.path.join(part_dir, "products.ok")):
        return None
    run_dir = os.path.join(part_dir, "run")
    lines = read_run_lines(os.path.join(run_dir, RUN_FILE))
    prefix = output_prefix(lines)
    if not all(os.path.isfile(q) for q in products_of(run_dir, lines)):
        return None
    return run_dir, prefix


def cmd_look(a):
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    picture = os.path.join(day, "look1.png")
    log_path = os.path.join(day, "look.log")
    rec = {"name": plan["name"], "picture": None, "status": None, "message": ""}
    found = first_part_products(plan, a.results)
    with open(log_path, "w") as log:
        if found is None:
            rec["message"] = "no products of the first part (the day or its first part failed, " \
                             "or it writes no products)"
        elif not a.lumlook:
            rec["message"] = "lumlook not found: no picture"
        else:
            run_dir, prefix = found
            if os.path.lexists(picture):
                os.remove(picture)
            argv = [a.lumlook, "--out", os.path.abspath(picture), "--force",
                    os.path.join(run_dir, prefix), "1"]
            log.write("$ " + shlex.join(argv) + "\n")
            log.flush()
            status, _, _ = run_logged(argv, log)
            rec["status"] = status
            if status == 0 and os.path.isfile(picture):
                rec["picture"] = os.path.relpath(picture, day)
            else:
                rec["message"] = f"lumlook ended with status {status} (see look.log)"
        if rec["message"]:
            log.write(f"lumflow look: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


def cmd_qa(a):
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    log_path = os.path.join(day, "qa.log")
    rec = {"name": plan["name"], "status": None, "message": "", "run_dir": None}
    found = first_part_products(plan, a.results)
    with open(log_path, "w") as log:
        if found is None:
            rec["message"] = "no products of the first part: no quality figure"
        else:
            run_dir = found[0]
            argv = shlex.split(a.lumqa) + [run_dir]
            log.write("$ " + shlex.join(argv) + "\n")
            log.flush()
            status, _, _ = run_logged(argv, log)
            rec.update({"status": status, "run_dir": os.path.relpath(run_dir, day)})
            if status != 0:
                rec["message"] = f"lumqa ended with status {status} (see qa.log)"
        if rec["message"]:
            log.write(f"lumflow qa: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


# ---------------------------------------------------------------- summary

COLUMNS = ["name", "part", "first_frame", "last_frame", "images", "status", "seconds"]


def summary_rows(results, names):
    """One row per part of every day, in table order; a day that could not be
    planned (or has an empty schedule) has one row with part '-'."""
    rows = []
    for name in names:
        day = os.path.join(results, name)
        plan = read_json(os.path.join(day, "plan.json"))
        if plan.get("status", 0) != 0 or not plan.get("parts"):
            check = plan.get("check", {})
            rows.append({"name": name, "part": "-",
                         "first_frame": plan.get("first_frame", check.get("first_frame", "-")),
                         "last_frame": plan.get("last_frame", check.get("last_frame", "-")),
                         "images": 0,
                         "status": plan.get("status", 0),
                         "seconds": plan.get("check_seconds", 0.0),
                         "log": os.path.join(name, "check.log"),
                         "message": plan.get("message", "")})
            continue
        for p in plan["parts"]:
            pid = part_id(p["part"])
            try:
                rec = read_json(os.path.join(day, "part" + pid, "status.json"))
            except (OSError, ValueError):
                rec = {"status": "missing", "seconds": 0.0}
            rows.append({"name": name, "part": p["part"], "first_frame": p["first_frame"],
                         "last_frame": p["last_frame"], "images": p["images"],
                         "status": rec.get("status"), "seconds": rec.get("seconds", 0.0),
                         "log": os.path.join(name, "part" + pid, "lumcon34.log"),
                         "message": ""})
    return rows


def write_summary(results, names, tsv, html_path):
    rows = summary_rows(results, names)
    lines = ["\t".join(COLUMNS)]
    for r in rows:
        sec = r["seconds"]
        r["seconds"] = f"{float(sec):.2f}" if isinstance(sec, (int, float)) else str(sec)
        lines.append("\t".join(str(r[c]) for c in COLUMNS))
    write_atomic(tsv, "\n".join(lines) + "\n")

    failed = [r for r in rows if str(r["status"]) != "0"]
    days_failed = sorted({r["name"] for r in failed}, key=names.index)
    e = html.escape
    out = ["<!DOCTYPE html>", "<html><head><meta charset=\"utf-8\">",
           "<title>lumcon34 conversion summary</title>",
           "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
           "td,th{border:1px solid #999;padding:2px 8px;text-align:right}"
           "td.l,th.l{text-align:left}tr.bad{background:#fdd}</style></head><body>",
           "<h1>lumcon34 conversion summary</h1>",
           f"<p>{len(names)} day(s), {len(rows)} row(s), {len(rows) - len(failed)} ok, "
           f"{len(failed)} failed"
           + (": " + ", ".join(e(n) for n in days_failed) if days_failed else "") + ".</p>",
           "<table><tr>" + "".join(f"<th class=\"l\">{c}</th>" if c == "name" else f"<th>{c}</th>"
                                   for c in COLUMNS) + "<th class=\"l\">log</th><th class=\"l\">look</th></tr>"]
    for r in rows:
        bad = str(r["status"]) != "0"
        look = os.path.join(r["name"], "look1.png")
        look_cell = (f"<a href=\"{e(look)}\">plane 1</a>"
                     if r["part"] in (0, "-") and os.path.isfile(os.path.join(results, look)) else "")
        cells = "".join(f"<td class=\"l\">{e(str(r[c]))}</td>" if c == "name" else f"<td>{e(str(r[c]))}</td>"
                        for c in COLUMNS)
        note = f" {e(r['message'])}" if r["message"] else ""
        row_class = ' class="bad"' if bad else ""
        out.append(f"<tr{row_class}>{cells}"
                   f"<td class=\"l\"><a href=\"{e(r['log'])}\">log</a>{note}</td>"
                   f"<td class=\"l\">{look_cell}</td></tr>")
    out += ["</table>", "<p>status: exit status of lumcon34 (0 ok, 1 refused or handled "
            "failure, 2 input error, 3 internal error); part '-': the day could not be cut "
            "into parts (see its check log).</p>", "</body></html>"]
    write_atomic(html_path, "\n".join(out) + "\n")
    return rows


def cmd_summary(a):
    rows = write_summary(a.results, a.names, a.tsv, a.html)
    bad = [r for r in rows if str(r["status"]) != "0"]
    print(f"lumflow summary: {len(rows)} part(s), {len(bad)} failed")
    for r in bad:
        print(f"lumflow summary: FAILED {r['name']} part {r['part']}: status {r['status']} "
              f"(log: {os.path.join(a.results, r['log'])})")
    return 0


# ---------------------------------------------------------------- command line

def main(argv=None):
    ap = argparse.ArgumentParser(prog="lumflow.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("plan")
    s.add_argument("--days", required=True)
    s.add_argument("--results", required=True)
    s.add_argument("--lumcon34", required=True)
    s.add_argument("--retry", type=int, default=1)
    s.add_argument("--jobs", type=int, default=2)
    s.add_argument("--attempt", type=int, default=1)
    s.add_argument("--out", required=True)
    s = sub.add_parser("convert")
    s.add_argument("--plan", required=True)
    s.add_argument("--part", type=int, required=True)
    s.add_argument("--dir", required=True)
    s.add_argument("--lumcon34", required=True)
    s.add_argument("--describe", action="store_true")
    s.add_argument("--threads", type=int, default=1)
    s.add_argument("--attempt", type=int, default=1)
    s = sub.add_parser("look")
    s.add_argument("--plan", required=True)
    s.add_argument("--results", required=True)
    s.add_argument("--lumlook", default="")
    s.add_argument("--out", required=True)
    s = sub.add_parser("qa")
    s.add_argument("--plan", required=True)
    s.add_argument("--results", required=True)
    s.add_argument("--lumqa", required=True)
    s.add_argument("--out", required=True)
    s = sub.add_parser("summary")
    s.add_argument("--results", required=True)
    s.add_argument("--names", nargs="*", default=[])
    s.add_argument("--tsv", required=True)
    s.add_argument("--html", required=True)
    a = ap.parse_args(argv)
    return {"plan": cmd_plan, "convert": cmd_convert, "look": cmd_look, "qa": cmd_qa,
            "summary": cmd_summary}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
