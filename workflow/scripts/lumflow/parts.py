"""The conversion of one part: its folder (the frame-mode run file and links to
the day's inputs), its owner's lock, lumcon34's run and the status record.

A part's folder RESULTS/NAME/partPPP/ belongs to one conversion at a time: the
owner holds an exclusive flock on partPPP/convert.lock for as long as it, or the
lumcon34 it started (which inherits the lock), lives; the system releases the
lock when both are gone. A conversion that finds the lock held says so and
waits for the owner; it then keeps the owner's record when that is of the same
plan, and converts the part itself otherwise. Only a conversion holding the
lock clears what an earlier attempt left there."""

import fcntl
import glob
import hashlib
import json
import os
import shlex
import time

from .common import (STATUS_INPUT, open_log, read_json, remove, run_logged, shown,
                     write_atomic, write_json)
from .common import line_text
from .runfile import (RUN_FILE, frame_mode_run_text, name_value, read_run_lines, text_value,
                      with_name, write_run_text)

LOCK_FILE = "convert.lock"
RECORD_FILE = "status.json"
MARKER_FILE = "products.ok"
LOG_FILE = "lumcon34.log"


# ---------------------------------------------------------------- inputs of a part

def day_inputs(day_dir, lines, raw_files):
    """The input files of a part, as (name, path): the raw files its run reads as
    the day's check named them (`raw_files`, those that exist), then the
    ephemeris parameter file (line 4) and the tracking listing (line 5), also
    when missing (the conversion then reports them). Names are file-system names."""
    names = [n for n in raw_files if os.path.lexists(os.path.join(day_dir, n))]
    for ln in (lines[3], lines[4]):
        v = name_value(ln)
        if v:
            names.append(v)
    return [(n, os.path.join(day_dir, n)) for n in names]


def climbs(name):
    return ".." in name.replace("\\", "/").split("/")


def link_inputs(day_dir, lines, run_dir, raw_files, prefix):
    """Symlinks the part's inputs into run_dir under the names the run file uses:
    the raw files `raw_files` (the part's, as the day's check gave them), the
    ephemeris and the tracking listing. Absolute names need no link. Returns the
    run file lines, where a relative input name that climbs out of its folder
    ('..') is replaced by its absolute path (a link of that name would land
    outside the part directory), and the output prefix `prefix` (the check's; None
    when the day writes no products) cut to its last component when it is
    absolute or climbs (the products of every part land in the part's own folder)."""
    lines = list(lines)
    for k in (2, 3, 4):
        v = name_value(lines[k])
        if v and not os.path.isabs(v) and climbs(v):
            lines[k] = with_name(lines[k], os.path.normpath(os.path.join(day_dir, v)))
    raw_files = [os.path.normpath(os.path.join(day_dir, n)) if climbs(n) else n for n in raw_files]
    for name, path in day_inputs(day_dir, lines, raw_files):
        if os.path.isabs(name):
            continue
        dest = os.path.join(run_dir, name)
        os.makedirs(os.path.dirname(dest) or run_dir, exist_ok=True)
        if not os.path.lexists(dest):
            os.symlink(os.path.abspath(path), dest)
    outf = part_prefix(prefix) if prefix else ""
    if outf != (prefix or ""):
        # The field goes on after the prefix with what the program does not read.
        rest = text_value(lines[6])[len(line_text(prefix)):]
        lines[6] = with_name(lines[6], outf) + rest
    if os.path.dirname(outf):
        os.makedirs(os.path.join(run_dir, os.path.dirname(outf)), exist_ok=True)
    return lines


def part_prefix(prefix):
    """The output prefix as a part's run file holds it: one that is absolute or
    climbs out of its folder cut to its last component, so that every part's
    products land in the part's own folder."""
    if os.path.isabs(prefix) or climbs(prefix):
        return os.path.basename(prefix.rstrip("/"))
    return prefix


def products_of(run_dir, plan):
    """The product paths of a part of the plan in run_dir: the names the day's
    check gave (product_files), with its prefix as the part's run file holds it;
    none when the day writes no products."""
    prefix, files = plan.get("product_prefix"), plan.get("product_files")
    if not prefix or not files:
        return []
    return [os.path.join(run_dir, part_prefix(prefix) + f[len(prefix):]) for f in files]


