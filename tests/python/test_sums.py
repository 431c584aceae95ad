"""Totals too large for a bitset: the window of complete_subset_sum_bytes
(stop=) against the big-int oracle, and subset_sums against brute force and
against the bitset's own sums."""

import array
import itertools
import random

import numpy
import pytest

import pemux
from bitsets import oracle


def window_oracle(values, stop):
    kept = oracle([v for v in values if v < stop]) & ((1 << stop) - 1)
    return kept.to_bytes((stop + 63) // 64 * 8, "little")


def brute_force(values, start, stop):
    sums = {sum(c) for r in range(len(values) + 1) for c in itertools.combinations(values, r)}
    return sorted(s for s in sums if start <= s < stop)


rng = random.Random(31)
BIG = [rng.randint(1, 10**9) for _ in range(2000)]


@pytest.mark.parametrize("values, stop", [
    ([], 0), ([1, 2], 0), ([], 1), ([1, 2], 3), ([1, 2], 64), ([1, 2], 65),
    ([2**62], 100), ([2**63, 2**63, 7], 2**12),  # totals past 2**64 - 1
    ([6, 10, 15, 6, 6, 6], 40), ([64 * 7] * 9 + [64 * 3], 5000),  # repeats, divisor
    (list(range(1, 200)), 4321), ([rng.randrange(1, 5000) for _ in range(300)], 200_000),
    (BIG, 2_000_000), ([3, 5, 7, 11], 10**5),  # window beyond the total
])
def test_window_holds_the_sums_below_stop(local, values, stop):
    assert pemux.complete_subset_sum_bytes(values, stop=stop) == window_oracle(values, stop)


@pytest.mark.usefixtures("refused_remote")
def test_window_is_solved_here_whatever_the_path(capfd):
    assert pemux.complete_subset_sum_bytes([3, 5], stop=9) == window_oracle([3, 5], 9)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("call", [
    lambda stop: pemux.complete_subset_sum_bytes([1, 2], stop=stop),
    lambda stop: pemux.subset_sums([1, 2], 0, stop),
    lambda start: pemux.subset_sums([1, 2], start),
])
@pytest.mark.parametrize("bound, exc", [
    (-1, ValueError), (-(2**70), ValueError), (1.5, TypeError), ("3", TypeError),
])
def test_bad_bounds_are_refused(local, call, bound, exc):
    with pytest.raises(exc):
        call(bound)


def test_window_of_2_to_the_64_bits_cannot_be_held(local):
    with pytest.raises(MemoryError):
        pemux.complete_subset_sum_bytes([1], stop=2**64)


@pytest.mark.parametrize("seed", range(12))
def test_subset_sums_match_brute_force(seed):
    r = random.Random(seed)
    values = [r.choice([r.randrange(0, 9), r.randrange(0, 2**40), 2**63 - r.randrange(9)])
              for _ in range(r.randrange(0, 11))]
    total = sum(values)
    start = r.choice([0, r.randrange(0, total + 2)])
    stop = r.choice([None, r.randrange(0, total + 2), 2**64])
    if (stop is None or stop == 2**64) and total > 2**64 - 1:
        with pytest.raises(OverflowError):
            pemux.subset_sums(values, start, stop)
        return
    got = pemux.subset_sums(values, start, stop)
    assert type(got) is array.array and got.typecode == "Q"
    assert list(got) == brute_force(values, start, total + 1 if stop is None else stop)


@pytest.mark.parametrize("values, start, stop", [
    ([rng.randrange(1, 3000) for _ in range(200)], 0, None),  # dense: the bitset
    ([rng.randrange(1, 3000) * 5 for _ in range(60)], 7000, 90_000),
    ([rng.randrange(10**6, 10**7) for _ in range(14)], 10**7, None),  # sparse: lists
])
def test_subset_sums_are_the_sums_the_bitset_marks(local, values, start, stop):
    whole = pemux.complete_subset_sum_bytes(values)
    got = pemux.subset_sums(values, start, stop)
    end = sum(values) + 1 if stop is None else stop
    assert list(got) == pemux.reachable_sums(whole, start, end)
    assert numpy.frombuffer(got, dtype=numpy.uint64).size == len(got)


def test_distinct_sums_of_huge_values():
    values = [2**40 + 3**k for k in range(20)] + [2**40 + 3**5]  # one repeat
    got = numpy.frombuffer(pemux.subset_sums(values), dtype=numpy.uint64)
    assert len(got) == 2**19 * 3 and bool((got[1:] > got[:-1]).all())
    assert int(got[-1]) == sum(values)


def test_answer_too_large_is_refused_with_its_prediction(monkeypatch):
    monkeypatch.setenv("PEMU_MAX_MEMORY", "1000000")
    with pytest.raises(MemoryError, match=f"^\\[Local failure\\] {2**20} sums predicted"):
        pemux.subset_sums([2**40 + 5**k for k in range(20)])


def test_progress_ends_at_one_and_its_exception_ends_the_call():
    seen = []
    pemux.subset_sums([2**30 + k * k for k in range(16)], progress=seen.append)
    assert seen and seen[-1] == 1.0 and all(0 <= f <= 1 for f in seen)

    def fail(fraction):
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        pemux.subset_sums([1, 2], progress=fail)
    with pytest.raises(ZeroDivisionError):
        pemux.complete_subset_sum_bytes([1, 2], stop=3, progress=fail)
