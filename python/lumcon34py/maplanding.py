"""How lummaps's maps land: one set at a time, one run at a time, and nothing
removed that lummaps did not write.

    RUN_DIR/maps -> .lummaps/set-XXXXXXXX     the set readers see (a relative link)
    RUN_DIR/.lummaps/lock                      held (lockf) by the run making maps
    RUN_DIR/.lummaps/set-XXXXXXXX/             a set: maps, diskfit.ecsv, pictures,
                                               and lummaps-manifest.json naming them
    RUN_DIR/.lummaps/work-XXXXXXXX/            a run's working folder

A run works in its own folder; when every file is made it writes the manifest
(name, size and SHA-256 of each file), renames the folder to
a set, hard-links the user's own files of the current set into it, and
renames a new link over `maps`: that one rename shows the whole new set at
once. The old set's files that its manifest names (and that are still the
files it names) are then removed, the user's other entries moved over, the
old folder removed. A run killed at any point leaves `maps` showing one whole
set; the next run, holding the lock, removes the working folders, links and
unlinked sets a killed run left, by the same rules.

SIGTERM, SIGINT and SIGHUP end every process the run started, and theirs
(lummaps is their subreaper, so none escapes by losing its parent), and raise
Stopped: the working folder goes with the stack.
"""

import ctypes
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import tempfile
import time
from pathlib import Path

LINK = "maps"
OWN_DIR = ".lummaps"
MANIFEST = "lummaps-manifest.json"
LOCK = "lock"
_SET = re.compile(r"set-[A-Za-z0-9_]+\Z")
_LINK_TEXT = re.compile(re.escape(OWN_DIR) + r"/(set-[A-Za-z0-9_]+)\Z")
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
_PR_SET_PDEATHSIG, _PR_SET_CHILD_SUBREAPER = 1, 36


class LandingError(RuntimeError):
    """The maps cannot land here: another run holds the folder, or a name or a
    folder in the way is not lummaps's own. Nothing was changed."""


