"""Ctrl-C mid-call in every form, local and remote: KeyboardInterrupt, the solve stopped."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from support.waiting import wait_until

CHILD = textwrap.dedent("""
    import random, sys, threading, time
    import pemux
    form, local = sys.argv[1], sys.argv[2] == "local"
    r = random.Random(3)
    # Seconds of local work (1.5 GB of result) even on a fast idle machine,
    # so the signal lands mid-solve; remotely the wait is the point.
    values = [r.randrange(1, 10**8) for _ in range(60)] * 4 if local else [3, 5]
    subset = [r.randint(1, 10**7) for _ in range(1500)] if local else [3, 5]
    done = threading.Event()  # never set: the wait for a callback
    call = {"list": lambda: pemux.complete_subset_sum(values),
            "bytes": lambda: pemux.complete_subset_sum_bytes(values),
            "subset": lambda: pemux.subset_with_sum(subset, sum(subset) // 3),
            "async": lambda: (pemux.complete_subset_sum_async(values, print), done.wait())}[form]
    print("calling", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")
LOCAL = "Failed with error: [Local failure] cancelled"
REMOTE = "Failed with error: [Local failure] request cancelled"


@pytest.mark.parametrize("form, where, stopped", [
    ("list", "local", LOCAL), ("list", "notready-1000", REMOTE),  # a pause
    ("list", "stall-submit-60", REMOTE),  # inside a transfer
    ("bytes", "local", LOCAL), ("bytes", "notready-1000", REMOTE),
    ("subset", "local", LOCAL), ("subset", "notready-1000", REMOTE),
    ("async", "notready-1000", None),
])
def test_ctrl_c_ends_the_call(service, form, where, stopped):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PEMU_")}
    env.update({"PEMU_KILLSWITCH": "1"} if where == "local" else service.env(where))
    mark = service.log_mark()
    child = subprocess.Popen([sys.executable, "-c", CHILD, form, where], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        while child.stdout.readline() not in ("calling\n", ""):
            pass
        time.sleep(0.3)  # a local solve under way; a remote one past its submit
        if where.startswith("notready"):
            wait_until(lambda: len(service.entries_since(mark)) >= 2, "a poll")
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    ends = [line.split() for line in out.splitlines() if line.startswith("interrupted")]
    # Generous: bench/bench_interrupt.py holds the latency targets.
    assert ends and 0 < float(ends[0][1]) - sent < 5, out
    assert stopped is None or stopped in out.splitlines(), out
