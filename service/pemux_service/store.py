"""Where jobs and results live.

Job records (JobStore) with the queue of each mode: LocalQueue for one
machine's solvers (SqliteJobStore here), DeliveryQueue for a broker's
workers (Redis, in redis_store.py); and BlobStore, problem and result
bytes as files under the data directory.

A problem is named by the hash of its owner's key id and its sorted values
(its key); any number of requests of that key may point at one problem,
which is solved once.
"""

import abc
import array
import dataclasses
import json
import os
import re
import sqlite3
import tempfile
import zlib

from . import protocol
from .private import FILE_MODE, private_dir, private_file

QUEUED, RUNNING, DONE, FAILED = "queued", "running", "done", "failed"
PROBLEM_LOST = "The problem's data was lost; submit it again"


@dataclasses.dataclass
class Problem:
    key: str
    state: str
    total: int
    count: int
    deaths: int
    error: str | None


# A problem key: the SHA-256 of its owner and values, in hex, marked "s"
# for a subset problem. Anything read back from a job store is held to this
# form before it names a file.
PROBLEM_KEY_RE = re.compile(r"s?[0-9a-f]{64}")


def is_problem_key(text):
    return isinstance(text, str) and PROBLEM_KEY_RE.fullmatch(text) is not None


class JobStore(abc.ABC):
    """Job records, what every mode of the service keeps the same way; one
    set of tests holds each store to it. How solves reach a solver is a
    mode's own: LocalQueue (one machine, SQLite here) or DeliveryQueue (a
    broker, Redis in redis_store.py).

    A problem belongs to the key that submitted it (its key hashes the key
    id with the values), so that no key learns from an answer what another
    key sent."""

    @abc.abstractmethod
    def problem(self, pkey) -> Problem | None:
        """The problem of pkey, or None when none is recorded."""

    @abc.abstractmethod
    def accept(self, rid, pkey, key_id, total, count, state, now, error=None, reuse=False,
               size=0):
        """Records a request for a problem; creates the problem in state
        unless it exists, with size the bytes of its stored problem. A
        failed problem submitted again starts afresh in state. Returns the
        problem's state after the call. With reuse, only joins a problem
        that exists and has not failed, and otherwise records nothing and
        returns None."""

    @abc.abstractmethod
    def request(self, rid, key_id) -> Problem | None:
        """The problem of a request made with key_id; None for an unknown
        request and for a request of another key alike."""

    @abc.abstractmethod
    def pending_for(self, key_id) -> int:
        """Problems of one key that are queued or running, each once
        however many requests point at it."""

    @abc.abstractmethod
    def stored_for(self, key_id) -> int:
        """Bytes kept for one key's problems and results, until they expire."""

    @abc.abstractmethod
    def finish(self, pkey, now, size=0):
        """Done, with size the bytes of its stored result."""

    @abc.abstractmethod
    def fail(self, pkey, error, now):
        """Fails a problem; a done one stays done."""

    @abc.abstractmethod
    def expire(self, cutoff) -> list[str]:
        """Removes finished problems last used before cutoff, and their
        requests. Returns their keys."""

    @abc.abstractmethod
    def counts(self, states=(QUEUED, RUNNING, DONE, FAILED)) -> dict[str, int]:
        """Problems in each of states. Counting done and failed ones reads
        every finished problem: health asks for the unfinished only."""

    @abc.abstractmethod
    def close(self):
        """Lets go of the store's connection."""


class LocalQueue(JobStore):
    """The queue of one machine's solvers (engine.PoolDispatcher): they
    claim queued problems from the records themselves."""

    @abc.abstractmethod
    def claim(self) -> Problem | None:
        """A queued problem, now running, or None when none is queued.
        Keys share the solvers: the problem comes from the key with the
        fewest running, the oldest of that key first."""

    @abc.abstractmethod
    def requeue(self, pkey, died) -> int:
        """Back to the queue; counts a solver death when died. Returns the
        deaths so far, 0 for an unknown problem."""

    @abc.abstractmethod
    def recover(self) -> list[str]:
        """After a restart: running problems are queued again. Returns the
        keys of every queued problem and of every done one, for checks."""


