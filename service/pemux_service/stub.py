"""The service without solver processes or a job store's file, for tests
in one process (as a stub broker is): StubDispatcher solves in threads of
this process with the module's local solver (PEMU_KILLSWITCH=1), and can
hold every solve until the test lets it go; memory_store() keeps the jobs
in an SQLite database in memory, under the same rules as on disk."""

import itertools
import os
import threading

from . import protocol
from .engine import PoolDispatcher
from .store import SqliteJobStore
from .workers import answer, solve


def memory_store():
    return SqliteJobStore(":memory:")


class ThreadWorker:
    """A solver as workers.Worker is one, in a thread of this process: it
    cannot die, it waits at gate before each solve, and it notes the
    problem file of each solve it starts in solved."""

    _pids = itertools.count(1)

    def __init__(self, gate, gzip, solved):
        import pemux

        self._pemux = pemux
        self._gate = gate
        self._gzip = gzip
        self._solved = solved
        self.pid = -next(self._pids)  # no process's

    def stuck(self):
        return False

    def run(self, problem_path, result_path, timeout=None, kind=protocol.BITSET):
        self._gate.wait()
        self._solved.append(os.path.basename(problem_path))
        return answer(solve(self._pemux, kind, problem_path, result_path, self._gzip, 1))

    def stop(self, kill=False):
        return None


class StubDispatcher(PoolDispatcher):
    """The local dispatcher's rules (inline solves, the shared queue, its
    fairness, settling) over ThreadWorkers. hold() keeps every solve from
    starting, release() lets them all go; solved names the problem files
    in the order their solves started."""

    def __init__(self, workers=1):
        super().__init__(workers, None, lambda total, count: None)
        self._gate = threading.Event()
        self._gate.set()
        self.solved = []

    def hold(self):
        self._gate.clear()

    def release(self):
        self._gate.set()

    def _new_worker(self):
        return ThreadWorker(self._gate, self.gzip, self.solved)

    async def stop(self, drain_s):
        self.release()  # a held solve would hold the stop too
        await super().stop(drain_s)
