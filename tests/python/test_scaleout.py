"""pemux-service across processes as across machines: a real redis-server,
two front ends and two workers, each its own process over one shared data
directory; the real client, workers killed, a front end stopped, the broker
restarted."""

import concurrent.futures
import gzip
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pemux = pytest.importorskip("pemux")
pytest.importorskip("pemux_service")
pytest.importorskip("dramatiq")
redis = pytest.importorskip("redis")

from pemux_service import protocol  # noqa: E402
from pemux_service.distributed import redact  # noqa: E402
from pemux_service.redis_store import WorkerRoll  # noqa: E402
from support.oracle import local, problem  # noqa: E402
from support.procs import established, need_redis, signal_all, solver_pids  # noqa: E402
from support.service import HEARTBEAT_S, QUEUE_CAP, SMALL_TOTAL, WAIT_S, WORKER_MAX_TOTAL, Cluster  # noqa: E402
from support.waiting import wait_until  # noqa: E402


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A cluster shared by the tests that only submit and poll: none of
    them stops, kills or restarts a member, or leaves work queued."""
    need_redis()
    c = Cluster(tmp_path_factory.mktemp("scaleout"))
    yield c
    c.close()


@pytest.fixture
def own_cluster(tmp_path):
    """A cluster of the test's own, for a test that stops, kills or
    restarts its members."""
    need_redis()
    c = Cluster(tmp_path)
    yield c
    c.close()


@pytest.fixture
def frozen(own_cluster):
    """Stops both workers (SIGSTOP) so that submitted work waits; resumes
    them however the test ends."""
    pids = [w.pid for w in own_cluster.workers]
    signal_all(pids, signal.SIGSTOP)
    yield pids
    signal_all([w.pid for w in own_cluster.workers], signal.SIGCONT)


def heartbeats_since(cluster, t):
    """How many members of the broker have sent a command (and with it a
    heartbeat, and for a worker a look for lost workers) since time t."""
    return cluster.r.zcount("dramatiq:__heartbeats__", int(t * 1000), "+inf")


def held_solve(cluster, worker, warm, n):
    """A solve of n values running on worker with its solver stopped
    (SIGSTOP): its values, id and the stopped solvers. warm, a small problem
    of the test's own, starts the solver where the worker has none yet."""
    if not solver_pids(worker.pid):
        cluster.result(cluster.fronts[1], cluster.submit(cluster.fronts[1], warm))
    solvers = solver_pids(worker.pid)
    signal_all(solvers, signal.SIGSTOP)
    values = problem(n, 25, 1 << 20)
    rid = cluster.submit(cluster.fronts[1], values)
    wait_until(lambda: cluster.state(rid) == "running", "the solve to start")
    return values, rid, solvers


# -- many clients --------------------------------------------------------------

CLIENT = textwrap.dedent("""
    import json, os, random, sys, threading
    import pemux
    first, count, inflight = map(int, sys.argv[1:4])
    def problem(i):
        rng = random.Random(i % 150)  # some problems come twice
        values = [rng.randint(0, 10 ** (2 + i % 5)) for _ in range(5 + i % 40)]
        rng.shuffle(values)
        return values
    problems = [problem(i) for i in range(first, first + count)]
    got = [None] * count
    slots = threading.Semaphore(inflight)
    done = threading.Semaphore(0)
    def callback(i):
        def cb(words):
            got[i] = words
            slots.release()
            done.release()
        return cb
    for i, values in enumerate(problems):
        slots.acquire()
        pemux.complete_subset_sum_async(values, callback(i))
    for _ in problems:
        done.acquire()
    os.environ["PEMU_KILLSWITCH"] = "1"
    wrong = [i for i, values in enumerate(problems)
             if got[i] is None or got[i] != pemux.complete_subset_sum(values)]
    print(json.dumps({"count": count, "wrong": wrong}))
""")


