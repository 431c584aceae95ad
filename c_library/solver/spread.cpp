/* Spreading a result solved for the values over their common divisor g:
 * bit s of the compressed set becomes bit s*g. In place, from the top
 * down, as every destination word draws only on source words at or below
 * it; each destination word is written once and no word is divided for. */
#include <string.h>

#include <algorithm>

#include "solver/bitset.h"
#include "solver/watch.h"

namespace pemu::solver {

using fmss::bits_at;
using fmss::low_mask;

namespace {

/* g < 64: each word takes several sums, a byte of them at a time from a
 * table. Going one word down moves the first sum's offset by 64 mod g,
 * so the offsets' successors are tabled too. */
void spread_dense(uint64_t *buf, uint64_t total, unsigned g, size_t lo, size_t hi)
{
    uint64_t byte_bits[256]; /* bit k of the byte at k*g */
    for (unsigned b = 0; b < 256; b++) {
        uint64_t v = 0;
        for (unsigned k = 0; k < 8 && k * g < 64; k++)
            if (b >> k & 1)
                v |= uint64_t(1) << (k * g);
        byte_bits[b] = v;
    }
    uint8_t count[64], down[64], next_off[64]; /* by offset */
    uint64_t pattern[64];
    for (unsigned off = 0; off < g; off++) {
        count[off] = uint8_t((63 - off) / g + 1);
        down[off] = uint8_t((off + 64) / g);
        next_off[off] = uint8_t(off + 64 - down[off] * g);
        uint64_t p = 0;
        for (unsigned k = off; k < 64; k += g)
            p |= uint64_t(1) << k;
        pattern[off] = p;
    }
    const uint64_t top = uint64_t(hi - 1) << 6;
    uint64_t s0 = (top + g - 1) / g; /* first sum of the word */
    unsigned off = unsigned(s0 * g - top);
    for (size_t w = hi; w-- > lo;) {
        uint64_t v = 0;
        if (s0 <= total) {
            const unsigned cnt = unsigned(std::min<uint64_t>(count[off], total - s0 + 1));
            const uint64_t src = bits_at(buf, s0, cnt);
            if (src == low_mask(cnt) && cnt == count[off]) {
                v = pattern[off];
            } else {
                unsigned shift = off;
                for (uint64_t m = src; m != 0; m >>= 8, shift += 8 * g)
                    v |= byte_bits[m & 255] << shift;
            }
        }
        buf[w] = v;
        s0 -= down[off];
        off = next_off[off];
    }
}

/* g >= 64: at most one sum a word. A block of words is cleared and its
 * few sums set, after their source bits were taken aside; the sources of
 * the blocks below lie below this block. Sum s + 64 lands g words above
 * sum s, on the same bit: where the sums of a block and the 64 above its
 * last are all set, each word is the word g above it, a copy instead of a
 * multiply and a store per sum. */
void spread_sparse(uint64_t *buf, uint64_t total, uint64_t g, size_t lo, size_t hi)
{
    enum { block = 512 };
    uint64_t src[block / 64 + 2];
    /* Sums [run_lo, run_hi] are all set, when run_lo <= run_hi; run_lo is
     * the first sum of the block above. */
    uint64_t run_lo = 1, run_hi = 0;
    for (size_t b = hi; b > lo;) {
        const size_t a = b - std::min<size_t>(block, b - lo);
        const uint64_t first = ((uint64_t(a) << 6) + g - 1) / g;
        const uint64_t last = std::min(((uint64_t(b) << 6) - 1) / g, total);
        const uint64_t n = last >= first ? last - first + 1 : 0;
        bool all_set = n > 0;
        for (uint64_t k = 0; k < n; k += 64) {
            const unsigned len = unsigned(std::min<uint64_t>(64, n - k));
            src[k >> 6] = bits_at(buf, first + k, len);
            all_set = all_set && src[k >> 6] == low_mask(len);
        }
        if (!all_set || run_lo > run_hi || run_lo != last + 1)
            run_hi = all_set ? last : 0; /* a run starts here, or none */
        run_lo = all_set ? first : 1;
        if (all_set && run_hi >= last + 64) {
            /* Descending: word w + g is written before word w. */
            for (size_t w = b; w-- > a;)
                buf[w] = buf[w + g];
            b = a;
            continue;
        }
        memset(buf + a, 0, (b - a) * 8);
        for (uint64_t k = 0; k < n; k += 64)
            for (uint64_t m = src[k >> 6]; m != 0; m &= m - 1) {
                const uint64_t d = (first + k + unsigned(__builtin_ctzll(m))) * g;
                buf[d >> 6] = uint64_t(1) << (d & 63); /* its only sum */
            }
        b = a;
    }
}

} // namespace

void spread(uint64_t *buf, uint64_t total, uint64_t g, size_t lo, size_t hi)
{
    if (lo >= hi)
        return;
    if (g < 64)
        spread_dense(buf, total, unsigned(g), lo, hi);
    else
        spread_sparse(buf, total, g, lo, hi);
}

/* From the top down too: a common divisor of large values leaves a long
 * spreading. */
bool spread_watched(uint64_t *buf, uint64_t total, uint64_t g, size_t words,
                    double done, solve_watch &watch)
{
    const size_t chunk = watch.final_chunk();
    for (size_t hi = g > 1 ? words : 0; hi > 0;) {
        if (watch.stop_at(done + solve_watch::SPREAD_WORD * double(words - hi)))
            return false;
        const size_t lo = hi > chunk ? hi - chunk : 0;
        spread(buf, total, g, lo, hi);
        hi = lo;
    }
    return true;
}

} // namespace pemu::solver