def calib_dump_of(run_dir, plan):
    """The calibration dump of a part in run_dir as the day's check names it
    (calib_dat); none when the day dumps no calibration."""
    name = (plan.get("check") or {}).get("calib_dat")
    return [os.path.join(run_dir, name)] if name else []


# ---------------------------------------------------------------- the owner's lock

def take_lock(part_dir, say):
    """Opens and locks partPPP/convert.lock; returns (its descriptor, whether this
    conversion had to wait for another owner). The lock is never removed: it
    belongs to whoever holds the flock on it."""
    fd = os.open(os.path.join(part_dir, LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o666)
    waited = False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        owner = os.pread(fd, 200, 0).decode("utf-8", "replace").strip() or "unknown"
        say(f"lumflow convert: {part_dir} is busy: another conversion owns it ({owner}); "
            "waiting for it to end")
        waited = True
        fcntl.flock(fd, fcntl.LOCK_EX)
        say(f"lumflow convert: {part_dir}: the other conversion has ended")
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"pid {os.getpid()} on {os.uname().nodename} since "
                  f"{time.strftime('%Y-%m-%dT%H:%M:%S%z')}\n".encode(), 0)
    return fd, waited


def part_key(plan, p, a):
    """What makes a part's products: the day's plan, the part and the options
    that change them (--describe, --auto-flag)."""
    text = json.dumps([plan.get("run_sha256"), plan.get("run"), plan.get("calibration_first_frame"),
                       plan.get("calibration_last_frame"), p, bool(a.describe),
                       bool(getattr(a, "auto_flag", False))], sort_keys=True)
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()


def finished_by_owner(part_dir, key):
    """The record the part's earlier owner finished for the same plan, or None."""
    try:
        rec = read_json(os.path.join(part_dir, RECORD_FILE))
    except (OSError, ValueError):
        return None
    return rec if rec.get("key") == key and rec.get("status") is not None else None


def clear_part(part_dir):
    """What an earlier attempt left, cleared by the lock's holder only."""
    for name in (MARKER_FILE, RECORD_FILE, "run"):
        remove(os.path.join(part_dir, name))


# ---------------------------------------------------------------- conversion

def prepare_run(plan, p, run_dir):
    """The part's run folder: links to the day's inputs and the frame-mode run
    file. Returns the run file's lines."""
    os.makedirs(run_dir)
    lines = link_inputs(plan["day_dir"], read_run_lines(plan["run"]), run_dir, p["raw_files"],
                        plan.get("product_prefix"))
    write_run_text(os.path.join(run_dir, RUN_FILE),
                   frame_mode_run_text(lines, p["first_frame"], p["last_frame"],
                                       plan["calibration_first_frame"],
                                       plan["calibration_last_frame"]))
    return lines


def convert_argv(a, run_dir):
    argv = [a.lumcon34, "-C", run_dir]
    if a.describe:
        argv.append("--describe")
    # Always given: lumcon34 alone would use every core of the machine.
    argv += ["--threads", str(max(a.threads, 1))]
    if getattr(a, "auto_flag", False):
        argv.append("--auto-flag")
    return argv


def land_log(log, path):
    """Puts the log's text back under its name when the name was removed or
    replaced while the conversion ran (Snakemake removes a job's outputs before
    running it again, also those an earlier owner still writes)."""
    log.flush()
    try:
        same = os.path.samestat(os.fstat(log.fileno()), os.stat(path))
    except OSError:
        same = False
    if not same:
        log.seek(0)
        write_atomic(path, log.read())