def test_200_requests_over_both_front_ends_all_correct(cluster, tmp_path):
    before = [cluster.solved_by(w) for w in cluster.workers]
    clients = []
    for n, front in enumerate(cluster.fronts):
        env = dict(os.environ, **cluster.env(front))
        env.pop("PEMU_KILLSWITCH", None)
        log = open(tmp_path / f"client{n}.log", "wb")
        clients.append((subprocess.Popen(
            [sys.executable, "-c", CLIENT, str(n * 100), "100", "16"], env=env,
            stdout=subprocess.PIPE, stderr=log), log))
    reports = []
    for proc, log in clients:
        out, _ = proc.communicate(timeout=120)
        log.close()
        assert proc.returncode == 0, (tmp_path / "client0.log").read_text()[-2000:]
        reports.append(json.loads(out.decode().strip().splitlines()[-1]))
    assert reports == [{"count": 100, "wrong": []}] * 2
    # Each front end took half, and both workers solved some of it.
    for front in cluster.fronts:
        accepted = [json.loads(l) for l in front.err.read_text().splitlines()
                    if l.startswith("{") and '"outcome":"accepted"' in l]
        assert len(accepted) >= 100
    after = [cluster.solved_by(w) for w in cluster.workers]
    assert all(a > b for a, b in zip(after, before, strict=True)), (before, after)


def test_subset_problems_are_solved_by_the_workers(cluster, monkeypatch):
    before = sum(cluster.solved_by(w) for w in cluster.workers)
    front, other = cluster.fronts
    assert cluster.subset(front, [3, -5, 7], 2) == (200, {"indices": [1, 2]})
    assert cluster.subset(other, [2, 4], 3) == (200, {"found": False})
    # Through the module's default path, a problem past the inline bound.
    values = problem(31, 60, 1 << 16)
    total = sum(values[1::3]) - 1
    monkeypatch.delenv("PEMU_KILLSWITCH", raising=False)
    for k, v in cluster.env(other).items():
        monkeypatch.setenv(k, v)
    got = pemux.subset_with_sum(values, total)
    assert sum(values[i] for i in got) == total
    assert sum(cluster.solved_by(w) for w in cluster.workers) == before + 3


# -- failures ------------------------------------------------------------------


def test_worker_killed_mid_solve_is_solved_by_the_other(own_cluster, monkeypatch):
    c = own_cluster
    w1, w2 = c.workers
    signal_all([w2.pid], signal.SIGSTOP)
    try:
        if not solver_pids(w1.pid):  # its solver starts with its first job
            c.result(c.fronts[0], c.submit(c.fronts[0], [7, 7, 9]))
        signal_all(solver_pids(w1.pid), signal.SIGSTOP)
        values = problem(1000, 30, 1 << 20)
        for k, v in c.env(c.fronts[0]).items():
            monkeypatch.setenv(k, v)
        monkeypatch.delenv("PEMU_KILLSWITCH", raising=False)
        got = {}
        client = threading.Thread(
            target=lambda: got.setdefault("r", pemux.complete_subset_sum_bytes(values)))
        client.start()
        key = f"pemux:p:{c.pkey(values)}"
        wait_until(lambda: c.r.hget(key, "state") == b"running", "the solve to start")
        w1.stop(signal.SIGKILL)
    finally:
        signal_all([w2.pid], signal.SIGCONT)
    client.join(WAIT_S)
    assert not client.is_alive(), "the client never got its result"
    assert got["r"] == local(values)
    # Delivered twice: once to the lost worker, once to the survivor.
    assert c.starts(values) == 2
    assert w1.proc.returncode == -signal.SIGKILL


