/* Every subset of the values that makes a total: a walk over tables of
 * which remainders the values from each level on make. Magnitudes and the
 * shifted total as in subset.cpp. */
#include "solver/subset.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <utility>

#include "solver/subset_parts.h"

namespace pemu {
namespace {

using namespace subset_parts;

/* ---- every subset -------------------------------------------------------- */

/* Windows of the enumerator's levels: level k (0 ... n) holds which
 * remainders the values from k on make, over [lo, hi]: a walk meets level k
 * with at least t minus the values before k and at most t left, and only
 * remainders up to the values from k on can be made. Each level is a
 * bitset of its window or a sorted list of its members: the values from k
 * on make at most 2**(their count) sums, and a list is taken when that
 * bound times list_factor is below the window's words. Zeros share the
 * level after them. */
struct windows {
    std::vector<uint64_t> lo, hi;
    std::vector<size_t> stored;
    std::vector<uint8_t> list;
    uint64_t words = 0, bytes = 0; /* saturating */
};

uint64_t window_words(uint64_t lo, uint64_t hi)
{
    return lo > hi ? 0 : ((hi - lo) >> 6) + 1;
}

inline uint64_t add_saturating(uint64_t a, uint64_t b)
{
    return a + b < a ? UINT64_MAX : a + b;
}

windows plan_windows(const uint64_t *mag, size_t n, uint64_t all, uint64_t t,
                     uint64_t list_factor)
{
    windows w;
    w.lo.assign(n + 1, 0);
    w.hi.assign(n + 1, 0);
    w.stored.assign(n + 1, n);
    w.list.assign(n + 1, 0);
    uint64_t prefix = 0;
    for (size_t k = 0; k <= n; k++) {
        w.lo[k] = t > prefix ? t - prefix : 0;
        w.hi[k] = std::min(t, all - prefix);
        if (k < n)
            prefix += mag[k];
    }
    /* Level 0 is never read: the walk starts at t, which it checks itself. */
    size_t after = 0; /* non-zero values from k on */
    for (size_t k = n; k >= 1; k--) {
        if (k < n && mag[k] == 0) {
            w.stored[k] = w.stored[k + 1];
            w.list[k] = w.list[k + 1];
            continue;
        }
        after += k < n;
        w.stored[k] = k;
        const uint64_t words = window_words(w.lo[k], w.hi[k]);
        const uint64_t entries =
            words == 0 ? 0
                       : std::min(after >= 63 ? UINT64_MAX : uint64_t(1) << after,
                                  w.hi[k] - w.lo[k] + 1);
        w.list[k] = entries < words / list_factor;
        if (w.list[k]) {
            w.bytes = add_saturating(w.bytes, entries > UINT64_MAX / 8 ? UINT64_MAX : entries * 8);
        } else {
            w.words = add_saturating(w.words, words);
            w.bytes = add_saturating(w.bytes, words > UINT64_MAX / 8 ? UINT64_MAX : words * 8);
        }
    }
    return w;
}

} // namespace

uint64_t enumeration_table_bytes(const uint64_t *values,
                                 const uint8_t *negative, size_t count,
                                 wide_int total)
{
    uint64_t all = 0, neg = 0, t = 0;
    if (!sums_of(values, negative, count, &all, &neg) ||
        !shifted_total(total, all, neg, &t))
        return 0;
    return plan_windows(values, count, all, t, 1).bytes;
}

uint64_t max_memory_budget(void)
{
    const char *v = getenv("PEMU_MAX_MEMORY");
    if (v != nullptr && *v != '\0') {
        uint64_t n = 0;
        bool whole = true;
        for (const char *c = v; *c != '\0' && whole; c++) {
            whole = *c >= '0' && *c <= '9' &&
                    !__builtin_mul_overflow(n, 10, &n) &&
                    !__builtin_add_overflow(n, uint64_t(*c - '0'), &n);
        }
        if (whole && n > 0)
            return n;
    }
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return uint64_t(1) << 30;
    return uint64_t(pages) * uint64_t(page) / 2;
}

/* The words w in [*a, *b) of a level whose 64 bits from p + 64w on lie in
 * two whole words of a next level of nnw words. */
static void inner_words(wide_int p, size_t nw, size_t nnw, size_t *a, size_t *b)
{
    const wide_int q = p >> 6; /* floor */
    const wide_int first = std::max<wide_int>(0, -q);
    const wide_int end = std::min<wide_int>(wide_int(nw), wide_int(nnw) - 1 - q);
    *a = size_t(std::min<wide_int>(first, wide_int(nw)));
    *b = end > first ? size_t(end) : *a;
}

/* dst[w] = the 64 bits of src from p + 64w on, or'ed with those from
 * q + 64w on when Two, for w in [a, b) (inner words): stored, never or'ed
 * in, as a fresh page read before it is written faults twice; plain
 * shifts, which the compiler vectorises ((x << 1) << (63 - r) is x's share
 * for any r, 0 included). */
template <bool Two>
static void window_join(uint64_t *__restrict dst, const uint64_t *__restrict src,
                        wide_int p, wide_int q, size_t a, size_t b)
{
    if (a >= b)
        return;
    const uint64_t *s = src + size_t(int64_t(p >> 6) + int64_t(a)); /* word a's */
    const uint64_t *u = src + size_t(int64_t(q >> 6) + int64_t(a));
    uint64_t *d = dst + a;
    const size_t n = b - a;
    const unsigned r = unsigned(p & 63), x = unsigned(q & 63);
    for (size_t i = 0; i < n; i++) {
        d[i] = (s[i] >> r) | ((s[i + 1] << 1) << (63 - r));
        if constexpr (Two)
            d[i] |= (u[i] >> x) | ((u[i + 1] << 1) << (63 - x));
    }
}

/* The same for w in [w0, w1), src being nnw words with none beyond: the
 * inner words as above, the others a word at a time. */
template <bool Two>
static void window_bits(uint64_t *__restrict dst, const uint64_t *__restrict src, size_t nnw,
                        wide_int p, wide_int q, size_t w0, size_t w1)
{
    size_t a, b;
    inner_words(p, w1, nnw, &a, &b);
    if constexpr (Two) {
        size_t a2, b2;
        inner_words(q, w1, nnw, &a2, &b2);
        a = std::max(a, a2);
        b = std::min(b, b2);
    }
    a = std::max(a, w0);
    b = std::max(a, b);
    for (size_t w = w0 == a ? b : w0; w < w1; w = w + 1 == a ? b : w + 1) {
        const wide_int at = wide_int(w) * 64;
        dst[w] = bits_at(src, nnw, p + at) | (Two ? bits_at(src, nnw, q + at) : 0);
    }
    window_join<Two>(dst, src, p, q, a, b);
}

/* The longest run of full words in w[0, n) that starts or ends at a
 * multiple of 8 (runs within 8 words are not worth cutting): its length,
 * its first word into *from. */
static size_t longest_full_run(const uint64_t *w, size_t n, size_t *from)
{
    size_t best = 0, since = 0;
    *from = 0;
    const auto reach = [&](size_t end) {
        if (end - since > best)
            best = end - since, *from = since;
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        /* Most blocks of a sparse level: neither end is full. */
        if (w[i] != ~uint64_t(0) && w[i + 7] != ~uint64_t(0)) {
            reach(i);
            since = i + 8;
            continue;
        }
        unsigned full = 0;
        for (unsigned j = 0; j < 8; j++)
            full |= unsigned(w[i + j] == ~uint64_t(0)) << j;
        if (full == 0xff)
            continue;
        /* The full words at the block's start end a run; those at its end
         * start one. */
        reach(i + unsigned(__builtin_ctz(~full)));
        since = i + 8 - unsigned(__builtin_clz((~full & 0xffu) << 24));
    }
    for (; i < n; i++)
        if (w[i] != ~uint64_t(0)) {
            reach(i);
            since = i + 1;
        }
    reach(n);
    return best;
}

/* Tables are made only once the one-subset search found that some subset
 * exists, unless the values are few and the tables small: the search then
 * meets in the middle over 2**(n/2) sums, which costs more than tables
 * that a walk ends at once when there is none. */
constexpr size_t FEW_VALUES = 40;
constexpr uint64_t CHECK_FIRST_BYTES = uint64_t(16) << 20;

/* A level keeps its bits unless its list would be this many times smaller,
 * the first of these whose tables fit the budget and pass the least ones
 * by at most their own size and WIDER_BYTES: the walk reads a bit at once
 * but searches a list, yet a large window's bits cost more to make than
 * its list (with 24 values of 1..10**9, twice the time). */
constexpr uint64_t LIST_FACTORS[] = {64, 8};
constexpr uint64_t WIDER_BYTES = uint64_t(4) << 20;

/* Whether no subset makes the total (*none), told by the search for one
 * subset, which needs no tables: building them first took a hundred times
 * as long to find none. False, with the message, when the search failed. */
static bool any_subset(const uint64_t *values, const uint8_t *negative, size_t count,
                       wide_int total, char *err_buf, const pemu_watch_t *watch, bool *none)
{
    const pemu_watch_t cancel_only = {watch != nullptr ? watch->cancel : nullptr,
                                      watch != nullptr ? watch->cancel_user : nullptr,
                                      nullptr, nullptr};
    std::vector<size_t> indices;
    bool found = false;
    if (subset_with_sum(values, negative, count, total, indices, &found, err_buf,
                        &cancel_only) != 0)
        return false;
    *none = !found;
    return true;
}

subset_enumerator::made subset_enumerator::create(
    const uint64_t *values, const uint8_t *negative, size_t count,
    wide_int total, uint64_t budget, std::unique_ptr<subset_enumerator> *out,
    char *err_buf, const pemu_watch_t *watch)
{
    uint64_t all = 0, neg = 0, t = 0;
    if (!sums_of(values, negative, count, &all, &neg)) {
        fail("[Local failure] the values' magnitudes sum to 2**64 or more", err_buf);
        return made::failed;
    }
    std::unique_ptr<subset_enumerator> e(new (std::nothrow) subset_enumerator);
    if (!e) {
        fail("[Local failure] out of memory for the enumeration", err_buf);
        return made::failed;
    }
    if (!shifted_total(total, all, neg, &t)) {
        e->done_ = true; /* nothing reaches it */
        *out = std::move(e);
        return made::ok;
    }
    try {
        windows least = plan_windows(values, count, all, t, 1);
        if (least.bytes > budget) {
            char msg[PEMU_ERR_BUF_SIZE];
            snprintf(msg, sizeof msg,
                     "[Local failure] enumerating needs %llu bytes of tables, "
                     "over the budget %llu (PEMU_MAX_MEMORY)",
                     (unsigned long long)least.bytes, (unsigned long long)budget);
            fail(msg, err_buf);
            return made::too_big;
        }
        if ((least.bytes >= CHECK_FIRST_BYTES || count > FEW_VALUES) &&
            !any_subset(values, negative, count, total, err_buf, watch, &e->done_))
            return made::failed;
        if (e->done_) {
            *out = std::move(e);
            return made::ok;
        }
        const uint64_t least_bytes = least.bytes;
        windows w = std::move(least);
        e->list_factor_ = 1;
        for (uint64_t factor : LIST_FACTORS) {
            windows wide = plan_windows(values, count, all, t, factor);
            if (wide.bytes <= budget &&
                wide.bytes - least_bytes <= std::min(least_bytes, WIDER_BYTES)) {
                w = std::move(wide);
                e->list_factor_ = factor;
                break;
            }
        }
        e->n_ = count;
        e->mag_.assign(values, values + count);
        e->neg_.assign(count, 0);
        if (negative != nullptr)
            e->neg_.assign(negative, negative + count);
        e->lo_ = std::move(w.lo);
        e->hi_ = std::move(w.hi);
        e->offset_.assign(count + 1, 0);
        e->stored_ = std::move(w.stored);
        e->is_list_ = std::move(w.list);
        e->lists_.resize(count + 1);
        e->table_bytes_ = least_bytes;
        e->rem_.assign(count + 1, 0);
        e->rem_[0] = t;
        e->answer_.assign(count + 1, 0); /* never empty: data() ends no walk */
        e->answer_at_.assign(count + 1, 0);
        e->branches_.reserve(count); /* the walk allocates nothing */
        /* Only what the levels keep is written, from the front. */
        e->words_.reset(static_cast<uint64_t *>(malloc(std::max<size_t>(size_t(w.words), 1) * 8)));
        if (!e->words_) {
            fail("[Local failure] out of memory for the enumeration tables", err_buf);
            return made::failed;
        }
        if (!e->build(watch)) {
            fail("[Local failure] cancelled", err_buf);
            return made::failed;
        }
    } catch (const std::bad_alloc &) {
        fail("[Local failure] out of memory for the enumeration", err_buf);
        return made::failed;
    }
    *out = std::move(e);
    return made::ok;
}

template <class F>
void subset_enumerator::each_member(size_t level, uint64_t a, uint64_t b, F f) const
{
    a = std::max(a, lo_[level]);
    b = std::min(b, hi_[level]);
    if (a > b)
        return;
    const size_t at = stored_[level];
    if (is_list_[at]) {
        const std::vector<uint64_t> &l = lists_[at];
        for (auto i = std::lower_bound(l.begin(), l.end(), a); i != l.end() && *i <= b; ++i)
            f(*i);
        return;
    }
    const uint64_t *words = words_.get() + offset_[at], base = lo_[level];
    const uint64_t first = a - base, last = b - base;
    const uint64_t full_from = full_from_[at], full_count = full_count_[at];
    for (uint64_t w = first >> 6; w <= last >> 6; w++) {
        uint64_t m = w - full_from < full_count ? ~uint64_t(0)
                                                : words[w < full_from ? w : w - full_count];
        if (w == first >> 6)
            m &= ~uint64_t(0) << (first & 63);
        if (w == last >> 6)
            m &= low_mask(unsigned(last & 63) + 1);
        for (; m != 0; m &= m - 1)
            f(base + (w << 6) + unsigned(__builtin_ctzll(m)));
    }
}

/* Levels n - 1 down to 1, each from the one after it: remainder r is made
 * from k on when the values after k make r, or r - v with v taken. A level
 * of bits is made whole, from the whole one after it, and kept without its
 * longest run of full words, packed after the levels before it: many
 * values make every remainder but those near the window's ends, and pages
 * never written are never faulted in. Levels are made in place while they
 * have few full words, in scratch once one had many, so that neither kind
 * is copied whole. Large tables take a while: cancel is asked between
 * levels, at once and then every 20 ms. false when it said stop. */
bool subset_enumerator::build(const pemu_watch_t *watch)
{
    using clock = std::chrono::steady_clock;
    const bool watched = watch != nullptr && watch->cancel != nullptr;
    clock::time_point asked = clock::now() - std::chrono::milliseconds(20); /* at once */
    const size_t n = n_;
    size_t most = 1;
    for (size_t k = 1; k <= n; k++)
        if (!is_list_[stored_[k]])
            most = std::max(most, size_t(window_words(lo_[k], hi_[k])));
    /* Two whole levels, made at the first cut: every word is written
     * before it is read. */
    malloc_ptr<uint64_t[]> scratch;
    const auto spare = [&](const uint64_t *from) {
        if (!scratch) {
            scratch.reset(static_cast<uint64_t *>(malloc(2 * most * 8)));
            if (!scratch)
                throw std::bad_alloc();
        }
        return from == scratch.get() ? scratch.get() + most : scratch.get();
    };
    uint64_t *tab = words_.get();
    full_from_.assign(n + 1, 0);
    full_count_.assign(n + 1, 0);
    /* Level n: only the empty rest, remainder 0. */
    tab[0] = 1;
    offset_[n] = 0;
    size_t packed = 1;
    const uint64_t *from = tab; /* the last level of bits, whole */
    bool in_scratch = false;
    const fmss::shift_or_fn shift_or = fmss::current_kernels().shift_or;
    for (size_t k = n; k-- > 1;) {
        if (watched && clock::now() - asked >= std::chrono::milliseconds(20)) {
            asked = clock::now();
            if (watch->cancel(watch->cancel_user) != 0)
                return false;
        }
        if (mag_[k] == 0) {
            offset_[k] = offset_[k + 1];
            continue; /* shares level k + 1 */
        }
        const uint64_t lo = lo_[k], hi = hi_[k], v = mag_[k];
        const size_t nw = size_t(window_words(lo, hi));
        offset_[k] = packed;
        if (nw == 0)
            continue;
        const size_t next = stored_[k + 1];
        uint64_t *const cur = in_scratch ? spare(from) : tab + packed;
        if (!is_list_[k] && !is_list_[next]) {
            const uint64_t nlo = lo_[k + 1];
            const size_t nnw = size_t(window_words(nlo, hi_[k + 1]));
            const wide_int p = wide_int(lo) - wide_int(nlo); /* word 0 reads from p */
            /* Remainder d is made with v left out (from at d + p) or taken
             * (from at d + p - v, the first term at d - v): the first term
             * moved here whole, the second or'ed in from it by the solver's
             * shift kernel where d - v lies in the window, and both read
             * from the level after where it does not. */
            const size_t low = size_t(std::min<uint64_t>((v >> 6) + 1, nw));
            window_bits<false>(cur, from, nnw, p, p, 0, nw);
            if (low < nw)
                shift_or(cur, low, nw - 1, size_t(v >> 6), unsigned(v & 63));
            window_bits<true>(cur, from, nnw, p, p - wide_int(v), 0, low);
        } else {
            std::vector<uint64_t> kept, shifted;
            each_member(k + 1, lo, hi, [&](uint64_t r) { kept.push_back(r); });
            if (hi >= v)
                each_member(k + 1, lo >= v ? lo - v : 0, hi - v,
                            [&](uint64_t r) { shifted.push_back(r + v); });
            /* The plan's bound on a list is 2**(values after k); a list
             * this level's real size is taken where bits would be sparse,
             * and takes less room than them. */
            const size_t most_members = kept.size() + shifted.size();
            if (!is_list_[k] && most_members < nw / list_factor_)
                is_list_[k] = 1;
            if (is_list_[k]) {
                std::vector<uint64_t> &l = lists_[k];
                l.reserve(kept.size() + shifted.size());
                std::set_union(kept.begin(), kept.end(), shifted.begin(), shifted.end(),
                               std::back_inserter(l));
                l.shrink_to_fit();
                continue;
            }
            memset(cur, 0, nw * 8);
            for (const auto *part : {&kept, &shifted})
                for (uint64_t r : *part)
                    cur[(r - lo) >> 6] |= uint64_t(1) << ((r - lo) & 63);
        }
        /* Words beyond hi stay zero: bits_at reads them as absent. */
        cur[nw - 1] &= low_mask(unsigned((hi - lo) & 63) + 1);
        size_t run_from = 0;
        const size_t run = longest_full_run(cur, nw, &run_from), rest = nw - run_from - run;
        if (in_scratch) {
            memcpy(tab + packed, cur, run_from * 8);
            memcpy(tab + packed + run_from, cur + run_from + run, rest * 8);
            from = cur;
        } else if (run > 0) {
            uint64_t *const whole = spare(from);
            memcpy(whole, cur, nw * 8);
            memmove(cur + run_from, cur + run_from + run, rest * 8);
            from = whole;
        } else {
            from = cur;
        }
        packed += nw - run;
        full_from_[k] = run_from;
        full_count_[k] = run;
        in_scratch = run > 0 && run >= nw / 4;
    }
    view_.resize(n + 1);
    for (size_t k = 1; k <= n; k++) {
        const size_t at = stored_[k];
        const std::vector<uint64_t> &l = lists_[at];
        view_[k] = {lo_[k],
                    hi_[k],
                    is_list_[at] ? nullptr : tab + offset_[at],
                    full_from_[at],
                    full_count_[at],
                    l.data(),
                    l.data() + l.size()};
    }
    return true;
}

/* Inline: the walk's every step asks it once or twice. */
inline bool subset_enumerator::member(size_t level, uint64_t r) const
{
    const level_view &l = view_[level];
    if (r < l.lo || r > l.hi)
        return false;
    if (__builtin_expect(l.bits == nullptr, 0))
        return std::binary_search(l.first, l.end, r);
    const uint64_t d = r - l.lo, w = d >> 6;
    if (w - l.full_from < l.full_count)
        return true;
    return (l.bits[w < l.full_from ? w : w - l.full_count] >> (d & 63)) & 1;
}

/* Levels from on, each taking its value where the values after it still
 * make the rest; every remainder met is made from its level on, so a
 * value left out leaves one that the values after it make. */
void subset_enumerator::descend(size_t from)
{
    for (size_t k = from; k < n_; k++) {
        const uint64_t r = rem_[k], v = mag_[k];
        const bool take = v <= r && member(k + 1, r - v);
        if (take && member(k + 1, r))
            branches_.push_back(k); /* may leave it out later */
        answer_at_[k] = answer_len_;
        if (take != bool(neg_[k]))
            answer_[answer_len_++] = k;
        rem_[k + 1] = take ? r - v : r;
    }
}

const size_t *subset_enumerator::next(size_t *count)
{
    if (done_)
        return nullptr;
    if (!started_) {
        started_ = true;
        const uint64_t t = rem_[0];
        const bool any = n_ == 0 ? t == 0
                                 : member(1, t) || (mag_[0] <= t && member(1, t - mag_[0]));
        if (!any) {
            done_ = true;
            return nullptr;
        }
        descend(0);
    } else {
        /* The deepest level that took its value and may leave it out. */
        if (branches_.empty()) {
            done_ = true;
            return nullptr;
        }
        const size_t k = branches_.back();
        branches_.pop_back();
        answer_len_ = answer_at_[k];
        if (neg_[k])
            answer_[answer_len_++] = k; /* a negative left out is in the subset */
        rem_[k + 1] = rem_[k];
        descend(k + 1);
    }
    if (n_ == 0)
        done_ = true; /* the one empty subset */
    *count = answer_len_;
    return answer_.data();
}

bool subset_enumerator::next(std::vector<size_t> &indices)
{
    size_t count = 0;
    const size_t *at = next(&count);
    if (at == nullptr)
        return false;
    indices.assign(at, at + count);
    return true;
}

} // namespace pemu
