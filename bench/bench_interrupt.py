#!/usr/bin/env python3
"""How soon Ctrl-C ends a local solve, and how far apart the bytes form's
progress calls come.

    python3 bench/bench_interrupt.py [--trials 5] [--after 0.1] [--form list]

Each trial runs, in a fresh subprocess with PEMU_KILLSWITCH=1, a long
solve (a sparse set of large items; with the bytes form, a progress
callable), sends itself SIGINT --after seconds in, and reports the time
from the signal to KeyboardInterrupt (the target: 0.2 s) and the longest
gap between two progress calls before it. The list form keeps the
interpreter lock, so its signal comes from the parent process.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

CHILD = r"""
import json, os, random, signal, sys, threading, time
import pemux
values = [random.Random(1).randrange(1, 10**8) for _ in range(60)] * 4
calls, sent = [], []
def progress(f):
    calls.append(time.monotonic())
def interrupt():
    time.sleep(float(sys.argv[1]))
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
if sys.argv[2] == "bytes":
    threading.Thread(target=interrupt, daemon=True).start()
else:
    print("calling", flush=True)
try:
    if sys.argv[2] == "bytes":
        pemux.complete_subset_sum_bytes(values, progress=progress)
    else:
        pemux.complete_subset_sum(values)
    print(json.dumps({"finished": True}))
except KeyboardInterrupt:
    ended = time.monotonic()
    gaps = [b - a for a, b in zip(calls, calls[1:])]
    print(json.dumps({"ended": ended, "latency": ended - sent[0] if sent else None,
                      "gap": max(gaps, default=0.0)}))
"""


def trial(env, after, form):
    """The child's report, and when the parent sent the signal (or None)."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(after), form], env=env,
                             stdout=subprocess.PIPE, text=True)
    sent = None
    if form == "list":
        assert child.stdout.readline() == "calling\n"
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
    out = child.communicate()[0]
    r = json.loads(out.strip().splitlines()[-1])
    if sent is not None and "ended" in r:
        r["latency"] = r["ended"] - sent
    return r


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--after", type=float, default=0.1)
    parser.add_argument("--form", choices=["bytes", "list"], default="bytes")
    args = parser.parse_args()
    env = dict(os.environ, PEMU_KILLSWITCH="1")
    latencies, gaps = [], []
    for _ in range(args.trials):
        r = trial(env, args.after, args.form)
        if r.get("finished"):
            print("the solve finished before the signal; lower --after")
            return 1
        latencies.append(r["latency"])
        gaps.append(r["gap"])
    print(f"Ctrl-C to KeyboardInterrupt: median {statistics.median(latencies) * 1e3:.0f} ms, "
          f"max {max(latencies) * 1e3:.0f} ms")
    if args.form == "bytes":
        print(f"longest gap between progress calls: max {max(gaps) * 1e3:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