def test_a_long_solve_is_not_taken_for_a_lost_worker(own_cluster):
    """The worker heartbeats while its solver works: a solve longer than
    the heartbeat timeout is not handed to the idle other worker."""
    c = own_cluster
    w1, w2 = c.workers
    signal_all([w2.pid], signal.SIGSTOP)
    try:
        values, rid, solvers = held_solve(c, w1, [5, 9, 9], 1700)
        started = time.time()
    finally:
        signal_all([w2.pid], signal.SIGCONT)
    # The solve "runs" until both workers have looked for lost workers
    # later than a heartbeat timeout after it began.
    wait_until(lambda: heartbeats_since(c, started + 1.5 * HEARTBEAT_S) >= 2,
               "both workers to judge after a heartbeat timeout")
    signal_all(solvers, signal.SIGCONT)
    assert c.result(c.fronts[0], rid) == local(values)
    assert c.starts(values) == 1


def test_worker_stopped_mid_solve_hands_it_back(own_cluster):
    """SIGTERM: the solve has --drain (1 s) to finish, then goes back to the
    queue at once, with no wait for a heartbeat to time out."""
    c = own_cluster
    w1, w2 = c.workers
    signal_all([w2.pid], signal.SIGSTOP)
    try:
        values, rid, _ = held_solve(c, w1, [5, 7, 7], 1500)
        w1.stop(signal.SIGTERM)
    finally:
        signal_all([w2.pid], signal.SIGCONT)
    assert w1.proc.returncode == 0, w1.err.read_text()[-2000:]
    assert c.result(c.fronts[0], rid) == local(values)
    assert c.starts(values) == 2
    # A solver stopped on purpose is no death of the job.
    assert int(c.r.hget(f"pemux:p:{c.pkey(values)}", "deaths")) == 0


def test_result_not_yet_visible_is_not_ready(cluster):
    """A result recorded as done whose file this machine cannot see yet
    (a shared file system catching up) is "not ready", not an error."""
    values = problem(2500, 5, 1000)
    pkey = cluster.pkey(values)
    cluster.jobs.accept("f" * 32, pkey, cluster.kid, sum(values), len(values), "done", time.time())
    status, body = cluster.poll(cluster.fronts[0], "f" * 32)
    assert body == b'{"message":"Result not ready"}'
    path = cluster.data / "results" / pkey
    path.write_bytes(protocol.pack_result(local(values)))
    assert cluster.result(cluster.fronts[0], "f" * 32) == local(values)


def test_front_end_stopped_mid_poll_the_other_answers(own_cluster, frozen):
    c = own_cluster
    a, b = c.fronts
    values = problem(2000, 20, 1 << 16)
    rid = c.submit(a, values)
    held = {}

    def poll_a():
        try:
            held["answer"] = c.poll(a, rid)
        except (OSError, http.client.HTTPException) as e:
            held["answer"] = e

    poller = threading.Thread(target=poll_a)
    poller.start()
    # The poll is held by A (nothing can be ready): A ends it on SIGTERM.
    wait_until(lambda: established(a.info["port"]), "the poll to reach A")
    a.stop(signal.SIGTERM)
    poller.join(WAIT_S)
    answer = held["answer"]
    if isinstance(answer, tuple):
        assert answer[1] == b'{"message":"Result not ready"}', answer
    signal_all(frozen, signal.SIGCONT)
    assert c.result(b, rid) == local(values)


def test_redis_restarted_nothing_accepted_is_lost(own_cluster, frozen):
    c = own_cluster
    problems = [problem(3000 + i, 15, 1 << 14) for i in range(10)]
    rids = [(c.fronts[i % 2], c.submit(c.fronts[i % 2], p))
            for i, p in enumerate(problems)]
    assert {c.state(r) for _, r in rids} == {"queued"}
    c.redis.stop(signal.SIGKILL)
    # Polls while the broker is away are "not ready", never an error.
    assert c.poll(c.fronts[0], rids[0][1], timeout=15)[1].startswith(
        protocol.NOT_READY_PREFIX)
    c.redis.start()
    signal_all(frozen, signal.SIGCONT)
    assert [c.result(f, r) for f, r in rids] == [local(p) for p in problems]


# -- refusals ------------------------------------------------------------------


