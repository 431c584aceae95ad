#!/usr/bin/env python3
"""Round trip of one remote solve that needs several polls, against the
test stand-in on 127.0.0.1.

    python3 bench/bench_roundtrip.py [--repeats 30] [--not-ready 4] [--json out.json]

Each call submits a new small problem to a stand-in that answers "not
ready" --not-ready times before the result, so one call makes a submit and
not-ready + 1 polls. The client's pauses are cut out by the test shim
(preloaded), so the time is the transfers' own: TLS handshakes, requests,
answers. Reports the median round trip, and the connections (each one a
TLS handshake) that the stand-in's request log shows per call.
Needs pemux and the service installed, and a C compiler for the shim.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support.procs import Harness  # noqa: E402

SHIM = [ROOT / "tests/python/helpers/test_shim.c", ROOT / "tests/python/helpers/thread_hold.c"]

CLIENT = r"""
import json, sys, time, pemux
times = []
for i in range(int(sys.argv[1])):
    values = [3, 5, 7, 11 + i]
    t0 = time.perf_counter()
    words = pemux.complete_subset_sum(values)
    times.append(time.perf_counter() - t0)
    assert words and words[0] & 1, words
print(json.dumps(times))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeats", type=int, default=30)
    ap.add_argument("--not-ready", type=int, default=4)
    ap.add_argument("--json", help="also write the raw results here")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        shim = tmp / "libshim.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-pthread", "-o", str(shim),
                        *map(str, SHIM), "-ldl"], check=True)
        log = tmp / "requests.jsonl"
        h = Harness(tmp, "stand-in", [sys.executable, str(ROOT / "tests/service/pemu_service.py"),
                                      "--port", "0", "--cert-dir", str(tmp / "certs"),
                                      "--log", str(log), "--api-key", "bench-key"]).start()
        try:
            url = f"{h.info['base_url']}/b/notready-{args.not_ready}"
            env = dict(os.environ, PEMU_BASE_URL=url,
                       PEMU_CA_BUNDLE=h.info["ca"], PEMU_API_KEY="bench-key", PEMU_QUIET="1",
                       LD_PRELOAD=str(shim), PEMU_SHIM_SLEEP_LOG=str(tmp / "pauses"))
            env.pop("PEMU_KILLSWITCH", None)
            out = subprocess.run([sys.executable, "-c", CLIENT, str(args.repeats)], env=env,
                                 check=True, capture_output=True, text=True).stdout
        finally:
            h.stop()
        times = json.loads(out.strip().splitlines()[-1])
        entries = [json.loads(line) for line in log.read_text().splitlines() if line]
        https = [e for e in entries if e["listener"] == "https"]
        connections = len({e["peer"] for e in https})
    result = {
        "calls": args.repeats,
        "polls_per_call": args.not_ready + 1,
        "median_ms": round(statistics.median(times) * 1000, 2),
        "requests_per_call": len(https) / args.repeats,
        "handshakes_per_call": connections / args.repeats,
    }
    print(f"{args.repeats} calls, 1 submit + {args.not_ready + 1} polls each: "
          f"median round trip {result['median_ms']} ms, "
          f"{result['requests_per_call']:.2f} requests and "
          f"{result['handshakes_per_call']:.2f} TLS handshakes per call")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(dict(result, times=times), indent=1))


if __name__ == "__main__":
    main()
