"""Ctrl-C in the middle of every call form, local and remote: a child
process is sent SIGINT mid-call and must end with KeyboardInterrupt, the
solve or wait itself stopped (it says so) rather than run to its end."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import random, sys, threading, time
    import pemux
    form, local = sys.argv[1], sys.argv[2] == "local"
    r = random.Random(3)
    # Seconds of local work (400 MB of result), or a long search; remotely
    # the wait is the point.
    values = [r.randrange(1, 10**8) for _ in range(60)] if local else [3, 5]
    subset = [r.randint(1, 10**7) for _ in range(600)] if local else [3, 5]
    calls = {
        "list": lambda: pemux.complete_subset_sum(values),
        "bytes": lambda: pemux.complete_subset_sum_bytes(values),
        "subset": lambda: pemux.subset_with_sum(subset, sum(subset) // 3),
    }
    def waited_async():
        done = threading.Event()
        pemux.complete_subset_sum_async(values, lambda result: done.set())
        done.wait()
    calls["async"] = waited_async
    print("calling", flush=True)
    try:
        calls[form]()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")

LOCAL_STOP = "Failed with error: [Local failure] cancelled"
REMOTE_STOP = "Failed with error: [Local failure] request cancelled"


@pytest.mark.parametrize("form, where, stopped", [
    ("list", "local", LOCAL_STOP),
    ("list", "notready-1000", REMOTE_STOP),      # in a pause between polls
    ("list", "stall-submit-60", REMOTE_STOP),    # inside a transfer
    ("bytes", "local", LOCAL_STOP),
    ("bytes", "notready-1000", REMOTE_STOP),
    ("subset", "local", LOCAL_STOP),
    ("subset", "notready-1000", REMOTE_STOP),
    ("subset", "stall-submit-60", REMOTE_STOP),
    # The request runs on; Ctrl-C reaches the wait for its callback.
    ("async", "local", None),
    ("async", "notready-1000", None),
])
def test_ctrl_c_ends_the_call(tmp_path, service, form, where, stopped):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PEMU_")}
    if where == "local":
        env["PEMU_KILLSWITCH"] = "1"
    else:
        env.update(service.env(where))
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    mark = service.log_mark()
    child = subprocess.Popen([sys.executable, str(script), form, where], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        while child.stdout.readline() not in ("calling\n", ""):
            pass
        # Mid-call: a local solve under way; a remote one past its submit.
        deadline = time.monotonic() + 30
        time.sleep(0.3)
        while where.startswith("notready") and len(service.entries_since(mark)) < 2:
            assert time.monotonic() < deadline, "no poll reached the service"
            time.sleep(0.02)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    ends = [line.split() for line in out.splitlines() if line.startswith("interrupted")]
    assert ends, out
    # Generous: the bound is the benchmark's (bench/bench_interrupt.py).
    assert 0 < float(ends[0][1]) - sent < 5, out
    if stopped is not None:
        assert stopped in out.splitlines(), out