@pytest.mark.parametrize("values,answer", [
    ([WORKER_MAX_TOTAL, 1], re.escape(
        b'{"message":"Problem too large for every running worker: the values sum to %d and '
        b'the largest worker takes at most %d"}' % (WORKER_MAX_TOTAL + 1, WORKER_MAX_TOTAL))),
    ([1 << 62, 1 << 62], rb'\{"message":"Problem too large for every running worker[^",}]*"\}'),
], ids=["just-over", "far-over"])
def test_problem_larger_than_every_worker_is_refused(cluster, values, answer):
    problems = sorted(os.listdir(cluster.data / "problems"))
    status, body = cluster.request(cluster.fronts[1], "POST", protocol.SUBMIT_PATH,
                                   json.dumps(values))
    assert status == 422
    assert re.fullmatch(answer, body), body
    assert sorted(os.listdir(cluster.data / "problems")) == problems


def test_a_front_ends_gauges_are_read_when_scraped(own_cluster, frozen):
    c = own_cluster
    front = c.fronts[0]
    for i in range(3):
        c.submit(front, [SMALL_TOTAL + 7 + i])
    status, body = c.request(front, "GET", "/metrics", key=c.operator)
    gauge = re.search(rb"^pemux_queue_depth (\S+)$", body, re.M)
    assert status == 200 and float(gauge.group(1)) == 3.0, body[:2000]
    assert "metrics: job store" not in front.err.read_text()


def test_too_many_queued_jobs_for_one_key(own_cluster, frozen):
    c = own_cluster
    made = subprocess.run([sys.executable, "-m", "pemux_service", "key", "new", "--data",
                           str(c.data)], capture_output=True, text=True, check=True)
    key = re.search(r"PEMU_API_KEY=(\S+)", made.stdout).group(1)

    def submit(front, values):
        conn = http.client.HTTPSConnection("127.0.0.1", front.info["port"],
                                           context=c.ctx, timeout=WAIT_S)
        try:
            conn.request("POST", protocol.SUBMIT_PATH, json.dumps(values),
                         headers={"x-api-key": key})
            return conn.getresponse().read()
        finally:
            conn.close()

    # Spread over both front ends: the count is the c's, not one's.
    answers = [submit(c.fronts[i % 2], [SMALL_TOTAL + 1 + i]) for i in range(QUEUE_CAP)]
    assert all(a.startswith(b'{"requestId"') for a in answers)
    assert re.fullmatch(rb'\{"message":"Too many queued jobs for this key \(at most 40\)'
                        rb'[^",}]*"\}', submit(c.fronts[1], [SMALL_TOTAL * 3]))
    # Small problems count as well; other keys are not held up.
    assert submit(c.fronts[0], [SMALL_TOTAL]).startswith(b'{"message":"Too many')
    assert c.submit(c.fronts[1], [SMALL_TOTAL * 3]).isalnum()


def test_the_largest_live_worker_decides(cluster):
    """A worker that advertises more than it can hold is taken at its word;
    the solver's own memory limit still ends the solve cleanly."""
    roll = WorkerRoll(cluster.r)
    roll.advertise("test-big", {"max_total": 1 << 41}, ttl_s=30)
    try:
        rid = cluster.submit(cluster.fronts[0], [1 << 40])
    finally:
        roll.withdraw("test-big")
    status, body = cluster.request(cluster.fronts[0], "POST", protocol.SUBMIT_PATH,
                                   json.dumps([(1 << 40) + 1]))
    assert re.fullmatch(rb'\{"message":"Problem too large for every running worker.*', body)

    def final():
        body = cluster.poll(cluster.fronts[1], rid)[1]
        return None if body.startswith(protocol.NOT_READY_PREFIX) else body
    assert wait_until(final, "the solve to fail") == b'{"error":"Out of memory while solving"}'


