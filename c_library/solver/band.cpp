/* The narrow band: each value is c*b + d (b the smallest value), and the
 * offsets d of all of them sum to less than b. A subset taking values of
 * counts c summing to k then sums to k*b plus its offsets, so the sums are
 * clusters k*b + S_k that never meet, and S_k, the offsets' sums of the
 * subsets of count k, is solved alone: a short table per k instead of
 * passes over the whole, mostly empty, set. */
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

/* Where two layers of one table are: the table's words and its word
 * kernels (NULL for layers of different tables). */
struct table_at {
    uint64_t *words;
    const fmss::kernel_family *kernels;
};

/* dst[w] |= word w of src (ns words, zero outside) shifted up by
 * 64*ws + bs bits, for w in [a, b). Within one table (src below dst), the
 * words with both source words go through the word kernel: the values of
 * a band join each count's layer, many small shifts that scalar words
 * made a quarter of the solve. */
void or_range(uint64_t *dst, size_t a, size_t b, const uint64_t *src, size_t ns,
              size_t ws, unsigned bs, table_at table)
{
    auto word = [&](size_t w) {                          /* src word w - ws, shifted: parts of two */
                                const size_t i = w - ws; /* w >= ws */
                                const uint64_t hi = i < ns ? src[i] << bs : 0;
                                const uint64_t lo = i >= 1 && i - 1 < ns ? (src[i - 1] >> 1) >> (63 - bs) : 0;
                                return hi | lo;
    };
    /* Both source words exist for w in [ws + 1, ws + ns): no tests. */
    const size_t in_a = std::max(a, ws + 1), in_b = std::min(b, ws + ns);
    if (in_a >= in_b) {
        for (size_t w = a; w < b; w++)
            dst[w] |= word(w);
        return;
    }
    for (size_t w = a; w < in_a; w++)
        dst[w] |= word(w);
    if (table.kernels != NULL && in_b - in_a >= KERNEL_MIN_WORDS) {
        /* In the table's words: word w of dst is at + w, its source
         * at + w - gap - ws; above it, as the kernel wants. */
        const size_t at = size_t(dst - table.words), gap = size_t(dst - src);
        table.kernels->shift_or(table.words, at + in_a, at + in_b - 1, gap + ws, bs);
    } else {
        for (size_t w = in_a; w < in_b; w++)
            dst[w] |= (src[w - ws] << bs) | ((src[w - ws - 1] >> 1) >> (63 - bs));
    }
    for (size_t w = in_b; w < b; w++)
        dst[w] |= word(w);
}

/* One count's table: its words, the range holding set bits, and a run of
 * words known to be all ones (sets only grow, so it only grows), which a
 * value joining the table skips. */
struct layer {
    uint64_t *words;
    size_t n;
    size_t set_lo = 1, set_hi = 0;   /* [set_lo, set_hi], empty while lo > hi */
    size_t full_lo = 0, full_hi = 0; /* [full_lo, full_hi) */

    void take(const layer &from, uint64_t x, table_at table = {NULL, NULL})
    {
        if (from.set_lo > from.set_hi)
            return;
        const size_t ws = size_t(x >> 6);
        const unsigned bs = unsigned(x & 63);
        const size_t a = from.set_lo + ws;
        const size_t b = std::min(n, from.set_hi + ws + 2);
        if (a >= b)
            return;
        or_range(words, a, std::min(b, std::max(a, full_lo)), from.words, from.n, ws, bs,
                 table);
        or_range(words, std::max(a, full_hi), b, from.words, from.n, ws, bs, table);
        const bool was_empty = set_lo > set_hi;
        set_lo = was_empty ? a : std::min(set_lo, a);
        set_hi = was_empty ? b - 1 : std::max(set_hi, b - 1);
        if (full_lo == full_hi) {
            const size_t mid = set_lo + (set_hi - set_lo) / 2;
            if (words[mid] != ~uint64_t(0))
                return;
            full_lo = mid;
            full_hi = mid + 1;
        }
        while (full_lo > 0 && words[full_lo - 1] == ~uint64_t(0))
            full_lo--;
        while (full_hi < n && words[full_hi] == ~uint64_t(0))
            full_hi++;
    }
};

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
    /* Layer k holds S_k over [0, min(dsum, k*dmax)]; the clusters up to
     * half the total are those of k <= half / b. */
    const size_t top = size_t(half / b);
    std::vector<size_t> at(top + 2, 0);
    for (size_t k = 0; k <= top; k++)
        at[k + 1] = at[k] + size_t(std::min(dsum, uint64_t(k) * dmax) >> 6) + 1;
    /* Tables up to a quarter of the result, else the passes cost less;
     * every layer reversed lies above bit 0. */
    const size_t widest = at[top + 1] - at[top];
    if (at[top + 1] > (total >> 8) + 64 || total + 1 < uint64_t(widest) * 64 + top * b)
        return band_outcome::not_band;
    std::vector<uint64_t> words(at[top + 1], 0);
    std::vector<layer> layers;
    for (size_t k = 0; k <= top; k++)
        layers.push_back(layer{&words[at[k]], at[k + 1] - at[k]});
    words[0] = 1;
    layers[0].set_lo = layers[0].set_hi = 0;
    const table_at table{words.data(), &kernels};
    size_t reached = 0; /* highest count taken so far */
    for (size_t i = 0; i < n; i++) {
        const size_t c = size_t(items[i] / b);
        /* Downwards, so that a layer is read before this value joins it. */
        for (size_t k = std::min(top, reached + c); k >= c && k >= 1; k--)
            layers[k].take(layers[k - c], items[i] % b, table);
        watch.did(double(at[std::min(top, reached + c) + 1] - at[std::min(c, top + 1)]));
        reached = std::min(top, reached + c);
        if (watch.stop_in_sweep())
            return band_outcome::stopped;
    }
    /* Every sum s is k*b + o with k <= top, or the mirror total - s of
     * one: each cluster is written, and reversed at the top; the mirror's
     * words would cost a reversal of the whole upper half, mostly gaps. */
    std::vector<uint64_t> reversed(layers[top].n);
    layer out{buf, size_t(total >> 6) + 1};
    memset(buf, 0, out.n * 8);
    for (size_t k = 0; k <= top; k++) {
        if (watch.stop_in_sweep())
            return band_outcome::stopped;
        const layer &l = layers[k];
        out.take(l, uint64_t(k) * b);
        layer r{reversed.data(), l.n};
        for (size_t w = 0; w < l.n; w++)
            r.words[w] = fmss::reverse_bits(l.words[l.n - 1 - w]);
        r.set_lo = l.set_lo > l.set_hi ? 1 : l.n - 1 - l.set_hi;
        r.set_hi = l.set_lo > l.set_hi ? 0 : l.n - 1 - l.set_lo;
        /* bit j of r is offset 64*n - 1 - j of the layer */
        out.take(r, total - uint64_t(k) * b - (uint64_t(l.n) * 64 - 1));
    }
    return band_outcome::solved;
}

} // namespace

band_outcome solve_band(const uint64_t *items, size_t n, uint64_t total, uint64_t *buf,
                        const fmss::kernel_family &kernels, solve_watch &watch)
{
    /* Tables that cannot be had leave the solve to the passes, which need
     * none. */
    try {
        return band_tables(items, n, total, buf, kernels, watch);
    } catch (const std::bad_alloc &) {
        return band_outcome::not_band;
    }
}

} // namespace pemu::solver
