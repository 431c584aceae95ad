/* The narrow band: each value is c*b + d (b the smallest value), and the
 * offsets d of all of them sum to less than b. A subset taking values of
 * counts c summing to k then sums to k*b plus its offsets, so the sums are
 * clusters k*b + S_k that never meet, and S_k, the offsets' sums of the
 * subsets of count k, is solved alone: shifts over each cluster's few
 * words instead of passes over the whole, mostly empty, set. */
#include "solver/band.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "solver/fmss_kernels.h"

namespace pemu::solver {

namespace {

/* Values from this many on: fewer are cheap enough as they are. */
constexpr size_t BAND_MIN_ITEMS = 16;
/* Shorter ranges cost more as a kernel call than word by word. */
constexpr size_t KERNEL_MIN_WORDS = 16;
/* Bits between clusters from which the word after a cluster still lies
 * below the next cluster's first word: what a shift reads then never is
 * what the same pass already wrote. */
constexpr uint64_t MIN_GAP_BITS = 128;

/* buf[w] |= word w of buf shifted up by 64*ws + bs bits, for w in [a, b),
 * every source word below a. Long ranges go through the word kernel: the
 * values of a band join each count's cluster, many small shifts that
 * scalar words made a quarter of the solve. */
void or_range(uint64_t *buf, size_t a, size_t b, size_t ws, unsigned bs,
              const fmss::kernel_family &kernels)
{
    /* Word ws has no word below its source. */
    if (a == ws && a < b) {
        buf[a] |= buf[0] << bs;
        a++;
    }
    if (b - std::min(a, b) >= KERNEL_MIN_WORDS) {
        kernels.shift_or(buf, a, b - 1, ws, bs);
        return;
    }
    for (size_t w = b; w-- > a;)
        buf[w] |= (buf[w - ws] << bs) | ((buf[w - ws - 1] >> 1) >> (63 - bs));
}

/* Bits [lo, hi] of buf set. */
void set_ones(uint64_t *buf, uint64_t lo, uint64_t hi)
{
    const size_t a = size_t(lo >> 6), e = size_t(hi >> 6);
    const uint64_t low = ~uint64_t(0) << (lo & 63), high = ~uint64_t(0) >> (63 - (hi & 63));
    if (a == e) {
        buf[a] |= low & high;
        return;
    }
    buf[a] |= low;
    for (size_t w = a + 1; w < e; w++)
        buf[w] = ~uint64_t(0);
    buf[e] |= high;
}

/* One count's cluster, in place in the result: the words it may take,
 * [first, end), the range holding set bits, and a run of words known to be
 * all ones (sets only grow, so it only grows), which a value joining the
 * cluster skips. Once the cluster is one run of ones, [lo, hi] in bits (as
 * the middle counts soon are), a value joining it from another such run
 * that meets it only widens the run: no shift. */
struct cluster {
    size_t first, end;
    size_t set_lo = 1, set_hi = 0;   /* [set_lo, set_hi], empty while lo > hi */
    size_t full_lo = 0, full_hi = 0; /* [full_lo, full_hi) */
    bool run = false;
    uint64_t lo = 0, hi = 0; /* the run, while `run` */

    void take(uint64_t *buf, const cluster &from, uint64_t x,
              const fmss::kernel_family &kernels)
    {
        if (from.set_lo > from.set_hi)
            return;
        if (run && from.run && from.lo + x <= hi + 1 && from.hi + x + 1 >= lo) {
            const uint64_t new_lo = std::min(lo, from.lo + x);
            const uint64_t new_hi = std::min(std::max(hi, from.hi + x), uint64_t(end) * 64 - 1);
            if (new_lo < lo)
                set_ones(buf, new_lo, lo - 1);
            if (new_hi > hi)
                set_ones(buf, hi + 1, new_hi);
            lo = new_lo;
            hi = new_hi;
            set_lo = size_t(lo >> 6);
            set_hi = size_t(hi >> 6);
            full_lo = size_t((lo + 63) >> 6);
            full_hi = std::max(full_lo, size_t((hi + 1) >> 6));
            return;
        }
        const size_t ws = size_t(x >> 6);
        const unsigned bs = unsigned(x & 63);
        const size_t a = std::max(first, from.set_lo + ws);
        const size_t b = std::min(end, from.set_hi + ws + 2);
        if (a >= b)
            return;
        /* Every source word lies in clusters below this one: the order of
         * the two parts does not matter. */
        or_range(buf, a, std::min(b, std::max(a, full_lo)), ws, bs, kernels);
        or_range(buf, std::max(a, full_hi), b, ws, bs, kernels);
        const bool was_empty = set_lo > set_hi;
        set_lo = was_empty ? a : std::min(set_lo, a);
        set_hi = was_empty ? b - 1 : std::max(set_hi, b - 1);
        if (full_lo == full_hi) {
            const size_t mid = set_lo + (set_hi - set_lo) / 2;
            if (buf[mid] == ~uint64_t(0)) {
                full_lo = mid;
                full_hi = mid + 1;
            }
        }
        if (full_lo != full_hi) {
            while (full_lo > first && buf[full_lo - 1] == ~uint64_t(0))
                full_lo--;
            while (full_hi < end && buf[full_hi] == ~uint64_t(0))
                full_hi++;
        }
        find_run(buf);
    }

