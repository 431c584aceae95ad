#!/usr/bin/env python3
"""Totals beyond a bitset: pemux against native peers, in one run.

    python3 bench/bench_sums.py [--families S24,B2000] [--repeats 5]

Sparse families: pemux.subset_sums(values) against a native sorted-merge
enumerator (the distinct sums, one value merged at a time). Window
families: pemux.complete_subset_sum_bytes(values, stop=t) against a native
word bitset truncated at t. The peers are bench/sums_peer.cpp, compiled here
with the system's C++ compiler; their time excludes reading the input, and
pemux's includes making the Python result. Medians of the repeats, in
process, PEMU_KILLSWITCH=1; each answer's count and checksum are compared.
"""
import argparse
import os
import pathlib
import random
import statistics
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
FAMILIES = {
    # name: (kind, seed, count, smallest, largest, stop or None)
    "S24": ("sparse", 24, 24, 2**40, 2**40 + 2**36, None),  # 2**24 sums
    "S22": ("sparse", 22, 22, 1, 2**50, None),
    "S20r": ("sparse", 20, 40, 2**30, 2**30 + 2**10, None),  # many sums repeat
    "B2000": ("window", 1, 2000, 1, 10**9, 2_000_000),
    "B20000": ("window", 2, 20_000, 1, 10**8, 20_000_000),
    "B1000": ("window", 3, 1000, 1, 10**6, 100_000_000),
    "B40": ("window", 6, 40, 10**7, 10**8, 10**9),  # few values: no long run of ones
}
PASS_RATIO = 2.0  # pemux's time at most this many times the peer's


def values_of(name):
    _, seed, count, lo, hi, _ = FAMILIES[name]
    rng = random.Random(seed)
    return [rng.randint(lo, hi) for _ in range(count)]


def build_peer(directory):
    exe = pathlib.Path(directory) / "sums_peer"
    subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-march=native", "-std=c++20",
                    "-o", str(exe), str(HERE / "sums_peer.cpp")], check=True)
    return exe


def run_peer(exe, mode, bound, values):
    text = f"{mode} {bound} " + " ".join(map(str, values))
    out = subprocess.run([str(exe)], input=text, capture_output=True, text=True, check=True)
    count, check, seconds = out.stdout.split()
    return int(count), int(check), float(seconds)


def run_pemux(kind, values, stop):
    import numpy

    import pemux

    t0 = time.perf_counter()
    if kind == "sparse":
        got = numpy.frombuffer(pemux.subset_sums(values), dtype=numpy.uint64)
        seconds = time.perf_counter() - t0
        return len(got), int(got.sum(dtype=numpy.uint64)), seconds
    got = pemux.complete_subset_sum_bytes(values, stop=stop)
    seconds = time.perf_counter() - t0
    words = numpy.frombuffer(got, dtype="<u8")
    count = int(numpy.unpackbits(words.view(numpy.uint8)).sum())
    return count, int(words.sum(dtype=numpy.uint64)), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--families", default=",".join(FAMILIES))
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    os.environ["PEMU_KILLSWITCH"] = "1"
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_peer(tmp)
        print(f"{'family':8} {'answer':>10} {'pemux s':>9} {'peer s':>9} {'ratio':>6}")
        for name in args.families.split(","):
            kind, *_, stop = FAMILIES[name]
            values = values_of(name)
            bound = stop if kind == "window" else sum(values)
            mode = "window" if kind == "window" else "merge"
            peer = [run_peer(exe, mode, bound, values) for _ in range(args.repeats)]
            ours = [run_pemux(kind, values, stop) for _ in range(args.repeats)]
            if {r[:2] for r in ours} != {peer[0][:2]}:
                raise SystemExit(f"{name}: answers differ: {ours[0][:2]} vs {peer[0][:2]}")
            t_ours = statistics.median(r[2] for r in ours)
            t_peer = statistics.median(r[2] for r in peer)
            ratio = t_ours / max(t_peer, 1e-9)
            failed |= kind == "sparse" and ratio > PASS_RATIO
            print(f"{name:8} {ours[0][0]:>10} {t_ours:>9.4f} {t_peer:>9.4f} {ratio:>6.2f}")
    if failed:
        raise SystemExit(f"subset_sums took more than {PASS_RATIO}x the peer's time")


if __name__ == "__main__":
    main()
