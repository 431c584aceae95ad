"""The service without solver processes or a job store's file, for tests
in one process (as a stub broker is): StubDispatcher solves in threads of
this process with the module's local solver (PEMU_KILLSWITCH=1), and can
hold every solve until the test lets it go; memory_store() keeps the jobs
in an SQLite database in memory, under the same rules as on disk.

Broker mode likewise: StubBrokerDispatcher and StubSolveWorker share
Dramatiq's StubBroker (stub_broker()) and a Redis server in memory
(fakeredis, a test requirement, running the store's own scripts)."""

import itertools
import os
import threading

from dramatiq.brokers.stub import StubBroker
from dramatiq.middleware import TimeLimit, default_middleware

from . import protocol
from .distributed import ACTOR, BrokerDispatcher, SolveWorker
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


class _Held:
    """hold() keeps every solve from starting, release() lets them all go;
    solved names the problem files in the order their solves started."""

    def _init_held(self):
        self._gate = threading.Event()
        self._gate.set()
        self.solved = []

    def hold(self):
        self._gate.clear()

    def release(self):
        self._gate.set()


class StubDispatcher(_Held, PoolDispatcher):
    """The local dispatcher's rules (inline solves, the shared queue, its
    fairness, settling) over ThreadWorkers. hold() keeps every solve from
    starting, release() lets them all go; solved names the problem files
    in the order their solves started."""

    def __init__(self, workers=1):
        super().__init__(workers, None, lambda total, count: None)
        self._init_held()

    def _new_worker(self):
        return ThreadWorker(self._gate, self.gzip, self.solved)

    async def stop(self, drain_s):
        self.release()  # a held solve would hold the stop too
        await super().stop(drain_s)


def stub_broker():
    """A StubBroker with the middleware of distributed.make_broker()."""
    return StubBroker(middleware=[m() for m in default_middleware if m is not TimeLimit])


class StubBrokerDispatcher(BrokerDispatcher):
    """The broker dispatcher's rules (problems held and sent by each key's
    share, resends, worker absence, a job store that stops answering) over
    broker (stub_broker()) and server, a fakeredis.FakeServer: its
    connected set False stands for a broker that is away."""

    def __init__(self, server, broker, **options):
        self._server = server
        super().__init__("redis://stub", broker=broker, **options)

    def _solve_actor(self):
        return self.broker.get_actor(ACTOR)  # the worker's, on the one broker

    def _client(self, **kw):
        import fakeredis

        return fakeredis.FakeAsyncRedis(server=self._server)


class StubSolveWorker(_Held, SolveWorker):
    """A broker worker over the same broker and server as a
    StubBrokerDispatcher, its solvers ThreadWorkers; made before the
    dispatcher, which sends through the actor it declares. hold() and
    release() as StubDispatcher's; solved names the problem files solved."""

    def __init__(self, server, broker, blobs, processes=1, heartbeat_s=1.0):
        import fakeredis

        super().__init__("redis://stub", blobs, processes, None, 1 << 40, heartbeat_s, 0.02,
                         client=fakeredis.FakeRedis(server=server), broker=broker)
        self._init_held()

    def _solver(self):
        w = getattr(self._local, "solver", None)
        if w is None:
            w = self._local.solver = ThreadWorker(self._gate, self.gzip, self.solved)
            with self._lock:
                self._solvers[threading.get_ident()] = w
        return w

    def stop(self, drain_s):
        """SolveWorker.stop(), once however often it is called."""
        self.release()  # a held solve would hold the stop too
        if not self._withdrawn.is_set():
            super().stop(drain_s)


def broker_pair(data, processes=1, options=None):
    """(StubSolveWorker, StubBrokerDispatcher) over one stub broker and one
    Redis server in memory, on the data directory data; the worker started.
    options: the dispatcher's (BrokerDispatcher's)."""
    import fakeredis

    from .store import FileBlobStore

    server, broker = fakeredis.FakeServer(), stub_broker()
    worker = StubSolveWorker(server, broker, FileBlobStore(str(data)), processes)
    worker.start()
    return worker, StubBrokerDispatcher(server, broker, **(options or {}))
