"""The service without solver processes or a job store's file, for tests
in one process (as a stub broker is): StubDispatcher solves in threads of
this process with the module's local solver (PEMU_KILLSWITCH=1), and can
hold every solve until the test lets it go; memory_store() keeps the jobs
in an SQLite database in memory, under the same rules as on disk."""

import itertools
import threading

from . import protocol
from .engine import PoolDispatcher
from .store import SqliteJobStore
from .workers import answer, solve


def memory_store():
    return SqliteJobStore(":memory:")


class ThreadWorker:
    """A solver as workers.Worker is one, in a thread of this process: it
    cannot die, and it waits at gate before each solve."""

    _pids = itertools.count(1)

    def __init__(self, gate, gzip):
        import pemux

        self._pemux = pemux
        self._gate = gate
        self._gzip = gzip
        self.pid = -next(self._pids)  # no process's
        self.started = 0

    def stuck(self):
        return False

    def run(self, problem_path, result_path, timeout=None, kind=protocol.BITSET):
        self.started += 1
        self._gate.wait()
        return answer(solve(self._pemux, kind, problem_path, result_path, self._gzip, 1))

    def stop(self, kill=False):
        return None


class StubDispatcher(PoolDispatcher):
    """The local dispatcher's rules (inline solves, the shared queue, its
    fairness, settling) over ThreadWorkers. hold() keeps every solve from
    starting, release() lets them all go."""

    def __init__(self, workers=1):
        super().__init__(workers, None, lambda total, count: None)
        self._gate = threading.Event()
        self._gate.set()

    def hold(self):
        self._gate.clear()

    def release(self):
        self._gate.set()

    def _new_worker(self):
        return ThreadWorker(self._gate, self.gzip)

    async def stop(self, drain_s):
        self.release()  # a held solve would hold the stop too
        await super().stop(drain_s)