class DeliveryQueue(JobStore):
    """Problems handed to workers on other machines as broker messages
    (distributed.py): a front end holds and releases them, a worker begins
    each delivery. A message can be delivered twice, or begun before its
    request is recorded, so each attempt at a problem is numbered (a try),
    and a failure is final for its own try only."""

    @abc.abstractmethod
    def new_try(self, pkey) -> int:
        """Numbers a fresh attempt at a problem, before it is handed to a
        solver; accept() with that number leaves a failure of the attempt
        itself alone."""

    @abc.abstractmethod
    def accept(self, rid, pkey, key_id, total, count, state, now, error=None, reuse=False,
               size=0, try_no=None):
        """JobStore.accept(), where a failure of try_no itself (a solver
        that failed before its submit was recorded) is kept; None stands
        for a try after every failure."""

    @abc.abstractmethod
    def fail(self, pkey, error, now, try_no=None):
        """JobStore.fail(), for try_no when given."""

    @abc.abstractmethod
    def hold(self, pkey, key_id, now):
        """Keeps a new problem back until its key's share of the broker
        queue has room (release())."""

    @abc.abstractmethod
    def release(self, share, now, resend_after, queues=()) -> list[tuple[str, int]]:
        """(pkey, try) of each problem to send to the workers now: held
        problems of keys below share sent and unfinished, and sent ones
        still queued resend_after after their send whose message waits in
        none of queues ((list, message hash) of each broker queue)."""

    @abc.abstractmethod
    def begin(self, pkey, try_no, max_starts, over_text, new_start=True) -> str:
        """Marks a delivered problem running. Returns "running" when the
        solver should solve it, else the state that makes the delivery
        moot: done, or failed (by this try already, or started more than
        max_starts times, with over_text as its error). new_start False:
        the same delivery tried again, not counted as a start."""

    @abc.abstractmethod
    def requeue(self, pkey, died, now=None) -> int:
        """Back to the queue, counted as sent at now (the time when None),
        so that a message lost from here on is sent again; counts a solver
        death when died. Returns the deaths so far, 0 for an unknown
        problem."""


