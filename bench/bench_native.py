#!/usr/bin/env python3
"""Local solver against a strong native DP and the floor, in one process.

    python3 bench/bench_native.py [--rounds 9] [--cases a,b] [--one-thread]

Builds bench/native_peer.cpp with the system compiler (c++ -O3
-march=native) and loads it with ctypes. For every case, three ways over
the same values, held in one array of 64-bit words:

  pemux   pemux.complete_subset_sum_bytes(values), PEMU_KILLSWITCH=1;
  native  a word-bitset DP: values divided by their gcd, equal values
          merged by binary splitting, each item bounded by the running
          prefix sum, 64-bit shift-or (AVX-512 where the CPU has it);
  floor   the values read once and the result's words written once into
          fresh memory (huge pages advised, as pemux does).

Blocks of 128 KiB and more come fresh from the system for all three
(malloc's mmap threshold is fixed), as in a first call.
Every result is freed outside the timings. Rounds are interleaved (the
order of the ways rotates) and times are medians over the rounds; a call
of under 3 ms runs in a burst of calls, the round's time the burst's
median. Before the rounds, every case checks that pemux and the native DP
give the same bytes. --one-thread adds pemux
with PEMU_THREADS=1 in the same rounds.

A second table sets pemux.subsets_with_sum (its first 1,000 subsets, or
its answer that there are none) against the native DP's layers walked
back from the total, with pemux.subset_with_sum beside them.
"""
import argparse
import array
import ctypes
import os
import random
import statistics
import subprocess
import sys
import time

M_MMAP_THRESHOLD = -3
HERE = os.path.dirname(os.path.abspath(__file__))


def rng_values(seed, count, lo, hi, scale=1):
    rng = random.Random(seed)
    return [scale * rng.randint(lo, hi) for _ in range(count)]


def zeros_and_duplicates(seed, count):
    rng = random.Random(seed)
    kinds = [rng.randint(1_000, 3_600) for _ in range(20)]
    return [0 if rng.random() < 0.9 else rng.choice(kinds) for _ in range(count)]


def powers_and_small(seed, top_power, small):
    rng = random.Random(seed)
    return [1 << k for k in range(top_power + 1)] + [rng.randint(1, 100) for _ in range(small)]


# name: (family, values); sizes from about 1e6 bits up.
CASES = {
    "factor-5e8": ("common factor", lambda: rng_values(1, 1_000, 1, 1_000, 997)),
    "factor-1e6": ("common factor", lambda: rng_values(2, 200, 1, 100, 101)),
    "few-huge-3e6": ("few huge", lambda: rng_values(3, 4, 600_000, 800_000)),
    "few-huge-1e8": ("few huge", lambda: rng_values(4, 4, 20_000_000, 30_000_000)),
    "two-2e9": ("two huge", lambda: rng_values(5, 2, 2**30 - 2**20, 2**30)),
    "band-3e8": ("narrow band", lambda: rng_values(6, 300, 1_000_000, 1_001_000)),
    "band-1e6": ("narrow band", lambda: rng_values(7, 30, 33_000, 33_100)),
    "small-5e7": ("uniform small", lambda: rng_values(8, 100_000, 1, 1_000)),
    "dups-2e8": ("zeros and duplicates", lambda: zeros_and_duplicates(9, 1_000_000)),
    "uniform-1e6": ("uniform", lambda: rng_values(10, 1_000, 1, 2_000)),
    "uniform-1e8": ("uniform", lambda: rng_values(11, 1_000, 1, 200_000)),
    "sparse-1e6": ("sparse", lambda: rng_values(12, 3, 200_000, 450_000)),
    "sparse-1e8": ("sparse", lambda: rng_values(13, 20, 1, 10_000_000)),
    "powers-1e6": ("powers of two + small", lambda: powers_and_small(14, 19, 100)),
    "powers-1e8": ("powers of two + small", lambda: powers_and_small(15, 26, 100)),
    "dense-1e6": ("dense random", lambda: rng_values(16, 50, 1, 40_000)),
    "dense-1e8": ("dense random", lambda: rng_values(17, 2_000, 1, 100_000)),
}


def halves(seed, count, lo, hi, even=False, odd_total=False):
    rng = random.Random(seed)
    values = [rng.randint(lo, hi) * (2 if even else 1) for _ in range(count)]
    total = sum(v for v in values if rng.random() < 0.5)
    return values, total | 1 if odd_total else total


# name: (values, total); the first SUBSETS subsets, or "none".
SUBSET_CASES = {
    "200 in 1..5,000": lambda: halves(21, 200, 1, 5_000),
    "30 in 1..100,000": lambda: halves(22, 30, 1, 100_000),
    "none: 200 even, odd total": lambda: halves(23, 200, 1, 5_000, even=True, odd_total=True),
}
SUBSETS = 1_000


def build_peer():
    src = os.path.join(HERE, "native_peer.cpp")
    out_dir = os.path.join(HERE, "..", "build", "bench")
    os.makedirs(out_dir, exist_ok=True)
    lib = os.path.join(out_dir, "native_peer.so")
    if not os.path.exists(lib) or os.path.getmtime(lib) < os.path.getmtime(src):
        cxx = os.environ.get("CXX", "c++")
        subprocess.run([cxx, "-O3", "-march=native", "-std=c++20", "-shared", "-fPIC",
                        "-o", lib, src], check=True)
    peer = ctypes.CDLL(lib)
    p64 = ctypes.POINTER(ctypes.c_uint64)
    peer.peer_solve.restype = p64
    peer.peer_solve.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    peer.floor_write.restype = p64
    peer.floor_write.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
    peer.peer_free.argtypes = [p64]
    peer.peer_subsets.restype = ctypes.c_long
    peer.peer_subsets.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64,
                                  ctypes.c_size_t]
    return peer


