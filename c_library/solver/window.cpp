/* A window of the result bitset: the sums below a bound. */
#include "solver/window.h"

#include <string.h>

#include <algorithm>

#include "solver/bitset.h"
#include "solver/driver.h"
#include "solver/prepare.h"
#include "solver/sum_list.h"
#include "solver/threads.h"
#include "solver/watch.h"

namespace pemu::solver {

namespace {

/* The sums up to cap of the items (ascending, each at most cap) into words
 * [0, cap / 64] of buf; bits above cap in the last word may be set too,
 * each a true sum. A sorted list while sparse, then a bitset whose bits
 * [run, cap] are all set (run = cap + 1 when bit cap is clear): an item
 * changes only the bits below run, and an item of run or more none. There
 * is no mirror: the window need not hold half of the total. */
bool window_items(const uint64_t *items, size_t n, uint64_t cap, uint64_t *buf,
                  int threads, solve_watch &watch)
{
    const size_t words = size_t(cap >> 6) + 1;
    uint64_t reach = 0; /* highest sum so far; min(reach, cap - x) + x can't wrap */
    size_t k = 0;
    sum_list list;
    if (sum_list_allowed.load(std::memory_order_relaxed) && list.reserve(64)) {
        list.sums[0] = 0;
        list.count = 1;
        for (; k < n; k++) {
            if (watch.stop_before(k))
                return false;
            const uint64_t x = items[k], next = std::min(reach, cap - x) + x;
            const size_t m = size_t(
                std::upper_bound(list.sums, list.sums + list.count, cap - x) - list.sums);
            if (list.count + m > list_limit(next) || !list.reserve(list.count + m))
                break;
            list.add(x, m);
            watch.did(solve_watch::LIST_SUM * double(list.count));
            reach = next;
        }
    }
    /* Cleared in pieces when watched: fresh pages fault in slowly. */
    for (size_t w = 0, piece = watch.final_chunk(); w < words; w += piece) {
        if (watch.stop_in_sweep())
            return false;
        memset(buf + w, 0, std::min(piece, words - w) * 8);
        watch.did(solve_watch::FRESH_WORD * double(std::min(piece, words - w)));
    }
    buf[0] = 1;
    for (size_t i = 0; i < list.count; i++)
        buf[list.sums[i] >> 6] |= uint64_t(1) << (list.sums[i] & 63);
    if (k == n)
        return true;

    malloc_ptr<uint8_t> block_table = new_block_table(cap);
    bitset bits{buf, block_table.get(), &fmss::current_kernels(), threads,
                writing_threads(threads)};
    if (watch.watched()) {
        bits.watch = &watch;
        watch.count_shifts(&bits.worked);
    }
    uint64_t run = bits.ones_run_start(cap);
    while (k < n && items[k] < run) {
        if (bits.stopped.load(std::memory_order_relaxed) || watch.stop_before(k))
            return false;
        const size_t below = size_t(std::lower_bound(items + k, items + n, run) - items);
        const size_t m = sweep_length(items + k, below - k);
        uint64_t ends[MAX_SWEEP];
        for (size_t i = 0; i < m; i++) {
            reach = std::min(reach, cap - items[k + i]) + items[k + i];
            ends[i] = std::min(reach, run - 1);
        }
        bits.sweep(items + k, ends, m);
        k += m;
        run = run > 0 ? bits.ones_run_start(run - 1) : 0;
    }
    return !bits.stopped.load(std::memory_order_relaxed);
}

} // namespace

pemu_status_t solve_below(const uint64_t *values, size_t count, uint64_t stop,
                          uint64_t *result, char *err_buf, const pemu_watch_t *watch)
{
    const size_t words = window_words(stop);
    if (words == 0) {
        tell_done(watch);
        return 0;
    }
    malloc_ptr<uint64_t> kept(static_cast<uint64_t *>(malloc(std::max<size_t>(count, 1) * 8)));
    if (!kept)
        return pemu::fail("[Local failure] out of memory for the items", err_buf);
    size_t n = 0;
    uint64_t total = 0;
    bool wide = false;
    for (size_t i = 0; i < count; i++)
        if (values[i] != 0 && values[i] < stop) {
            kept[n++] = values[i];
            wide |= __builtin_add_overflow(total, values[i], &total);
        }
    if (!wide && total < stop) {
        /* The whole result fits the window: the full engine, with its mirror. */
        size_t got = words;
        if (solve(kept.get(), n, total, result, &got, err_buf, watch) != 0)
            return -1;
        memset(result + got, 0, (words - got) * 8);
        return 0;
    }

    prepared_items prepared;
    if (const char *failure = prepare_items(kept.get(), n, n, &prepared))
        return pemu::fail(failure, err_buf);
    kept.reset();
    const uint64_t g = prepared.g, cap = (stop - 1) / g;
    const uint64_t *items = prepared.items.get();
    /* Folding repeats may make items beyond the window. */
    const size_t m = size_t(std::upper_bound(items, items + prepared.n, cap) - items);
    pemu::advise_huge_pages(result, words * 8);
    solve_watch progress(watch, items, m, cap, words, size_t(cap >> 6) + 1);
    if (!window_items(items, m, cap, result, solve_threads(words), progress))
        return pemu::fail("[Local failure] cancelled", err_buf);
    result[cap >> 6] &= fmss::low_mask(unsigned(cap & 63) + 1);
    progress.items_done(g > 1 ? solve_watch::SPREAD_WORD * double(words) : 0);
    if (!spread_watched(result, cap, g, words, 0, progress))
        return pemu::fail("[Local failure] cancelled", err_buf);
    tell_done(watch);
    return 0;
}

} // namespace pemu::solver
