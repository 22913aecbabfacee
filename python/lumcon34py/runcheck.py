"""What lumcon34 itself says about a run: its answer to `lumcon34 -C RUN_DIR
--check --json` (the product prefix and names, the raw files, the array's
constants). The rules behind them live in lumcon34 alone; nothing here works
them out again.

Names are bytes: the answer writes a byte that is not UTF-8 as the lone
surrogate \\udcXX, which json gives as the str os.fsdecode makes of those bytes,
so the names go to open() and os.fsencode() as they are.

lumcon34 is found through $LUMCON34_BIN, then beside the running program (an
installed lumqa or lummaps), then on PATH."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path


def lumcon34_program():
    """The lumcon34 to ask: LUMCON34_BIN, the one beside the program, the
    checkout's build/, else PATH's; raises ValueError when none is found."""
    given = os.environ.get("LUMCON34_BIN")
    if given:
        return given
    beside = Path(sys.argv[0]).resolve().parent / "lumcon34" if sys.argv and sys.argv[0] else None
    if beside is not None and os.access(beside, os.X_OK):
        return str(beside)
    built = Path(__file__).resolve().parents[2] / "build" / "src" / "control" / "lumcon34"
    if os.access(built, os.X_OK):          # python/ of a checkout, beside its build tree
        return str(built)
    found = shutil.which("lumcon34")
    if found is None:
        raise ValueError("lumcon34 not found (it names the run's products): put it on PATH, "
                         "set LUMCON34_BIN, or give the product prefix")
    return found


def run_check(run_dir, program=None):
    """lumcon34's check of the run in run_dir, as a dict (whatever its status:
    products that exist, say, do not hide the names). Raises ValueError when
    lumcon34 gives no JSON answer."""
    prog = program or lumcon34_program()
    try:
        proc = subprocess.run([prog, "-C", os.fspath(run_dir), "--check", "--json"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ValueError(f"{prog}: {e}") from None
    try:
        answer = json.loads(proc.stdout)
    except ValueError:
        err = os.fsdecode(proc.stderr).strip() or f"exit status {proc.returncode}"
        raise ValueError(f"{prog} -C {os.fsdecode(os.fspath(run_dir))} --check --json: "
                         f"no answer ({err})") from None
    if not isinstance(answer, dict):
        raise ValueError(f"{prog} --check --json: the answer is no JSON object")
    return answer


def _refusal(run_dir, check, what):
    msgs = "; ".join(str(m).strip() for m in check.get("messages") or []) or "no message"
    return ValueError(f"{os.fsdecode(os.fspath(run_dir))}: lumcon34 gives no {what} ({msgs})")


def run_prefix(run_dir, check=None):
    """The product prefix of the run, as a path from run_dir (a str whose bytes are
    the name on disk)."""
    check = run_check(run_dir) if check is None else check
    prefix = check.get("product_prefix")
    if not isinstance(prefix, str):
        raise _refusal(run_dir, check, "product prefix")
    return os.fsdecode(os.path.join(os.fsencode(run_dir), os.fsencode(prefix)))


def run_products(run_dir, check=None):
    """The paths of the run's two products (cosine, sine), from run_dir."""
    check = run_check(run_dir) if check is None else check
    files = check.get("product_files")
    if not (isinstance(files, list) and len(files) == 2 and all(isinstance(f, str) for f in files)):
        raise _refusal(run_dir, check, "product names")
    return [os.fsdecode(os.path.join(os.fsencode(run_dir), os.fsencode(f))) for f in files]