def run_part(a, plan, p, part_dir, record, log, lock_fd):
    """Prepares and runs the part's conversion; fills `record`. Returns the
    signal that interrupted it, or None."""
    run_dir = os.path.join(part_dir, "run")
    try:
        prepare_run(plan, p, run_dir)
    except (OSError, ValueError) as e:
        log.write(f"lumflow convert: cannot prepare the part directory: {shown(e)}\n")
        record["status"] = STATUS_INPUT
        return None
    argv = convert_argv(a, run_dir)
    log.write("$ " + shlex.join(argv) + "\n")
    log.flush()
    status, seconds, rss, sig = run_logged(argv, log, pass_fds=(lock_fd,))
    log.write(f"lumflow convert: exit status {status} after {seconds:.2f} s\n")
    if sig is not None:
        return sig
    record.update({"status": status, "seconds": round(seconds, 3), "max_rss_kb": rss})
    if status == 0:
        made = [q for q in products_of(run_dir, plan) + calib_dump_of(run_dir, plan)
                if os.path.isfile(q)]
        write_atomic(os.path.join(part_dir, MARKER_FILE),
                     "".join(f"{os.path.relpath(q, part_dir)}\t{os.path.getsize(q)}\n"
                             for q in made))
        record["products"] = [os.path.relpath(q, part_dir) for q in made]
    return None


def new_record(plan, p, a, key):
    return {"name": plan["name"], "part": p["part"], "first_frame": p["first_frame"],
            "last_frame": p["last_frame"], "images": p["images"], "attempt": a.attempt,
            "status": None, "seconds": 0.0, "max_rss_kb": 0, "key": key,
            "started": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host": os.uname().nodename}


def keep_owners_result(part_dir, rec):
    with open_log(os.path.join(part_dir, LOG_FILE), "a") as log:
        log.write(f"lumflow convert: another conversion finished this part (status "
                  f"{rec['status']}) while this one waited; its result is kept\n")
    print(f"lumflow convert: {rec['name']} part {rec['part']}: finished by another "
          f"conversion while this one waited: status {rec['status']}, kept")
    return 0


def cmd_convert(a):
    plan = read_json(a.plan)
    p = plan["parts"][int(a.part)]
    part_dir = os.path.abspath(a.dir)
    os.makedirs(part_dir, exist_ok=True)
    key = part_key(plan, p, a)
    lock_fd, waited = take_lock(part_dir, lambda m: print(m, flush=True))
    rec = finished_by_owner(part_dir, key) if waited else None
    if rec is not None:
        return keep_owners_result(part_dir, rec)
    clear_part(part_dir)  # the lock proves that nobody else works here
    record = new_record(plan, p, a, key)
    log_path = os.path.join(part_dir, LOG_FILE)
    with open_log(log_path, "w+") as log:
        log.write(f"lumflow convert: day {plan['name']} part {p['part']} attempt {a.attempt}: "
                  f"{p['images']} images, centres {p['first_frame']}..{p['last_frame']} "
                  f"every {plan['image_increment']} frames\n")
        sig = run_part(a, plan, p, part_dir, record, log, lock_fd)
        if sig is not None:
            # Stopped from outside (Snakemake interrupted, the job cancelled or out
            # of time): no status record, so the part counts as not done.
            log.write(f"lumflow convert: interrupted by signal {sig}: the part is not done\n")
            return 128 + sig
        land_log(log, log_path)
    record["finished"] = time.strftime("%Y-%m-%dT%H:%M:%S%z")
    # Written last: its presence means the attempt ran to its end.
    write_json(os.path.join(part_dir, RECORD_FILE), record)
    print(f"lumflow convert: {plan['name']} part {p['part']}: status {record['status']}")
    return 0


def clear_stale_parts(day_dir, parts, say):
    """Removes the part folders of a day that its plan no longer has (a replanned
    day shows only what its plan makes), each only when its lock proves it
    ownerless; a busy one is left to its owner, and said so."""
    keep = {f"part{p['part']:03d}" for p in parts}
    for path in sorted(glob.glob(os.path.join(glob.escape(day_dir), "part[0-9][0-9][0-9]"))):
        if os.path.basename(path) in keep or not os.path.isdir(path):
            continue
        lock = os.path.join(path, LOCK_FILE)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            say(f"lumflow plan: {path} is no longer planned but a conversion still owns it: "
                "left to its owner")
            continue
        remove(path)  # while holding its lock
        os.close(fd)
        say(f"lumflow plan: {path} of an earlier plan removed")