class SqliteJobStore(LocalQueue):
    SCHEMA = """
    CREATE TABLE IF NOT EXISTS problems (
        pkey TEXT PRIMARY KEY,
        state TEXT NOT NULL,
        total TEXT NOT NULL,  -- as text: a sum may pass SQLite's 64-bit integers
        count INTEGER NOT NULL,
        deaths INTEGER NOT NULL DEFAULT 0,
        error TEXT,
        created REAL NOT NULL,
        used REAL NOT NULL
    );
    CREATE INDEX IF NOT EXISTS problems_by_state ON problems(state, created);
    CREATE TABLE IF NOT EXISTS requests (
        rid TEXT PRIMARY KEY,
        pkey TEXT NOT NULL,
        key_id TEXT NOT NULL,
        created REAL NOT NULL
    );
    CREATE INDEX IF NOT EXISTS requests_by_problem ON requests(pkey);
    CREATE INDEX IF NOT EXISTS requests_by_key ON requests(key_id);
    """
    # Columns added since the first schema; a database made before gets them
    # at its next start.
    ADDED = {"owner": "TEXT NOT NULL DEFAULT ''",
             "problem_bytes": "INTEGER NOT NULL DEFAULT 0",
             "result_bytes": "INTEGER NOT NULL DEFAULT 0"}

    def __init__(self, path):
        # Autocommit; transactions are explicit. WAL with synchronous=NORMAL
        # keeps every commit across a killed process (the pages are in the
        # kernel) and the database consistent across a power loss.
        # ":memory:" (tests) keeps the same rules in no file at all.
        self._db = sqlite3.connect(path if path == ":memory:" else private_file(path),
                                   isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("PRAGMA busy_timeout=5000")
        self._db.executescript(self.SCHEMA)
        have = {r[1] for r in self._db.execute("PRAGMA table_info(problems)")}
        for col, decl in self.ADDED.items():
            if col not in have:
                self._db.execute(f"ALTER TABLE problems ADD COLUMN {col} {decl}")
        self._db.execute(
            "CREATE INDEX IF NOT EXISTS problems_by_owner ON problems(owner, state)")

    def _row(self, row):
        if row is None:
            return None
        pkey, state, total, *rest = row
        return Problem(pkey, state, int(total), *rest)

    _COLS = "p.pkey, p.state, p.total, p.count, p.deaths, p.error"

    def _tx(self, fn):
        db = self._db
        db.execute("BEGIN IMMEDIATE")
        try:
            out = fn(db)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return out

    def problem(self, pkey):
        return self._row(self._db.execute(
            f"SELECT {self._COLS} FROM problems p WHERE pkey=?", (pkey,)).fetchone())

    def accept(self, rid, pkey, key_id, total, count, state, now, error=None, reuse=False,
               size=0):
        def go(db):
            row = db.execute("SELECT state FROM problems WHERE pkey=?", (pkey,)).fetchone()
            if reuse and (row is None or row[0] == FAILED):
                return None
            if row is None:
                db.execute("INSERT INTO problems(pkey, state, total, count, error, created,"
                           " used, owner) VALUES(?,?,?,?,?,?,?,?)",
                           (pkey, state, str(total), count, error, now, now, key_id))
            elif row[0] == FAILED:
                db.execute("UPDATE problems SET state=?, error=?, deaths=0, total=?, count=?,"
                           " owner=?, used=? WHERE pkey=?",
                           (state, error, str(total), count, key_id, now, pkey))
            else:
                # A row from before problems had owners gets its owner here.
                db.execute("UPDATE problems SET used=?,"
                           " owner=CASE WHEN owner='' THEN ? ELSE owner END"
                           " WHERE pkey=?", (now, key_id, pkey))
            if size:
                db.execute("UPDATE problems SET problem_bytes=? WHERE pkey=? AND problem_bytes=0",
                           (size, pkey))
            db.execute("INSERT INTO requests(rid, pkey, key_id, created) VALUES(?,?,?,?)",
                       (rid, pkey, key_id, now))
            return db.execute("SELECT state FROM problems WHERE pkey=?", (pkey,)).fetchone()[0]
        return self._tx(go)

    def request(self, rid, key_id):
        return self._row(self._db.execute(
            f"SELECT {self._COLS} FROM requests r JOIN problems p ON p.pkey=r.pkey"
            " WHERE r.rid=? AND r.key_id=?", (rid, key_id)).fetchone())

    def pending_for(self, key_id):
        # A problem's requests are all its owner's (the key id is in its
        # key): counting by owner reads only the key's unfinished problems,
        # not every request it ever made.
        return self._db.execute(
            "SELECT COUNT(*) FROM problems WHERE owner=? AND state IN ('queued','running')",
            (key_id,)).fetchone()[0]

    def stored_for(self, key_id):
        return self._db.execute(
            "SELECT COALESCE(SUM(problem_bytes + result_bytes), 0) FROM problems WHERE owner=?",
            (key_id,)).fetchone()[0]

    def claim(self):
        def go(db):
            row = db.execute(
                f"SELECT {self._COLS} FROM problems p WHERE p.state='queued'"
                " ORDER BY (SELECT COUNT(*) FROM problems q"
                "           WHERE q.owner=p.owner AND q.state='running'), p.created"
                " LIMIT 1").fetchone()
            if row is not None:
                db.execute("UPDATE problems SET state='running' WHERE pkey=?", (row[0],))
            return row
        row = self._tx(go)
        return None if row is None else dataclasses.replace(self._row(row), state=RUNNING)

    def finish(self, pkey, now, size=0):
        self._db.execute("UPDATE problems SET state='done', error=NULL, used=?, result_bytes=?"
                         " WHERE pkey=?", (now, size, pkey))

    def fail(self, pkey, error, now):
        self._db.execute(
            "UPDATE problems SET state='failed', error=?, used=? WHERE pkey=? AND state!='done'",
            (error, now, pkey))

    def requeue(self, pkey, died):
        self._db.execute("UPDATE problems SET state='queued', deaths=deaths+? WHERE pkey=?",
                         (1 if died else 0, pkey))
        row = self._db.execute("SELECT deaths FROM problems WHERE pkey=?", (pkey,)).fetchone()
        return row[0] if row else 0

    def recover(self):
        self._db.execute("UPDATE problems SET state='queued' WHERE state='running'")
        return [r[0] for r in self._db.execute(
            "SELECT pkey FROM problems WHERE state IN ('queued','done')")]

    def expire(self, cutoff):
        def go(db):
            keys = [r[0] for r in db.execute(
                "SELECT pkey FROM problems WHERE state IN ('done','failed') AND used<?",
                (cutoff,))]
            db.executemany("DELETE FROM requests WHERE pkey=?", [(k,) for k in keys])
            db.executemany("DELETE FROM problems WHERE pkey=?", [(k,) for k in keys])
            return keys
        return self._tx(go)

    def counts(self, states=(QUEUED, RUNNING, DONE, FAILED)):
        out = dict.fromkeys(states, 0)
        marks = ",".join("?" * len(states))
        for state, n in self._db.execute(
                f"SELECT state, COUNT(*) FROM problems WHERE state IN ({marks}) GROUP BY state",
                tuple(states)):
            out[state] = n
        return out

    def close(self):
        self._db.close()


@dataclasses.dataclass
class StagedProblem:
    """A bitset problem as read from its body: its values' count, sum and
    digest (protocol.values_digest), and its stored form, in memory (data)
    or, read away from the loop, in a temporary file of the blob store's
    staging folder (path)."""
    count: int
    total: int
    digest: str
    size: int  # of the stored form
    data: bytes | None = None
    path: str | None = None

    def __len__(self):
        return self.count


def stage_values(values, folder=None):
    """The StagedProblem of values (a list of ints in 0 .. 2**64 - 1, sorted
    here in place); with folder, its stored form goes to a file there."""
    count, total = len(values), sum(values)
    values.sort()
    words = array.array("Q", values)
    del values[:]  # the list takes as much memory again as the words
    digest = protocol.words_digest(words)
    data = pack_values(words)
    if folder is None:
        return StagedProblem(count, total, digest, len(data), data=data)
    return StagedProblem(count, total, digest, len(data), path=write_temp(folder, (data,))[0])


def pack_values(words):
    """The stored form of sorted values (an array of 64-bit words): their
    zlib stream, or their JSON array where that is shorter. A JSON array is
    never longer than the body that brought the values, so neither is
    what is stored: a body of many small values becomes a few bytes, not 8
    bytes a value."""
    packed = zlib.compress(words, 1)
    if len(packed) <= 2 * len(words) + 1:  # shorter than any body of as many values
        return packed
    text = json.dumps(words.tolist(), separators=(",", ":")).encode()
    return min(packed, text, key=len)


def read_values(data):
    """The values of a stored problem: a buffer of 64-bit words, or a list."""
    try:
        if data[:1] == b"[":
            return json.loads(data)
        if data[:1] == b"x":  # a zlib stream
            return memoryview(zlib.decompress(data)).cast("Q")
    except (ValueError, zlib.error):
        pass  # raw words, as problems were stored before
    return memoryview(data).cast("Q")


class BlobStore(abc.ABC):
    """Problem values and result streams, by problem key."""

    @abc.abstractmethod
    def put_problem(self, pkey, problem): ...

    @abc.abstractmethod
    def discard(self, problem):
        """Drops the file of a StagedProblem that no job took."""

    @abc.abstractmethod
    def problem_path(self, pkey) -> str: ...

    @abc.abstractmethod
    def result_path(self, pkey) -> str: ...

    @abc.abstractmethod
    def has_problem(self, pkey) -> bool: ...

    @abc.abstractmethod
    def has_result(self, pkey) -> bool: ...

    @abc.abstractmethod
    def remove(self, pkey): ...

    @abc.abstractmethod
    def keys(self) -> set[str]:
        """Every name under which something is stored."""


class FileBlobStore(BlobStore):
    def __init__(self, root):
        self._problems = os.path.join(root, "problems")
        self._results = os.path.join(root, "results")
        private_dir(self._problems)
        private_dir(self._results)
        # Where a body parsed away from the loop leaves its problem: the
        # folder it is renamed into, on the same file system.
        self.staging = self._problems

    @staticmethod
    def _name(pkey):
        # Keys come from job records, which another machine may have
        # written: only a key of the one expected form names a file here.
        if not is_problem_key(pkey):
            raise ValueError("not a problem key")
        return pkey

    def problem_path(self, pkey):
        return os.path.join(self._problems, self._name(pkey))

    def result_path(self, pkey):
        return os.path.join(self._results, self._name(pkey))

    def put_problem(self, pkey, problem):
        """problem: a StagedProblem, the bytes of a problem already encoded
        (a subset problem), or a bitset problem's values."""
        path = self.problem_path(pkey)
        staged = problem if isinstance(problem, StagedProblem) else None
        if os.path.exists(path):
            self.discard(staged)
        elif staged is not None and staged.path is not None:
            os.replace(staged.path, path)
        elif staged is not None:
            write_atomic(path, staged.data)
        else:
            write_atomic(path, problem if isinstance(problem, bytes)
                         else stage_values(list(problem)).data)

    def discard(self, problem):
        if isinstance(problem, StagedProblem) and problem.path is not None:
            try:
                os.unlink(problem.path)
            except FileNotFoundError:
                pass  # taken by put_problem()

    def has_problem(self, pkey):
        return os.path.exists(self.problem_path(pkey))

    def has_result(self, pkey):
        return os.path.exists(self.result_path(pkey))

    def keys(self):
        return set(os.listdir(self._problems)) | set(os.listdir(self._results))

    def remove(self, name):
        """Removes what is stored under a problem key, or a leftover
        temporary file of keys()."""
        if not (is_problem_key(name) or (name.startswith(".tmp-") and "/" not in name)):
            return
        for folder in (self._problems, self._results):
            try:
                os.unlink(os.path.join(folder, name))
            except FileNotFoundError:
                pass


def write_atomic(path, data, mode=FILE_MODE):
    """Writes data whole or not at all: readers see the old file or the new."""
    write_atomic_pieces(path, (data,), mode)


def write_atomic_pieces(path, pieces, mode=FILE_MODE):
    """As write_atomic, from an iterable of byte strings; returns the size."""
    tmp, size = write_temp(os.path.dirname(path) or ".", pieces, mode)
    try:
        os.replace(tmp, path)
    except BaseException:
        unlink_quietly(tmp)
        raise
    return size


def write_temp(folder, pieces, mode=FILE_MODE):
    """A new temporary file of folder (a leftover of keys() when its writer
    dies) holding the byte strings of pieces: (its path, its size)."""
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    size = 0
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            for piece in pieces:
                f.write(piece)
                size += len(piece)
    except BaseException:
        unlink_quietly(tmp)
        raise
    return tmp, size


def unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass
