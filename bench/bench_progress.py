#!/usr/bin/env python3
"""How well the bytes form's progress fractions foretell a local solve's
time: for each kind of solve, elapsed / fraction at every progress call
made after the first tenth of the solve, as a share of the solve's true
time (the target: between 0.5 and 2).

    python3 bench/bench_progress.py [--trials 3]

The kinds differ in where the time goes: many medium values (the writing
of the result at the end), values up to 10**8 (the items' sweeps), copies
of one value (a common divisor spread out), large sparse values (a sorted
list, then the writing), and a common divisor of 3 under many values.
"""
import argparse
import os
import random
import sys
import time

import pemux


def kinds():
    r = random.Random(3)
    return {
        "1000 values near 10**6": [r.randrange(10**6, 2 * 10**6) for _ in range(1000)],
        "40 values up to 10**8": [r.randrange(1, 10**8) for _ in range(40)],
        "60 copies of one value": [random.Random(1).randrange(1, 10**8)] * 60,
        "22 values near 2.5 * 10**8": [r.randrange(10**8, 4 * 10**8) for _ in range(22)],
        "100 multiples of 3 up to 3 * 10**7": [3 * r.randrange(1, 10**7) for _ in range(100)],
    }


def ratios(values):
    """elapsed / fraction / true time at each call after the first tenth."""
    calls = []
    start = time.monotonic()
    pemux.complete_subset_sum_bytes(
        values, progress=lambda f: calls.append((time.monotonic() - start, f)))
    total = time.monotonic() - start
    return total, [t / f / total for t, f in calls if 0 < f < 1 and t > total / 10]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=3)
    args = parser.parse_args()
    os.environ["PEMU_KILLSWITCH"] = "1"
    worst = []
    for name, values in kinds().items():
        times, seen = [], []
        for _ in range(args.trials):
            total, r = ratios(values)
            times.append(total)
            seen += r
        lo, hi = (min(seen), max(seen)) if seen else (1.0, 1.0)
        worst += [lo, hi]
        print(f"{name:36s} {min(times):5.2f} s  elapsed/fraction: {lo:4.2f} ... {hi:4.2f} "
              f"of the true time ({len(seen)} calls)")
    print(f"all kinds: {min(worst):.2f} ... {max(worst):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
