"""Files the service keeps are its user's alone.

Problems, results, job records and keys name every tenant's work, so the
data directory and everything in it is 0700 / 0600. The one exception is the
CA certificate that clients need (DIR/tls/ca.pem): it stays readable, and the
directories on its way are 0711, so others may open that path but list
nothing.

A data directory another user owns or may write is refused, not used: its
owner could swap keys.json for her own, read every tenant's problems, or
plant links that the service would follow.
"""

import fcntl
import logging
import os
import pwd
import shlex
import stat

DIR_MODE = 0o700
FILE_MODE = 0o600
PASS_MODE = 0o711
PUBLIC_MODE = 0o644
# Relative to the data directory: what clients of the service may read.
PUBLIC_FILES = (os.path.join("tls", "ca.pem"),)
# Held (flock) by a service for its whole life: exclusively by one that
# solves on this machine, shared by front ends that send solves to a broker.
LOCK_FILE = "service.lock"
# Opens that a link planted in the data directory must not redirect.
NOFOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC


def restrict_umask():
    """Whatever this process (and its solver processes) creates without an
    explicit mode is private: SQLite's files, logs, temporary files."""
    os.umask(0o077)


def private_dir(path):
    """Makes path (and missing parents) 0700; an existing one is left as
    it is (tighten() fixes the data directory as a whole)."""
    os.makedirs(path, mode=DIR_MODE, exist_ok=True)
    return path


def private_file(path):
    """Creates path empty and 0600 unless it exists, so that a library
    opening it later (SQLite) finds it private."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | NOFOLLOW, FILE_MODE)
    os.close(fd)
    return path


def _chmod(path, mode):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(st.st_mode):
        return  # a link's target is not ours to change
    if stat.S_IMODE(st.st_mode) != mode:
        os.chmod(path, mode)


def tighten(data):
    """Makes an existing data directory private, as an older version or
    another tool may have left it readable: the directory, its entries and
    their entries one level down (the files inside problems/ and results/
    are out of reach once their directory is 0700)."""
    data = os.path.abspath(data)
    public = {os.path.join(data, p) for p in PUBLIC_FILES}
    passes = set()
    for p in public:
        if os.path.exists(p):
            d = os.path.dirname(p)
            while len(d) >= len(data):
                passes.add(d)
                d = os.path.dirname(d)
    _chmod(data, PASS_MODE if data in passes else DIR_MODE)
    for entry in os.scandir(data):
        _tighten_entry(entry, public, passes)
        if entry.is_dir(follow_symlinks=False) and entry.name in ("tls",):
            for inner in os.scandir(entry.path):
                _tighten_entry(inner, public, passes)


def _tighten_entry(entry, public, passes):
    if entry.is_symlink():
        return
    if entry.is_dir():
        _chmod(entry.path, PASS_MODE if entry.path in passes else DIR_MODE)
    elif entry.path in public:
        _chmod(entry.path, PUBLIC_MODE)
    else:
        _chmod(entry.path, FILE_MODE)


def open_private(path, flags=os.O_RDONLY):
    """A descriptor of a file under the data directory; a link in its
    place is refused (ELOOP), never followed."""
    return os.open(path, flags | NOFOLLOW)


def _user(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _as_owner(owner, argv):
    command = shlex.join(["pemux-service", *argv])
    if os.geteuid() == 0:
        return f"run it as its owner: runuser -u {owner} -- {command}"
    return f"run it as its owner ({owner}), or give --data a directory of your own"


def _looked_at(data):
    """(path, lstat) of what check_data judges: the data directory, its
    entries and those of tls/. Files deeper down are out of others' reach
    once these pass."""
    yield data, os.stat(data)
    for entry in os.scandir(data):
        yield entry.path, entry.stat(follow_symlinks=False)
        if entry.name == "tls" and entry.is_dir(follow_symlinks=False):
            for inner in os.scandir(entry.path):
                yield inner.path, inner.stat(follow_symlinks=False)


def check_data(data, argv=()):
    """Refuses, with one line naming the path and the fix, a data
    directory or an entry of it that is not the running user's, that group
    or others may write, or that is a link. argv: the command's own
    arguments, for the line to repeat."""
    me = os.geteuid()
    for path, st in _looked_at(data):
        if st.st_uid != me:
            owner = _user(st.st_uid)
            if path == data:
                fix = _as_owner(owner, argv)
            else:
                fix = f"remove it or chown {_user(me)} it"
            raise SystemExit(f"pemux-service: {path} is owned by {owner}, not "
                             f"{_user(me)}; {fix}")
        if stat.S_ISLNK(st.st_mode):
            # Files here are opened without following links.
            raise SystemExit(f"pemux-service: {path} is a link; the data directory "
                             "holds its own files: replace it with what it points to")
        if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            raise SystemExit(f"pemux-service: {path} is writable by group or others "
                             f"(mode {stat.S_IMODE(st.st_mode):04o}); check what is in it, "
                             f"then chmod go-w {shlex.quote(path)}")


def prepare_data(data, argv=()):
    """The data directory, made, checked and tightened: what every command
    that works in it calls first."""
    restrict_umask()
    data = private_dir(os.path.abspath(data))
    check_data(data, argv)
    tighten(data)
    return data


def lock_data(data, shared=False):
    """Takes DIR/service.lock, or refuses with the holder's pid. Returns
    the descriptor, owned by the caller for its whole life: the kernel lets
    the lock go when the process ends, however it ends."""
    path = os.path.join(data, LOCK_FILE)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | NOFOLLOW, FILE_MODE)
    try:
        fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.pread(fd, 32, 0).decode(errors="replace").strip()
        os.close(fd)
        pid = f" (pid {holder})" if holder.isdigit() else ""
        raise SystemExit(f"pemux-service: {path} is held by another pemux-service{pid} "
                         "on this data directory; stop that one, or give this one "
                         "another --data") from None
    except OSError as e:
        # A network file system without locks: run unguarded, as before.
        logging.getLogger("pemux_service").warning("%s: not locked: %s", path, e.strerror)
        return fd
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
    return fd