def fmt(s):
    if s < 1e-3:
        return f"{s * 1e6:.0f} µs"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--one-thread", action="store_true")
    ap.add_argument("--subsets-only", action="store_true")
    args = ap.parse_args()
    os.environ["PEMU_KILLSWITCH"] = "1"
    # A fixed threshold: every large block then comes fresh from the system,
    # as it would for a first call, instead of from blocks freed earlier.
    ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 128 * 1024)
    import pemux

    peer = build_peer()
    if args.subsets_only:
        subsets_table(pemux, peer, args.rounds)
        return
    threads_env = os.environ.get("PEMU_THREADS")
    names = args.cases.split(",")
    data = {}
    for name in names:
        values = array.array("Q", CASES[name][1]())
        data[name] = (values, sum(values) // 64 + 1, values.buffer_info()[0])

    def run_pemux(name, one=False):
        values = data[name][0]
        if one:
            os.environ["PEMU_THREADS"] = "1"
        t0 = time.perf_counter()
        res = pemux.complete_subset_sum_bytes(values)
        dt = time.perf_counter() - t0
        if one:
            if threads_env is None:
                del os.environ["PEMU_THREADS"]
            else:
                os.environ["PEMU_THREADS"] = threads_env
        return dt, res

    def run_native(name, fn):
        values, words, addr = data[name]
        t0 = time.perf_counter()
        p = fn(addr, len(values)) if fn is peer.peer_solve else fn(addr, len(values), words)
        dt = time.perf_counter() - t0
        if not p:
            raise SystemExit(f"{name}: out of memory")
        return dt, p

    def run_way(name, way):
        if way.startswith("pemux"):
            dt, res = run_pemux(name, way == "pemux-1")
            del res
        else:
            dt, p = run_native(name, peer.peer_solve if way == "native" else peer.floor_write)
            peer.peer_free(p)
        return dt

    ways = ["pemux", "native", "floor"] + (["pemux-1"] if args.one_thread else [])
    times = {(n, w): [] for n in names for w in ways}
    calls = {}
    for name in names:
        _, res = run_pemux(name)
        _, p = run_native(name, peer.peer_solve)
        same = ctypes.string_at(p, len(res)) == res
        peer.peer_free(p)
        if not same:
            raise SystemExit(f"{name}: pemux and the native DP differ")
        # Short calls go in bursts of a few milliseconds, each way's
        # round time the median of its burst.
        calls[name] = max(1, min(200, int(3e-3 / max(run_way(name, "pemux"), 1e-6))))
    for r in range(args.rounds):
        for name in names:
            order = ways[r % len(ways):] + ways[:r % len(ways)]
            for way in order:
                burst = [run_way(name, way) for _ in range(calls[name])]
                times[(name, way)].append(statistics.median(burst))
        print(f"round {r + 1}/{args.rounds}", file=sys.stderr, flush=True)

    print(f"load average {os.getloadavg()[0]:.1f}, "
          f"{len(os.sched_getaffinity(0))} usable cores, "
          f"PEMU_THREADS={threads_env or '(unset)'}")
    head = "| case | family | bits | pemux | native | floor | native/pemux | pemux/floor |"
    rule = "|---|---|---|---|---|---|---|---|"
    if args.one_thread:
        head += " pemux 1 thread | 2 threads / 1 |"
        rule += "---|---|"
    print(head)
    print(rule)
    for name in names:
        med = {w: statistics.median(times[(name, w)]) for w in ways}
        line = (f"| {name} | {CASES[name][0]} | {data[name][1] * 64:.1e} "
                f"| {fmt(med['pemux'])} | {fmt(med['native'])} | {fmt(med['floor'])} "
                f"| {med['native'] / med['pemux']:.2f} | {med['pemux'] / med['floor']:.1f} |")
        if args.one_thread:
            line += f" {fmt(med['pemux-1'])} | {med['pemux'] / med['pemux-1']:.2f} |"
        print(line)
    print(f"\nMedians of {args.rounds} interleaved rounds; pemux and the native DP "
          "gave the same bytes on every case.")
    subsets_table(pemux, peer, args.rounds)


def subsets_table(pemux, peer, rounds):
    """subsets_with_sum's first SUBSETS answers against the native layered DP
    with its walk back, and subset_with_sum's one answer beside them."""
    import itertools

    def ways(values, total):
        arr = array.array("Q", values)
        addr = arr.buffer_info()[0]
        return {
            "every": lambda: len(list(itertools.islice(
                pemux.subsets_with_sum(values, total), SUBSETS))),
            "native": lambda: peer.peer_subsets(addr, len(arr), total, SUBSETS),
            "one": lambda: pemux.subset_with_sum(values, total) is not None,
        }, arr

    print(f"\n| subsets_with_sum, first {SUBSETS:,} | pemux | native layered DP "
          "| native/pemux | subset_with_sum (one) |")
    print("|---|---|---|---|---|")
    for name, make in SUBSET_CASES.items():
        values, total = make()
        fns, _arr = ways(values, total)
        if fns["every"]() != fns["native"]():
            raise SystemExit(f"{name}: pemux and the native walk found different counts")
        times = {w: [] for w in fns}
        for r in range(rounds):
            for w in list(fns)[r % 3:] + list(fns)[:r % 3]:
                t0 = time.perf_counter()
                fns[w]()
                times[w].append(time.perf_counter() - t0)
        med = {w: statistics.median(t) for w, t in times.items()}
        print(f"| {name} | {fmt(med['every'])} | {fmt(med['native'])} "
              f"| {med['native'] / med['every']:.2f} | {fmt(med['one'])} |")


if __name__ == "__main__":
    main()
