#!/usr/bin/env python3
"""How soon Ctrl-C ends a local solve, and how far apart the bytes form's
progress calls come; with --bomb, what a gzip bomb for an answer costs
a remote call.

    python3 bench/bench_interrupt.py [--trials 5] [--after 0.1] [--form list]
    python3 bench/bench_interrupt.py --bomb [--trials 5]

Each trial runs, in a fresh subprocess with PEMU_KILLSWITCH=1, a long
solve (a sparse set of large items; with the bytes form, a progress
callable), sends itself SIGINT --after seconds in, and reports the time
from the signal to KeyboardInterrupt (the target: 0.2 s) and the longest
gap between two progress calls before it. The list form keeps the
interpreter lock, so its signal comes from the parent process.

--bomb runs the test stand-in (tests/service/pemu_service.py) on 127.0.0.1
and solves a problem whose result is 16 MiB through it, with the plain
answer and with the zerobomb answer (the result, then about 16 GiB of zero
bytes in one gzip stream of 16 MiB); it reports the module's decoding of
that body alone, each call's time, and how soon
Ctrl-C ends a bomb call when sent at points spread over it (target: the
bomb call under 3 s, Ctrl-C within 0.2 s).
"""
import argparse
import ctypes
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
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


# A 16 MiB result: sums of three values up to 2**27 + 4.
BOMB_VALUES = [1 << 26, (1 << 26) + 1, 3]
REMOTE_CHILD = r"""
import json, os, signal, sys, threading, time
import pemux
after = float(sys.argv[1])
sent = []
def interrupt():
    time.sleep(after)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
if after > 0:
    threading.Thread(target=interrupt, daemon=True).start()
start = time.monotonic()
try:
    try:
        words = pemux.complete_subset_sum_bytes(json.loads(sys.argv[2]))
        out = {"call": time.monotonic() - start, "words": len(words)}
    except ConnectionError as e:
        out = {"call": time.monotonic() - start, "error": str(e)}
    for _ in range(3):  # a signal that came in the call is raised here
        time.sleep(0)
except KeyboardInterrupt:
    out = {"latency": time.monotonic() - sent[0]}
print(json.dumps(out))
"""


def remote_call(info, behaviour, after=0.0):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PEMU_")}
    env.update(PEMU_BASE_URL=info["base_url"] + (f"/b/{behaviour}" if behaviour else ""),
               PEMU_CA_BUNDLE=info["ca"], PEMU_API_KEY=info["api_key"])
    out = subprocess.run([sys.executable, "-c", REMOTE_CHILD, str(after),
                          json.dumps(BOMB_VALUES)], env=env, capture_output=True,
                         text=True, check=True, timeout=300).stdout
    return json.loads(out.strip().splitlines()[-1])


class BodyBuffer(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_char_p), ("length", ctypes.c_size_t)]


class UnzipOutput(ctypes.Structure):
    _fields_ = [("words", ctypes.POINTER(ctypes.c_uint64)),
                ("word_count", ctypes.POINTER(ctypes.c_size_t)),
                ("done", ctypes.c_int32), ("overrun", ctypes.c_int32),
                ("words_written", ctypes.c_size_t)]


def decode_alone(script, trials):
    """Seconds the module's decoder takes over the bomb body, in-process."""
    import pemux
    sys.path[:0] = [str(script.parents[1]), str(script.parent)]
    from pemu_service import zero_bomb
    words = sum(BOMB_VALUES) // 64 + 1
    sums, bits = {0}, bytearray(words * 8)
    for v in BOMB_VALUES:
        sums |= {s + v for s in sums}
    for s in sums:
        bits[s // 8] |= 1 << (s % 8)
    body = zero_bomb(bytes(bits))
    unzip = ctypes.CDLL(pemux.__file__)._unzip_data
    out_words = (ctypes.c_uint64 * words)()
    count = ctypes.c_size_t(words)
    times = []
    for _ in range(trials):
        buf = BodyBuffer(body, len(body))
        out = UnzipOutput(out_words, ctypes.pointer(count), 0, 0, 0)
        start = time.monotonic()
        rc = unzip(ctypes.byref(buf), ctypes.byref(out))
        times.append(time.monotonic() - start)
    return len(body), rc, statistics.median(times)


def bomb(trials):
    script = pathlib.Path(__file__).resolve().parents[1] / "tests/service/pemu_service.py"
    size, rc, seconds = decode_alone(script, trials)
    print(f"zerobomb body ({size / 2**20:.1f} MiB on the wire, about 16 GiB of zeros) decoded "
          f"in-process: median {seconds * 1e3:.0f} ms, zlib status {rc}")
    with tempfile.TemporaryDirectory() as work:
        ready = pathlib.Path(work) / "ready"
        service = subprocess.Popen(
            [sys.executable, str(script), "--port", "0", "--cert-dir", work,
             "--ready-file", str(ready)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not ready.exists():
                if service.poll() is not None or time.monotonic() > deadline:
                    print("the stand-in did not start")
                    return 1
                time.sleep(0.1)
            info = json.loads(ready.read_text())
            calls = {}
            for behaviour in (None, "zerobomb"):
                runs = [remote_call(info, behaviour) for _ in range(trials)]
                failed = [r for r in runs if "words" not in r]
                if failed:
                    print(f"{behaviour or 'plain'} answer: {failed[0]}")
                    return 1
                calls[behaviour] = [r["call"] for r in runs]
                print(f"{behaviour or 'plain'} answer, 16 MiB result: call median "
                      f"{statistics.median(calls[behaviour]):.2f} s, "
                      f"max {max(calls[behaviour]):.2f} s")
            # Points over the first 90 % of the call: a signal after its end
            # measures nothing.
            span = 0.9 * min(calls["zerobomb"])
            runs = [remote_call(info, "zerobomb", span * (i + 0.5) / trials)
                    for i in range(trials)]
            latencies = [r["latency"] for r in runs if "latency" in r]
            if not latencies:
                print("every bomb call ended before its signal")
                return 1
            print(f"Ctrl-C during a bomb call (sent at {len(latencies)} of {trials} points "
                  f"over {span:.2f} s): median {statistics.median(latencies) * 1e3:.0f} ms, "
                  f"max {max(latencies) * 1e3:.0f} ms")
        finally:
            service.terminate()
            service.wait()
    return 0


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
    parser.add_argument("--bomb", action="store_true",
                        help="the remote gzip bomb's cost instead of the local solve")
    parser.add_argument("--form", choices=["bytes", "list"], default="bytes")
    args = parser.parse_args()
    if args.bomb:
        return bomb(args.trials)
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