    /* Whether the set bits are one run: its ends, and the words between
     * them all ones (the full run, which spans them when they are). The
     * set range shrinks to the words with bits: a shift writes a word past
     * its source's, which would otherwise add up over the values. */
    void find_run(const uint64_t *buf)
    {
        run = false;
        size_t wl = set_lo, wh = set_hi;
        while (wl <= wh && buf[wl] == 0)
            wl++;
        while (wh > wl && buf[wh] == 0)
            wh--;
        if (wl > wh)
            return;
        set_lo = wl;
        set_hi = wh;
        const unsigned l = unsigned(__builtin_ctzll(buf[wl]));
        const unsigned h = 63 - unsigned(__builtin_clzll(buf[wh]));
        if (wl == wh) {
            const uint64_t v = buf[wl] >> l;
            run = (v & (v + 1)) == 0;
        } else {
            const bool inside = wh == wl + 1 || (full_lo <= wl + 1 && full_hi >= wh);
            run = inside && (buf[wl] >> l) == (~uint64_t(0) >> l) &&
                  (buf[wh] & (buf[wh] + 1)) == 0;
        }
        lo = uint64_t(wl) * 64 + l;
        hi = uint64_t(wh) * 64 + h;
    }
};

/* Bits t in [from, to] of buf become bit total - t, which lies at most at
 * half the total: the words the mirror kernel cannot take. */
void mirror_bits(uint64_t *buf, uint64_t from, uint64_t to, uint64_t total)
{
    for (uint64_t t = from; t <= to; t++) {
        const uint64_t s = total - t;
        buf[t >> 6] |= ((buf[s >> 6] >> (s & 63)) & 1) << (t & 63);
    }
}

band_outcome band_tables(const uint64_t *items, size_t n, uint64_t total, uint64_t *buf,
                         const fmss::kernel_family &kernels, solve_watch &watch)
{
    if (n < BAND_MIN_ITEMS)
        return band_outcome::not_band;
    const uint64_t b = items[0], half = total / 2;
    /* A word a count at least: many counts (small values) never pay. */
    if (half / b >= (total >> 8) + 64)
        return band_outcome::not_band;
    uint64_t dsum = 0, dmax = 0;
    for (size_t i = 0; i < n; i++) {
        const uint64_t d = items[i] % b;
        dsum += d;
        dmax = std::max(dmax, d);
        if (dsum >= b)
            return band_outcome::not_band;
    }
    if (b - dsum < MIN_GAP_BITS)
        return band_outcome::not_band;
    /* Cluster k holds S_k over k*b + [0, min(dsum, k*dmax)]; the clusters up
     * to half the total are those of k <= half / b. */
    const size_t top = size_t(half / b);
    std::vector<cluster> clusters;
    clusters.reserve(top + 1);
    size_t cluster_words = 0;
    for (size_t k = 0; k <= top; k++) {
        const uint64_t at = uint64_t(k) * b;
        clusters.push_back(cluster{size_t(at >> 6),
                                   size_t((at + std::min(dsum, uint64_t(k) * dmax)) >> 6) + 1});
        cluster_words += clusters[k].end - clusters[k].first;
    }
    /* Clusters up to a quarter of the result, else the passes cost less. */
    if (cluster_words > (total >> 8) + 64)
        return band_outcome::not_band;
    /* Written once; the clusters then grow in place. */
    memset(buf, 0, size_t((total >> 6) + 1) * 8);
    buf[0] = 1;
    clusters[0].set_lo = clusters[0].set_hi = 0;
    clusters[0].run = true; /* bit 0 */
    size_t reached = 0;     /* highest count taken so far */
    for (size_t i = 0; i < n; i++) {
        const size_t c = size_t(items[i] / b);
        const size_t last = std::min(top, reached + c);
        /* Downwards, so that a cluster is read before this value joins it. */
        double work = 0;
        for (size_t k = last; k >= c && k >= 1; k--) {
            clusters[k].take(buf, clusters[k - c], items[i], kernels);
            work += double(clusters[k].end - clusters[k].first);
        }
        watch.did(work);
        reached = last;
        if (watch.stop_in_sweep())
            return band_outcome::stopped;
    }
    /* Every sum above half the total is the mirror total - s of one below:
     * only the words of the clusters' mirrors, not the gaps between them,
     * whose zeros are written. The word holding half + 1 and the last, part
     * of the total's, take their bits one by one. */
    const uint64_t mid = (half + 64) >> 6, stop = (total + 1) >> 6;
    for (size_t k = top + 1; k-- > 0;) {
        if (watch.stop_in_sweep())
            return band_outcome::stopped;
        const uint64_t hi = total - uint64_t(k) * b;
        const uint64_t lo = hi - std::min(dsum, uint64_t(k) * dmax);
        const uint64_t a = std::max(mid, lo >> 6), e = std::min(stop, (hi >> 6) + 1);
        if (a < e)
            kernels.mirror(buf, size_t(a), size_t(e), total);
    }
    if (((half + 1) & 63) != 0)
        mirror_bits(buf, half + 1, std::min(total, ((half + 1) | 63)), total);
    if (stop * 64 <= total)
        mirror_bits(buf, std::max(stop * 64, half + 1), total, total);
    return band_outcome::solved;
}

} // namespace

band_outcome solve_band(const uint64_t *items, size_t n, uint64_t total, uint64_t *buf,
                        const fmss::kernel_family &kernels, solve_watch &watch)
{
    /* Bookkeeping that cannot be had (before buf is written) leaves the
     * solve to the passes. */
    try {
        return band_tables(items, n, total, buf, kernels, watch);
    } catch (const std::bad_alloc &) {
        return band_outcome::not_band;
    }
}

} // namespace pemu::solver
