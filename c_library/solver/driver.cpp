/* The local solver's driver: how the items go through the set, a sorted
 * list while it is sparse, then a bitset of which only the lower half is
 * computed. */
#include "solver/driver.h"

#include <algorithm>

#include "solver/band.h"
#include "solver/bitset.h"
#include "solver/prepare.h"
#include "solver/sum_list.h"
#include "solver/threads.h"
#include "solver/watch.h"

namespace pemu::solver {

namespace {

/* The work of writing the words that hold bits [from, to]: fresh pages. */
double fresh_work(uint64_t from, uint64_t to)
{
    return to < from ? 0
                     : solve_watch::FRESH_WORD * double((to >> 6) - (from >> 6) + 1);
}

/* Solves the items (ascending, compressed by g, total `total`) into buf,
 * which holds (g*total)/64 + 1 words. Only sums up to half the total are
 * computed; the rest is their mirror. As a bitset, the state is: stored
 * bits below exact_end exact, and [run_start, top - run_start] all set,
 * with run_start <= exact_end. */
bool solve_items(const uint64_t *items, size_t n, uint64_t total, uint64_t g,
                 uint64_t *buf, size_t words, int threads, solve_watch &watch)
{
    const uint64_t half = total / 2;
    uint64_t top = 0; /* total of the items so far */
    uint64_t run_start = 0, exact_end = 0;
    malloc_ptr<uint8_t> block_table;
    bitset bits{buf, NULL, &fmss::current_kernels(), threads, writing_threads(threads)};
    if (watch.watched()) {
        bits.watch = &watch;
        watch.count_shifts(&bits.worked);
    }
    sum_list list;
    bool as_list = sum_list_allowed.load(std::memory_order_relaxed) &&
                   list.reserve(64);
    /* A set below the size a thread is started for (2 MiB by default)
     * stays in the cache whole: its items go one at a time, each free to
     * skip the run of ones that those before it made, where a sweep of
     * many shifts every word for each (1e6 dense bits: 15 → 10 us). */
    const bool one_by_one = (half >> 6) < parallel_min_words.load(std::memory_order_relaxed);
    const band_outcome band = solve_band(items, n, total, buf, *bits.kernels, watch);
    if (band == band_outcome::stopped)
        return false;
    const bool banded = band == band_outcome::solved;
    if (banded) {
        as_list = false; /* and every word is written */
        exact_end = total + 1;
    } else if (as_list) {
        list.sums[0] = 0;
        list.count = 1;
    } else {
        block_table = new_block_table(half);
        bits.block_state = block_table.get();
    }

    for (size_t k = banded ? n : 0; k < n; k++) {
        if (bits.stopped.load(std::memory_order_relaxed) || watch.stop_before(k))
            return false;
        const uint64_t x = items[k];
        const uint64_t reach = std::min(top + x, half); /* highest bit to write */
        if (as_list) {
            size_t m = 0;
            if (x <= half)
                m = size_t(std::upper_bound(list.sums, list.sums + list.count, half - x) -
                           list.sums);
            if (list.count + m <= list_limit(reach) && list.reserve(list.count + m)) {
                list.add(x, m);
                watch.did(solve_watch::LIST_SUM * double(list.count));
                top += x;
                continue;
            }
            /* Too dense (or no memory) for a list: from here on, bits. */
            const uint64_t e = std::min(top, half);
            /* Cleared in pieces when watched: fresh pages fault in slowly. */
            const size_t clear = size_t((e >> 6) + 1), piece = watch.final_chunk();
            for (size_t w = 0; w < clear; w += piece) {
                if (watch.stop_in_sweep())
                    return false;
                memset(buf + w, 0, std::min(piece, clear - w) * 8);
                watch.did(solve_watch::FRESH_WORD * double(std::min(piece, clear - w)));
            }
            for (size_t i = 0; i < list.count; i++)
                buf[list.sums[i] >> 6] |= uint64_t(1) << (list.sums[i] & 63);
            as_list = false;
            block_table = new_block_table(half);
            bits.block_state = block_table.get();
            exact_end = e + 1;
            run_start = bits.ones_run_start(top / 2);
        }
        if (x + 2 * run_start <= top + 1) {
            /* The middle run is at least x long, so the new set is set on
             * [run_start, top + x - run_start]; only the bits below
             * run_start can change. */
            exact_end = run_start;
            if (run_start > x) {
                bits.shift_or(x, run_start - 1, x);
                run_start = bits.ones_run_start(run_start - 1);
            }
            top += x;
            continue;
        }
        bits.materialize(exact_end, run_start, top, reach);
        watch.did(fresh_work(exact_end, reach));
        const uint64_t run_end = top - run_start; /* valid when top + 1 >= 2 run_start */
        if (top + 1 >= 2 * run_start && run_end + 1 <= reach &&
            ((run_end + 1) >> 6) > ((run_start + 63) >> 6)) {
            /* Skip the words inside the run; upper part first (descending). */
            bits.shift_or(run_end + 1, reach, x);
            if (run_start > x)
                bits.shift_or(x, run_start - 1, x);
            top += x;
            exact_end = reach + 1;
        } else {
            /* No run worth skipping: this item, and in a large set the
             * next few, sweep the whole set, together. */
            const size_t m = one_by_one ? 1 : sweep_length(items + k, n - k);
            const uint64_t before = top;
            uint64_t reaches[MAX_SWEEP];
            for (size_t i = 0; i < m; i++) {
                reaches[i] = std::min(top + items[k + i], half);
                top += items[k + i];
            }
            /* Each item finds its words exact: above the old top, empty. */
            bits.materialize(reach + 1, run_start, before, reaches[m - 1]);
            watch.did(fresh_work(reach + 1, reaches[m - 1]));
            bits.sweep(items + k, reaches, m);
            exact_end = reaches[m - 1] + 1;
            k += m - 1;
        }
        run_start = bits.ones_run_start(top / 2);
    }

    if (bits.stopped.load(std::memory_order_relaxed))
        return false;
    /* In chunks, so that a watch is asked on the way. */
    const size_t chunk = watch.final_chunk();
    if (as_list) {
        watch.items_done(solve_watch::FRESH_WORD * double(words));
        for (size_t lo = 0; lo < words; lo += chunk) {
            if (watch.stop_at(solve_watch::FRESH_WORD * double(lo)))
                return false;
            const int writers = bits.write_threads;
            split_words(lo, std::min(words, lo + chunk), writers, [&](size_t a, size_t b) {
                write_from_list(buf, a, b, list.sums, list.count, g, total * g);
            });
        }
        return true;
    }
    block_table.reset();
    bits.block_state = NULL; /* the table ends at half the total */
    const double written = fresh_work(exact_end, total);
    watch.items_done(written + (g > 1 ? solve_watch::SPREAD_WORD * double(words) : 0));
    /* A chunk ends with its last word, so the next keeps what it wrote. */
    for (uint64_t from = exact_end; from <= total;) {
        if (watch.stop_at(solve_watch::FRESH_WORD * double((from >> 6) - (exact_end >> 6))))
            return false;
        const uint64_t last = std::min<uint64_t>(total >> 6, (from >> 6) + chunk - 1);
        const uint64_t end = std::min(total, last * 64 + 63);
        bits.materialize(from, run_start, total, end);
        from = end + 1;
    }
    /* A stop inside the last piece leaves words unwritten. */
    if (bits.stopped.load(std::memory_order_relaxed))
        return false;
    return spread_watched(buf, total, g, words, written, watch);
}

} // namespace

pemu_status_t solve(const uint64_t *values, size_t count, uint64_t total,
                    uint64_t *result, size_t *result_words, char *err_buf,
                    const pemu_watch_t *watch)
{
    /* One pass for both, in four lanes: a million values take a
     * millisecond a pass when each step waits for the one before. */
    size_t nonzero = 0, lanes_nonzero[4] = {0, 0, 0, 0};
    uint64_t largest = 0, lanes_largest[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (size_t k = 0; k < 4; k++) {
            lanes_nonzero[k] += values[i + k] != 0;
            lanes_largest[k] = std::max(lanes_largest[k], values[i + k]);
        }
    for (; i < count; i++) {
        nonzero += values[i] != 0;
        largest = std::max(largest, values[i]);
    }
    for (size_t k = 0; k < 4; k++) {
        nonzero += lanes_nonzero[k];
        largest = std::max(largest, lanes_largest[k]);
    }
    const size_t needed = pemu::words_for_total(total);
    if (*result_words < needed)
        return pemu::fail("[Local failure] result buffer holds fewer words than "
                          "the total needs",
                          err_buf);
    if (nonzero == 0) {
        result[0] = 1;
        *result_words = 1;
        if (watch != NULL && watch->progress != NULL)
            watch->progress(1.0, watch->progress_user);
        return 0;
    }

    prepared_items prepared;
    const char *failure = prepare_items(values, count, nonzero, &prepared, largest);
    if (failure != NULL)
        return pemu::fail(failure, err_buf);
    const uint64_t g = prepared.g;

    /* Every needed word gets written, so huge pages cost no memory. */
    pemu::advise_huge_pages(result, needed * 8);
    solve_watch progress(watch, prepared.items.get(), prepared.n, total / g / 2,
                         needed, pemu::words_for_total(total / g));
    if (!solve_items(prepared.items.get(), prepared.n, total / g, g, result,
                     needed, solve_threads(needed), progress))
        return pemu::fail("[Local failure] cancelled", err_buf);
    *result_words = needed;
    if (watch != NULL && watch->progress != NULL)
        watch->progress(1.0, watch->progress_user);
    return 0;
}

} // namespace pemu::solver