def test_health_lists_live_workers_and_no_log_shows_a_key(cluster):
    def health():
        # A front end reads the ads every 0.25 s: one withdrawn just now
        # (another test's) may still show for that long.
        status, body = cluster.request(cluster.fronts[1], "GET", "/healthz", key=cluster.operator)
        h = json.loads(body)
        return (status, h) if all("pid" in w for w in h["workers"]) else None
    status, h = wait_until(health, "only the real workers' ads")
    assert status == 200 and h["status"] == "ok"
    assert sorted(w["pid"] for w in h["workers"]) == sorted(w.pid for w in cluster.workers)
    assert {w["max_total"] for w in h["workers"]} == {WORKER_MAX_TOTAL}
    for p in cluster.fronts + cluster.workers:
        found = cluster.key in p.out.read_text() + p.err.read_text()
        assert not found, f"the key appears in the output of {p.name}"


@pytest.mark.parametrize("url,shown", [
    ("redis://:s3cret@broker:6379/0", "redis://broker:6379/0"),
    ("redis://user:s3cret@10.0.0.5:6380/2", "redis://10.0.0.5:6380/2"),
    ("redis://127.0.0.1:6379/0?password=s3cret", "redis://127.0.0.1:6379/0"),
    ("rediss://broker/1", "rediss://broker/1"),
])
def test_broker_url_is_printed_without_its_password(url, shown):
    assert redact(url) == shown


def test_broker_killed_mid_flood_every_accepted_job_is_solved(tmp_path, monkeypatch):
    """Redis killed (-9) for longer than a worker's store retries while
    submits pour in over both front ends: every accepted job is answered
    correctly within 30 s of the broker's return."""
    need_redis()
    monkeypatch.setenv("PEMU_KILLSWITCH", "1")  # local() from many threads at once
    c = Cluster(tmp_path, front_args=FLOOD_FRONT_ARGS)
    try:
        accepted, restarted = _flood_through_an_outage(c, count=240, threads=6, outage_s=5.0)
        assert len(accepted) > 60, len(accepted)

        def wrong(item):
            front, rid, values = item
            while time.monotonic() < restarted + 30.0:
                status, body = c.poll(front, rid, timeout=10)
                if not body.startswith(protocol.NOT_READY_PREFIX):
                    right = status == 200 and gzip.decompress(body) == local(values)
                    return None if right else (status, body[:200])
            return c.state(rid)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = dict(zip((rid for _, rid, _ in accepted), pool.map(wrong, accepted),
                               strict=True))
        bad = {rid: a for rid, a in answers.items() if a is not None}
        assert not bad, f"{len(bad)} of {len(accepted)} jobs not answered right in time: {bad}"
    finally:
        c.close()


FLOOD_FRONT_ARGS = ("--max-queued-per-key", "100000", "--resend-after", "2s")


def _flood_through_an_outage(c, count, threads, outage_s):
    """Submits count distinct problems from threads, killing the broker
    once a quarter are accepted and starting it outage_s later. Returns the
    accepted (front, rid, values) and when the broker was back."""
    accepted, lock = [], threading.Lock()
    todo = iter(range(count))
    stop_at = time.monotonic() + 120.0

    def submit():
        for i in todo:
            if time.monotonic() > stop_at:
                return
            values = problem(50_000 + i, 12, 1 << 16)
            front = c.fronts[i % 2]
            try:
                status, body = c.request(front, "POST", protocol.SUBMIT_PATH,
                                         json.dumps(values), timeout=30)
            except (OSError, http.client.HTTPException):
                continue
            if status == 200:
                with lock:
                    accepted.append((front, json.loads(body)["requestId"], values))
    workers = [threading.Thread(target=submit) for _ in range(threads)]
    for t in workers:
        t.start()
    wait_until(lambda: len(accepted) >= count // 4, "a quarter of the flood accepted")
    c.redis.stop(signal.SIGKILL)
    time.sleep(outage_s)
    c.redis.start()
    restarted = time.monotonic()
    for t in workers:
        t.join()
    return accepted, restarted