class Stopped(BaseException):
    """A stop signal arrived; every process of the run has been ended."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# ---------------------------------------------------------------- identities and manifests
# A file is lummaps's when the manifest of its set names it with its size and
# digest; anything else there is the user's.

def identity(path):
    """What says that a file is still the one a manifest names: its size and the
    SHA-256 of its bytes (not its inode: a run folder copied with its maps keeps
    them lummaps's). None for anything but a regular file."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None
        digest = hashlib.sha256()
        while chunk := os.read(fd, 1 << 20):
            digest.update(chunk)
        return [st.st_size, digest.hexdigest()]
    finally:
        os.close(fd)


def read_manifest(folder):
    """{name: identity} of the files a set's manifest names; None without one."""
    try:
        text = (Path(folder) / MANIFEST).read_text()
        files = json.loads(text)["files"]
        return {str(k): list(v) for k, v in files.items() if "/" not in str(k)}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None


def write_manifest(folder, names, about):
    """The manifest of the set in `folder` (its files flushed first, then the
    manifest and the folder)."""
    files = {}
    for name in names:
        fd = os.open(Path(folder) / name, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        files[name] = identity(Path(folder) / name)
    text = json.dumps({"lummaps": 1, "made": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                       **about, "files": files}, indent=1)
    with open(Path(folder) / MANIFEST, "w") as out:
        out.write(text + "\n")
        out.flush()
        os.fsync(out.fileno())
    _fsync_dir(folder)


def _fsync_dir(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def own_files(folder):
    """The names in a set folder that hold the files its manifest names."""
    manifest = read_manifest(folder) or {}
    out = set()
    for name, ident in manifest.items():
        try:
            if identity(Path(folder) / name) == ident:
                out.add(name)
        except OSError:
            pass
    return out


def set_folder(run_dir):
    """The folder of the set RUN_DIR/maps shows (a link of lummaps's own
    resolved, or a plain folder), or None when there is no maps."""
    link = Path(run_dir) / LINK
    if not os.path.lexists(link):
        return None
    return Path(os.path.realpath(link))


def set_maps(run_dir):
    """The maps of the set RUN_DIR/maps shows, as paths inside its folder (so a
    set landing meanwhile cannot mix into it), in name (time) order; None when
    the folder holds no manifest of lummaps."""
    folder = set_folder(run_dir)
    manifest = read_manifest(folder) if folder is not None else None
    if manifest is None:
        return None
    return [folder / n for n in sorted(manifest) if n.startswith("map_") and n.endswith(".fits")]


# ---------------------------------------------------------------- the landing

class MapLanding:
    """The maps of one run into RUN_DIR/maps, as a whole set: entered, it holds
    the folder's lock (refusing when another run holds it), checks that `maps`
    is lummaps's own, removes what killed runs left, and gives the working
    folder `work`; `land(names)` shows the files named there as the new set.
    Left without landing, the working folder is removed and nothing else
    changes."""

    def __init__(self, run_dir):
        self.run_dir = Path(run_dir)
        self.own = self.run_dir / OWN_DIR
        self.link = self.run_dir / LINK
        self.work = None
        self._lock_fd = None
        self._landed_set = None

    def __enter__(self):
        self._own_dir()
        self._lock()
        try:
            self.current = self._current_set()
            self.remove_leftovers()
            # absolute: casacore reads a name that starts with ".l" as "./l"
            self.work = Path(os.path.abspath(tempfile.mkdtemp(prefix="work-", dir=self.own)))
            mask = os.umask(0o022)
            os.umask(mask)
            self.work.chmod(0o777 & ~mask)       # a set is read as any folder (not mkdtemp's 0700)
        except BaseException:
            self._unlock()
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.work is not None:
                shutil.rmtree(self.work, ignore_errors=True)
            if self._landed_set is not None and not self._shown(self._landed_set):
                retire(self._landed_set, self.current)
        finally:
            self._unlock()
        return False

    def _own_dir(self):
        try:
            self.own.mkdir(exist_ok=True)
        except OSError as e:
            raise LandingError(f"{self.own}: cannot make lummaps's folder: {e.strerror}") from None
        if self.own.is_symlink() or not self.own.is_dir():
            raise LandingError(f"{self.own} is not a folder of lummaps's own (a link or a "
                               "file): lummaps leaves it alone; move it away")

    def _lock(self):
        path = self.own / LOCK
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            # a lock of this process (lockf): forked workers do not inherit it,
            # and it goes with the process however it ends
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            holder = os.pread(fd, 32, 0).decode(errors="replace").strip()
            os.close(fd)
            if e.errno in (errno.EAGAIN, errno.EACCES):
                raise LandingError(f"another lummaps (process {holder or '?'}) is making the "
                                   f"maps of this folder (lock {path}): wait for it to end, "
                                   "then run again") from None
            raise LandingError(f"{path}: cannot lock: {e.strerror}") from None
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        self._lock_fd = fd

    def _unlock(self):
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def _current_set(self):
        """The set folder `maps` shows (None: no set yet); LandingError when
        `maps` is not lummaps's to replace."""
        if not os.path.lexists(self.link):
            return None
        if self.link.is_symlink():
            m = _LINK_TEXT.match(os.readlink(self.link))
            if m is None:
                raise LandingError(f"{self.link} is a link to {os.readlink(self.link)}, not to a "
                                   f"set of this folder's {OWN_DIR}/: lummaps does not touch "
                                   "another folder's maps; remove the link and run again")
            folder = self.own / m.group(1)
            return folder if folder.is_dir() and not folder.is_symlink() else None
        if self.link.is_dir() and not any(os.scandir(self.link)):
            return None
        raise LandingError(f"{self.link} is a {'folder' if self.link.is_dir() else 'file'} that "
                           "lummaps did not make as a set (an earlier lummaps wrote into it, or "
                           "it is yours): lummaps removes only files it wrote; move it away "
                           f"(mv {self.link} {self.link}.earlier) and run again")

    def _shown(self, folder):
        return self.current is not None and Path(folder) == Path(self.current)

    def remove_leftovers(self):
        """What killed runs left in lummaps's folder: working folders, links
        never renamed, sets that no link shows (their own files removed, any
        other entry moved into the set shown)."""
        for entry in os.scandir(self.own):
            path = Path(entry.path)
            if entry.name.startswith("work-") and entry.is_dir(follow_symlinks=False):
                shutil.rmtree(path, ignore_errors=True)
            elif entry.name.startswith("link-") and entry.is_symlink():
                path.unlink()
            elif _SET.match(entry.name) and entry.is_dir(follow_symlinks=False) \
                    and not self._shown(path):
                retire(path, self.current)

    def refuse_names_not_ours(self, names):
        """LandingError naming the first of `names` that the set shown holds as
        a file lummaps did not write (the user's, or changed since)."""
        if self.current is None:
            return
        ours = own_files(self.current)
        for name in names:
            if os.path.lexists(self.current / name) and name not in ours:
                raise LandingError(
                    f"{self.link / name} is not a file lummaps wrote (its manifest does not name "
                    "it, or it changed since): lummaps replaces only its own files; move it "
                    "away" + (" or leave it out (--no-overview)" if name == "overview.png" else
                              " or leave out --movie" if name == "movie.mp4" else ""))

    def land(self, names, about=None):
        """Shows the files `names` of the working folder as the set `maps`
        (everything else there is scratch and goes). Stop signals wait until
        the set has landed. Returns the link RUN_DIR/maps."""
        self.refuse_names_not_ours(names)
        keep = set(names)
        for entry in os.scandir(self.work):
            if entry.name not in keep:
                _remove(Path(entry.path))
        write_manifest(self.work, names, about or {})
        old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            self._commit()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        return self.link

    def _commit(self):
        new = self.own / ("set-" + self.work.name[len("work-"):])
        os.rename(self.work, new)
        self.work, self._landed_set = None, new
        late = carry_user_files(self.current, new) if self.current is not None else []
        temp = self.own / ("link-" + new.name[len("set-"):])
        os.symlink(f"{OWN_DIR}/{new.name}", temp)
        if self.link.is_dir() and not self.link.is_symlink():
            self.link.rmdir()                    # an empty folder (checked on entry)
        os.rename(temp, self.link)
        _fsync_dir(self.run_dir)
        old, self.current = self.current, new
        if old is not None:
            for name in late:
                _move_if_free(old / name, new / name)
            retire(old, new)


def carry_user_files(old, new):
    """Hard links in `new` of the user's files in the set `old` (entries its
    manifest does not name, or that changed since); the names of the entries
    that cannot be linked (folders), to be moved once `new` is shown."""
    ours = own_files(old) | {MANIFEST}
    late = []
    for entry in os.scandir(old):
        if entry.name in ours or os.path.lexists(new / entry.name):
            continue
        if entry.is_dir(follow_symlinks=False):
            late.append(entry.name)
        else:
            try:
                os.link(entry.path, new / entry.name, follow_symlinks=False)
            except OSError:
                late.append(entry.name)
    return late


def retire(folder, shown):
    """Empties a set folder that no link shows: the files its manifest names
    (still those files) are removed; another entry is moved into the set
    `shown` under its name when that is free, dropped when `shown` holds it
    already (a hard link of the same file), else kept; the folder goes when
    empty."""
    folder = Path(folder)
    ours = own_files(folder)
    for name in ours:
        (folder / name).unlink()
    for entry in os.scandir(folder):
        path = Path(entry.path)
        if entry.name == MANIFEST:
            continue
        if shown is not None and _same_file(path, Path(shown) / entry.name):
            path.unlink()
        elif shown is not None:
            _move_if_free(path, Path(shown) / entry.name)
    try:
        os.unlink(folder / MANIFEST)
    except FileNotFoundError:
        pass
    try:
        folder.rmdir()
    except OSError:
        pass                                     # the user's entries that had no place


def _same_file(a, b):
    try:
        sa, sb = os.lstat(a), os.lstat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def _move_if_free(src, dst):
    """src renamed to dst unless dst exists (an entry is never put over another)."""
    if os.path.lexists(src) and not os.path.lexists(dst):
        os.rename(src, dst)


def _remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


# ---------------------------------------------------------------- stop signals

def _prctl(option, value):
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0)
    except (OSError, AttributeError):
        pass


def end_with_parent():
    """In a child (pool worker, preexec_fn of an imager): killed when lummaps
    dies, however it dies; stop signals back to their default."""
    parent = os.getppid()
    _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    if os.getppid() != parent:
        os._exit(128 + signal.SIGKILL)


def child_options():
    """Keyword arguments of subprocess.Popen for a program lummaps starts: in a
    process group of its own (ended as a whole on a stop) and killed with
    lummaps."""
    return {"process_group": 0, "preexec_fn": end_with_parent}


def descendants(pid):
    """(pid, process group) of every living process below `pid`."""
    parent_of, group_of = {}, {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] in "ZX":
            continue
        parent_of[int(entry.name)], group_of[int(entry.name)] = int(fields[1]), int(fields[2])
    below, frontier = [], {pid}
    while frontier:
        frontier = {p for p, pp in parent_of.items() if pp in frontier}
        below += sorted(frontier)
    return [(p, group_of[p]) for p in below]


def end_descendants():
    """SIGKILL to every process below this one and to the process groups they
    lead (other than ours), until none is left."""
    me, ours = os.getpid(), os.getpgrp()
    for _ in range(200):
        procs = descendants(me)
        if not procs:
            return
        pids = {pid for pid, _ in procs}
        for pid, group in procs:
            try:
                if group != ours and group in pids:      # a group one of ours leads
                    os.killpg(group, signal.SIGKILL)
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.01)


class StopOnSignal:
    """While entered: lummaps is the subreaper of everything it starts, and
    SIGTERM, SIGINT or SIGHUP end all of it and raise Stopped (later ones are
    ignored: the stop is under way)."""

    received = None               # the stop signal, once one arrived

    def __enter__(self):
        _prctl(_PR_SET_CHILD_SUBREAPER, 1)
        self._old = {s: signal.signal(s, self._stop) for s in STOP_SIGNALS}
        return self

    def _stop(self, signum, _frame):
        for s in STOP_SIGNALS:
            signal.signal(s, signal.SIG_IGN)
        self.received = signum
        end_descendants()
        raise Stopped(signum)

    def __exit__(self, *exc):
        for s, h in self._old.items():
            signal.signal(s, h)
        return False
