/* The distinct subset sums in a window, by the bitset or by sorted lists. */
#include "solver/sparse_sums.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "solver/bitset.h"
#include "solver/prepare.h"
#include "solver/sum_list.h"
#include "solver/watch.h"
#include "solver/window.h"

namespace pemu::solver {

namespace {

uint64_t saturated_mul(uint64_t a, uint64_t b)
{
    uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

/* At most this many distinct sums of the items (ascending) up to cap: the
 * multisets of the items; the numbers 0 ... min(cap, their total); and,
 * for each k whose k smallest items stay within cap, the k-subsets or the
 * k * (largest - smallest) + 1 numbers their sums span, whichever is fewer
 * (values in a narrow band make few sums). */
uint64_t predicted_sums(const uint64_t *items, size_t n, uint64_t cap)
{
    uint64_t multisets = 1, total = 0;
    for (size_t i = 0, j; i < n; i = j) {
        for (j = i; j < n && items[j] == items[i]; j++)
            if (__builtin_add_overflow(total, items[j], &total))
                total = UINT64_MAX;
        multisets = saturated_mul(multisets, j - i + 1);
    }
    const double width = n > 0 ? double(items[n - 1] - items[0]) : 0;
    double banded = 1, subsets = 1; /* k = 0 */
    for (uint64_t k = 1, smallest = 0; k <= n && banded < 0x1p64; k++) {
        if (__builtin_add_overflow(smallest, items[k - 1], &smallest) || smallest > cap)
            break;
        subsets = subsets * double(n - k + 1) / double(k);
        banded += std::min(subsets, double(k) * width + 1);
    }
    /* Rounded up past the doubles' error. */
    const double margin = banded * (1 + 0x1p-30) + 1;
    const uint64_t band = margin >= 0x1p64 ? UINT64_MAX : uint64_t(margin);
    const uint64_t range = std::min(cap, total);
    return std::min({multisets, band, range == UINT64_MAX ? range : range + 1});
}

/* The sums up to cap, ascending, merged one item at a time: each item's
 * shifted copy of the list merges into it from the back. NULL, or the
 * failure. */
const char *merge_items(const uint64_t *items, size_t n, uint64_t cap, sum_list &list,
                        solve_watch &watch)
{
    if (!list.reserve(1))
        return "[Local failure] out of memory for the sums";
    list.sums[0] = 0;
    list.count = 1;
    for (size_t k = 0; k < n; k++) {
        if (watch.stop_before(k))
            return "[Local failure] cancelled";
        const uint64_t x = items[k];
        const size_t m =
            size_t(std::upper_bound(list.sums, list.sums + list.count, cap - x) - list.sums);
        if (!list.reserve(list.count + m))
            return "[Local failure] out of memory for the sums";
        if (!list.add(x, m, [&] { return watch.stop_in_sweep(); }))
            return "[Local failure] cancelled";
        watch.did(solve_watch::LIST_SUM * double(list.count));
    }
    return NULL;
}

} // namespace

pemu_status_t sums_between(const uint64_t *values, size_t count, uint64_t start,
                           uint64_t last, uint64_t budget, pemu::malloc_ptr<uint64_t[]> *out,
                           size_t *n, uint64_t *predicted, bool *too_big, char *err_buf,
                           const pemu_watch_t *watch)
{
    *n = 0;
    *predicted = 0;
    *too_big = false;
    out->reset();
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        kept += values[i] != 0 && values[i] <= last;
    prepared_items prepared;
    if (kept > 0) {
        malloc_ptr<uint64_t> items(static_cast<uint64_t *>(malloc(kept * 8)));
        if (!items)
            return pemu::fail("[Local failure] out of memory for the items", err_buf);
        for (size_t i = 0, k = 0; i < count; i++)
            if (values[i] != 0 && values[i] <= last)
                items[k++] = values[i];
        if (const char *failure = prepare_items(items.get(), kept, kept, &prepared))
            return pemu::fail(failure, err_buf);
    }
    const uint64_t g = kept > 0 ? prepared.g : 1, cap = last / g;
    const uint64_t first = start / g + (start % g != 0); /* compressed */
    const uint64_t *items = prepared.items.get();
    const size_t m = size_t(std::upper_bound(items, items + prepared.n, cap) - items);
    const uint64_t p = *predicted = predicted_sums(items, m, cap);
    const uint64_t in_window = first <= cap ? std::min(p, cap - first + 1) : 0;

    /* A bitset of the window costs a bit per number, a list 8 bytes per sum
     * and as much again while it grows: bits where they take less. */
    const uint64_t bitset_bytes = (cap / 64 + 1) * 8;
    const bool dense = p >= cap / 128;
    const uint64_t listed = saturated_mul(dense ? in_window : p, dense ? 8 : 16);
    const uint64_t bytes = dense ? std::max(bitset_bytes + listed, listed) : listed;
    if (bytes > budget) {
        char msg[PEMU_ERR_BUF_SIZE];
        snprintf(msg, sizeof msg,
                 "[Local failure] %llu sums predicted, %llu bytes, over the "
                 "budget %llu (PEMU_MAX_MEMORY)",
                 (unsigned long long)p, (unsigned long long)bytes,
                 (unsigned long long)budget);
        *too_big = true;
        return pemu::fail(msg, err_buf);
    }
    if (first > cap) {
        tell_done(watch);
        return 0;
    }

    if (dense) {
        const size_t words = size_t(cap / 64 + 1);
        malloc_ptr<uint64_t> bits(static_cast<uint64_t *>(malloc(words * 8)));
        if (!bits)
            return pemu::fail("[Local failure] out of memory for the bitset", err_buf);
        /* cap + 1 wraps only for a bitset of 2**61 bytes, which no malloc gives. */
        if (solve_below(items, m, cap + 1, bits.get(), err_buf, watch) != 0)
            return -1;
        const size_t w0 = size_t(first >> 6);
        bits[w0] &= ~uint64_t(0) << (first & 63);
        size_t found = 0;
        for (size_t w = w0; w < words; w++)
            found += size_t(__builtin_popcountll(bits[w]));
        out->reset(static_cast<uint64_t *>(malloc(std::max<size_t>(found, 1) * 8)));
        if (!*out)
            return pemu::fail("[Local failure] out of memory for the sums", err_buf);
        uint64_t *to = out->get();
        for (size_t w = w0; w < words; w++)
            for (uint64_t b = bits[w]; b != 0; b &= b - 1)
                *to++ = ((uint64_t(w) << 6) + uint64_t(__builtin_ctzll(b))) * g;
        *n = found;
        return 0;
    }

    solve_watch progress(watch, items, m, cap, 0, 0);
    sum_list list;
    if (const char *failure = merge_items(items, m, cap, list, progress))
        return pemu::fail(failure, err_buf);
    const size_t from = size_t(std::lower_bound(list.sums, list.sums + list.count, first) - list.sums);
    const size_t found = list.count - from;
    for (size_t i = 0; i < found; i++)
        list.sums[i] = list.sums[from + i] * g;
    /* Handed over at its size: shrinking a block never fails for long. */
    uint64_t *shrunk = static_cast<uint64_t *>(realloc(list.sums, std::max<size_t>(found, 1) * 8));
    out->reset(shrunk != NULL ? shrunk : list.sums);
    list.sums = NULL;
    *n = found;
    tell_done(watch);
    return 0;
}

} // namespace pemu::solver
