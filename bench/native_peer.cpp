/* The native peer of bench_native.py, built by it with the system compiler
 * and loaded with ctypes; never part of the module. What a strong engineer
 * writes in an afternoon: a word bitset, 64-bit shift-or (AVX-512 where the
 * compiler targets it), values divided by their gcd, equal values merged by
 * binary splitting, each item bounded by the running prefix sum. Beside it,
 * the floor: the values read once and the result written once into fresh
 * memory. Results are handed back and freed by peer_free, outside the
 * timings, as pemux's bytes object is. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <numeric>
#include <vector>

#ifdef __AVX512F__
#include <immintrin.h>
#endif

namespace {

uint64_t *fresh_words(size_t words)
{
    const size_t bytes = words * 8;
    void *p = NULL;
    if (posix_memalign(&p, 64, bytes) != 0)
        return NULL;
    if (bytes >= (size_t(8) << 20)) {
        const uintptr_t huge = uintptr_t(2) << 20;
        const uintptr_t lo = (uintptr_t(p) + huge - 1) & ~(huge - 1);
        const uintptr_t hi = (uintptr_t(p) + bytes) & ~(huge - 1);
        if (hi > lo)
            madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
    }
    return static_cast<uint64_t *>(p);
}

/* bits[d] |= bits[d - x] for d in [x, hi], whole words, descending. */
void shift_or(uint64_t *b, uint64_t x, uint64_t hi)
{
    const size_t ws = x >> 6, top = hi >> 6;
    const unsigned bs = x & 63;
    size_t w = top + 1;
#ifdef __AVX512F__
    const __m512i cl = _mm512_set1_epi64(bs), cr = _mm512_set1_epi64(64 - bs);
    while (w >= ws + 1 + 8) {
        w -= 8;
        const __m512i a = _mm512_loadu_si512(b + w - ws);
        const __m512i c = _mm512_loadu_si512(b + w - ws - 1);
        const __m512i d = _mm512_loadu_si512(b + w);
        _mm512_storeu_si512(b + w, _mm512_or_si512(d, _mm512_or_si512(_mm512_sllv_epi64(a, cl),
                                                                       _mm512_srlv_epi64(c, cr))));
    }
#endif
    while (w > ws + 1) {
        w--;
        b[w] |= (b[w - ws] << bs) | (bs ? b[w - ws - 1] >> (64 - bs) : 0);
    }
    b[ws] |= b[0] << bs;
}

} // namespace

extern "C" {

/* Every subset sum of values into fresh words of total/64 + 1; NULL when
 * memory ran out. */
uint64_t *peer_solve(const uint64_t *values, size_t n)
{
    uint64_t total = 0, g = 0;
    std::vector<uint64_t> v;
    v.reserve(n);
    for (size_t i = 0; i < n; i++) {
        total += values[i];
        if (values[i] != 0) {
            v.push_back(values[i]);
            g = std::gcd(g, values[i]);
        }
    }
    const size_t words = total / 64 + 1;
    uint64_t *out = fresh_words(words);
    if (out == NULL || v.empty()) {
        if (out != NULL) {
            memset(out, 0, words * 8);
            out[0] = 1;
        }
        return out;
    }
    for (uint64_t &x : v)
        x /= g;
    std::sort(v.begin(), v.end());
    std::vector<uint64_t> items;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i])
            j++;
        uint64_t left = j - i;
        for (uint64_t k = 1; left > 0; k *= 2) {
            const uint64_t take = std::min(k, left);
            items.push_back(take * v[i]);
            left -= take;
        }
        i = j;
    }
    const uint64_t t = total / g;
    const size_t rwords = t / 64 + 1;
    uint64_t *r = g == 1 ? out : fresh_words(rwords);
    if (r == NULL) {
        free(out);
        return NULL;
    }
    memset(r, 0, rwords * 8);
    r[0] = 1;
    uint64_t prefix = 0;
    for (uint64_t x : items) {
        prefix += x;
        shift_or(r, x, prefix);
    }
    if (g != 1) {
        memset(out, 0, words * 8);
        for (size_t w = 0; w < rwords; w++)
            for (uint64_t m = r[w]; m != 0; m &= m - 1) {
                const uint64_t s = (uint64_t(w) * 64 + __builtin_ctzll(m)) * g;
                out[s >> 6] |= uint64_t(1) << (s & 63);
            }
        free(r);
    }
    return out;
}

/* The floor: every value read once, the result's words written once. */
uint64_t *floor_write(const uint64_t *values, size_t n, size_t words)
{
    uint64_t total = 0;
    for (size_t i = 0; i < n; i++)
        total += values[i];
    uint64_t *out = fresh_words(words);
    if (out != NULL) {
        memset(out, 0, words * 8);
        out[0] = total | 1; /* keeps the read */
    }
    return out;
}

void peer_free(uint64_t *p) { free(p); }

} // extern "C"

/* The native peer of subsets_with_sum: a layered DP (layer k: the sums of
 * the first k values, up to t), then a walk back from t that enters only
 * branches that reach it. Up to `limit` subsets, each built as a list of
 * indices as pemux builds its answers; returns how many, -1 without
 * memory. */
extern "C" long peer_subsets(const uint64_t *values, size_t n, uint64_t t, size_t limit)
{
    const size_t words = t / 64 + 1;
    std::vector<uint64_t> layers;
    try {
        layers.assign((n + 1) * words, 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    layers[0] = 1;
    for (size_t k = 0; k < n; k++) {
        uint64_t *cur = &layers[(k + 1) * words];
        memcpy(cur, &layers[k * words], words * 8);
        if (values[k] <= t) {
            shift_or(cur, values[k], t); /* bits above t are never read */
            cur[words - 1] &= ~uint64_t(0) >> (63 - (t & 63));
        }
    }
    auto has = [&](size_t k, uint64_t r) { return layers[k * words + (r >> 6)] >> (r & 63) & 1; };
    if (!has(n, t))
        return 0;
    long found = 0;
    std::vector<size_t> taken;
    std::vector<std::vector<size_t>> answers;
    /* (level, remainder, next choice: 0 leave out, 1 take, 2 done) */
    struct frame {
        size_t k;
        uint64_t r;
        int choice;
    };
    std::vector<frame> stack{{n, t, 0}};
    auto pop = [&] { /* and the value its parent took to reach it */
        stack.pop_back();
        if (!stack.empty() && stack.back().choice == 2 && !taken.empty() &&
            taken.back() == stack.back().k - 1)
            taken.pop_back();
    };
    while (!stack.empty() && size_t(found) < limit) {
        frame &f = stack.back();
        if (f.k == 0) {
            answers.emplace_back(taken.rbegin(), taken.rend());
            found++;
            pop();
            continue;
        }
        const uint64_t v = values[f.k - 1];
        if (f.choice == 0) {
            f.choice = 1;
            if (has(f.k - 1, f.r))
                stack.push_back({f.k - 1, f.r, 0});
        } else if (f.choice == 1) {
            f.choice = 2;
            if (f.r >= v && has(f.k - 1, f.r - v)) {
                taken.push_back(f.k - 1);
                stack.push_back({f.k - 1, f.r - v, 0});
            }
        } else {
            pop();
        }
    }
    return found;
}
