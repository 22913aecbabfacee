"""Small helpers shared by the workflow's steps: exit statuses, names taken from
files, whole-file writes, JSON records, attempt numbers, finding and running
programs."""

import json
import os
import shutil
import signal
import subprocess
import time

# Exit statuses recorded by the workflow itself (lumcon34's own are 0..3).
STATUS_REFUSED = 1        # the day cannot be cut into frame-mode parts
STATUS_INPUT = 2          # the run file is missing or the check says the inputs are bad
STATUS_INTERNAL = 3       # the check gave no usable answer
STATUS_NOT_FOUND = 127    # the program could not be started


# ---------------------------------------------------------------- names as bytes

def os_name(text):
    """The file-system name held by `text`, a piece of a run file read as
    Latin-1 (one character per byte): the same bytes, as Python names them
    (bytes that are not UTF-8 kept by surrogate escapes)."""
    return os.fsdecode(text.encode("latin-1"))


def line_text(name):
    """The inverse of os_name: a file-system name as run-file text (Latin-1,
    one character per byte)."""
    return os.fsencode(name).decode("latin-1")


def shown(text):
    """A name or message printable anywhere: bytes that are not UTF-8 shown as
    \\xNN escapes."""
    return str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


# ---------------------------------------------------------------- whole files

def write_atomic(path, text):
    """Writes `text` to `path` whole or not at all (a temporary name beside it,
    synced, then renamed); names that are not UTF-8 keep their bytes."""
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def write_json(path, obj):
    # ensure_ascii: a name with bytes that are not UTF-8 is stored as \\udcNN
    # escapes and read back as the same name.
    write_atomic(path, json.dumps(obj, indent=1, sort_keys=True) + "\n")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def open_log(path, mode="w"):
    """A log file that takes any name's bytes as they are."""
    return open(path, mode, encoding="utf-8", errors="surrogateescape")


def remove(path):
    """Removes a file or a whole folder when it is there."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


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


# ---------------------------------------------------------------- programs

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
    elif lumcon34:
        d = os.path.dirname(lumcon34)
        candidates += [os.path.join(d, name), os.path.join(d, "..", "..", "tools", name)]
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    if tools_dir:
        return None
    return which(name)


def run_logged(argv, log, cwd=None, pass_fds=()):
    """Runs argv with stdout and stderr appended to the open file `log`. Returns
    (exit status, seconds, max RSS of the child in kB, signal received or None).
    A termination (SIGTERM, SIGINT) received meanwhile is passed on to the
    child and returned. A program that cannot be started gives status 127; a
    signal-killed one 128 + signal. `pass_fds` stay open in the child."""
    t0 = time.monotonic()
    try:
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, cwd=cwd,
                                stdin=subprocess.DEVNULL, pass_fds=pass_fds)
    except OSError as e:
        log.write(f"lumflow: cannot start {shown(argv[0])}: {e}\n")
        return STATUS_NOT_FOUND, 0.0, 0, None
    received = []

    def forward(sig, _frame):
        received.append(sig)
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
    code = os.waitstatus_to_exitcode(wstatus)
    code = code if code >= 0 else 128 - code
    return code, time.monotonic() - t0, int(usage.ru_maxrss), (received[0] if received else None)


def offers_option(prog, option):
    """Whether `prog --help` lists `option`."""
    try:
        proc = subprocess.run([prog, "--help"], capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return option.encode() in proc.stdout + proc.stderr
