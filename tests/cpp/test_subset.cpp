// Which values make a total: one subset and every subset, against brute
// force over all subsets, and against the bitset solver where brute force
// cannot go.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pemu_internal.h"
#include "solver/subset.h"
#include "support.h"

namespace {

using pemu::wide_int;
using Indices = std::vector<size_t>;

// A problem in signed values, as the engine takes it.
struct Problem {
    // Magnitudes and sign flags are kept apart and in the same order, so index i names both;
    // neg[i] is 1 for a negative value.
    std::vector<uint64_t> mag;
    std::vector<uint8_t> neg;
    explicit Problem(const std::vector<long long> &v)
    {
        // Each value is split into its magnitude and a 0/1 sign flag, as the solver takes them.
        for (long long x : v) {
            mag.push_back(uint64_t(x < 0 ? -x : x));
            neg.push_back(x < 0);
        }
    }
    // The sign goes back on in wide_int, so a negated magnitude up to 2**64 - 1 still fits.
    wide_int value(size_t i) const { return neg[i] ? -wide_int(mag[i]) : wide_int(mag[i]); }
    // An index listed twice is counted twice; the checks in expect_answer rule that out for
    // answers.
    wide_int sum_of(const Indices &idx) const
    {
        wide_int s = 0;
        for (size_t i : idx)
            s += value(i);
        return s;
    }
};

// Every subset of the values by its sum, each as ascending indices.
std::map<long long, std::set<Indices>> brute_force(const Problem &p)
{
    std::map<long long, std::set<Indices>> by_sum;
    const size_t n = p.mag.size();
    // Each mask m of n bits is one subset, with bit i meaning index i is taken; n = 3, m = 5 gives
    // {0, 2}. Ascending i keeps each subset's indices sorted; n stays at 12 or fewer here, so at
    // most 4096 masks.
    for (uint64_t m = 0; m < (uint64_t(1) << n); m++) {
        Indices idx;
        for (size_t i = 0; i < n; i++)
            if (m >> i & 1)
                idx.push_back(i);
        by_sum[(long long)p.sum_of(idx)].insert(idx);
    }
    return by_sum;
}

// An answer is good when its indices are strictly ascending, all in range, and sum to the total.
void expect_answer(const Problem &p, wide_int total, const Indices &idx)
{
    // Sorted with no equal neighbours together means strictly ascending, so no value is used
    // twice.
    EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
    EXPECT_EQ(std::adjacent_find(idx.begin(), idx.end()), idx.end());
    for (size_t i : idx)
        ASSERT_LT(i, p.mag.size());
    EXPECT_TRUE(p.sum_of(idx) == total) << "answer misses the total";
}

// Draws n values uniformly from the inclusive range [lo, hi].
std::vector<long long> random_values(std::mt19937_64 &rng, size_t n, long long lo,
                                     long long hi)
{
    std::uniform_int_distribution<long long> d(lo, hi);
    std::vector<long long> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

// Small problems of every kind, each total from below the lowest sum to
// above the highest.
std::vector<std::vector<long long>> small_problems()
{
    // Fixed problems cover no values, zeros only, repeats, all negatives, pairs that cancel and
    // one far outlier.
    std::vector<std::vector<long long>> out = {
        {},
        {0},
        {0, 0, 0},
        {5},
        {-5},
        {3, 5, 7, 11},
        {2, 2, 2, 2, 2},
        {0, 4, 0, 4, 9},
        {-3, 3, -3, 3},
        {-1, -2, -4, -8},
        {7, -7, 0, 1, -1, 100},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    };
    // A fixed seed gives the same random problems on every run.
    std::mt19937_64 rng(20);
    for (int k = 0; k < 30; k++) {
        const size_t n = 1 + rng() % 12;
        // The spread cycles through 3, 50 and 100000 with k; odd k draws from [-span, span], even
        // k from [0, span]. Tiny spreads make many repeats, the wide one makes sums that are
        // mostly distinct.
        const long long span = k % 3 == 0 ? 3 : k % 3 == 1 ? 50
                                                           : 100000;
        out.push_back(random_values(rng, n, k % 2 ? -span : 0, span));
    }
    return out;
}

TEST(SubsetWithSum, MatchesBruteForceOnEveryTotal)
{
    for (const auto &values : small_problems()) {
        const Problem p(values);
        const auto oracle = brute_force(p);
        // lo is the sum of the negatives and hi that of the positives, so every subset sum lies in
        // [lo, hi]; {7, -7, 0, 1, -1, 100} gives -8 and 108.
        long long lo = 0, hi = 0;
        for (long long x : values)
            (x < 0 ? lo : hi) += x;
        std::set<long long> totals;
        // Consecutive totals just past both ends, capped at 400 so wide problems stop early; every
        // sum that is reached is added after.
        for (long long t = lo - 2; t <= hi + 2 && totals.size() < 400; t++)
            totals.insert(t);
        for (const auto &[t, subsets] : oracle)
            totals.insert(t);
        for (long long t : totals) {
            // idx holds a stray 99 and found starts true, so the call must overwrite both: an
            // unfound total has to leave idx empty.
            Indices idx{99};
            bool found = true;
            ASSERT_EQ(pemu::subset_with_sum(p.mag.data(), p.neg.data(), p.mag.size(),
                                            t, idx, &found, nullptr),
                      0);
            // found must be true exactly when brute force has some subset for t.
            EXPECT_EQ(found, oracle.count(t) == 1) << "total " << t;
            if (found)
                expect_answer(p, t, idx);
            else
                EXPECT_TRUE(idx.empty());
        }
    }
}

TEST(SubsetWithSum, TotalsFarBeyondAnySum)
{
    // Subset sums here lie in [-2, 4], so each total below is far outside them, some past 64 bits.
    const Problem p({1, -2, 3});
    for (wide_int t : {wide_int(1) << 64, -(wide_int(1) << 64), wide_int(1) << 100,
                       wide_int(UINT64_MAX), -wide_int(UINT64_MAX)}) {
        Indices idx;
        bool found = true;
        ASSERT_EQ(pemu::subset_with_sum(p.mag.data(), p.neg.data(), 3, t, idx, &found,
                                        nullptr),
                  0);
        EXPECT_FALSE(found);
    }
    // Magnitudes reaching 2**64 - 1 exactly, the negative one included.
    const std::vector<uint64_t> mag = {UINT64_MAX - 1, 1};
    // The second value is -1: (2**64 - 2) - 1 is UINT64_MAX - 2, reached only by taking both.
    const std::vector<uint8_t> neg = {0, 1};
    Indices idx;
    bool found = false;
    ASSERT_EQ(pemu::subset_with_sum(mag.data(), neg.data(), 2, wide_int(UINT64_MAX - 2),
                                    idx, &found, nullptr),
              0);
    EXPECT_TRUE(found);
    EXPECT_EQ(idx, (Indices{0, 1}));
}

TEST(SubsetWithSum, RefusesMagnitudesPast64Bits)
{
    // Each magnitude fits, but together they reach 2**64, so the call fails with -1 though the
    // empty subset makes 0.
    const std::vector<uint64_t> mag = {uint64_t(1) << 63, uint64_t(1) << 63};
    const std::vector<uint8_t> neg = {0, 1};
    // Zeroed so the message search stays defined even if nothing is written.
    char err[PEMU_ERR_BUF_SIZE] = {0};
    Indices idx;
    bool found = true;
    EXPECT_EQ(pemu::subset_with_sum(mag.data(), neg.data(), 2, 0, idx, &found, err), -1);
    EXPECT_FALSE(found);
    EXPECT_NE(std::string(err).find("2**64"), std::string::npos) << err;
}

// Problems large enough that the search splits them over the bitset solver:
// which totals are reached comes from a complete solve of the same values.
TEST(SubsetWithSum, SplitSearchAgreesWithTheBitsetSolver)
{
    std::mt19937_64 rng(7);
    struct Case {
        size_t n;
        long long hi, step;
    };
    // Each case is a count, an upper bound of the draws and a step that every value is multiplied
    // by.
    for (const Case c : {Case{300, 3000, 3}, Case{120, 200000, 2}, Case{2000, 60, 1},
                         Case{60, 400000, 5}}) {
        std::vector<long long> values = random_values(rng, c.n, 0, c.hi);
        for (auto &x : values)
            x *= c.step; // totals off the step are never reached
        // Every case has at least 60 values, so indices 3, 4 and 5 exist.
        values[3] = 0;
        values[5] = values[4]; // a zero and a repeat
        const Problem p(values);
        // all is the highest sum; the values are nonnegative, so every neg flag is 0.
        uint64_t all = 0;
        for (uint64_t m : p.mag)
            all += m;
        // The bitset is sized for sums up to all; words goes in as its size.
        std::vector<uint64_t> set(pemu::words_for_total(all));
        size_t words = set.size();
        // The complete solve marks each reachable sum t as bit t & 63 of word t >> 6; t = 130 is
        // bit 2 of word 2.
        ASSERT_EQ(_fmss_solve(p.mag.data(), p.mag.size(), set.data(), &words, nullptr), 0);
        // Both ends, the middle, and 60 random totals in [0, all].
        std::vector<uint64_t> totals = {0, 1, 2, 3, all, all - 1, all - 2, all - 3,
                                        all / 2, all / 2 + 1};
        for (int k = 0; k < 60; k++)
            totals.push_back(rng() % (all + 1));
        for (uint64_t t : totals) {
            Indices idx;
            bool found = false;
            ASSERT_EQ(pemu::subset_with_sum(p.mag.data(), p.neg.data(), p.mag.size(), t,
                                            idx, &found, nullptr),
                      0);
            // found must agree with the complete solve's bit for t.
            EXPECT_EQ(found, bool((set[t >> 6] >> (t & 63)) & 1))
                << "n " << c.n << " total " << t;
            if (found)
                expect_answer(p, t, idx);
        }
    }
}

// Negatives shift the problem: every sum of a mixed list, found by the split
// search too.
TEST(SubsetWithSum, MixedSignsOnTheSplitPath)
{
    std::mt19937_64 rng(11);
    // 400 values in [-5000, 5000], so the search must handle negatives while splitting.
    std::vector<long long> values = random_values(rng, 400, -5000, 5000);
    const Problem p(values);
    for (int k = 0; k < 40; k++) {
        // A total some subset makes, and one beyond every subset.
        Indices pick;
        // A random pick, so its sum is reachable by construction.
        for (size_t i = 0; i < values.size(); i++)
            if (rng() & 1)
                pick.push_back(i);
        const wide_int t = p.sum_of(pick);
        Indices idx;
        bool found = false;
        ASSERT_EQ(pemu::subset_with_sum(p.mag.data(), p.neg.data(), p.mag.size(), t,
                                        idx, &found, nullptr),
                  0);
        ASSERT_TRUE(found);
        expect_answer(p, t, idx);
    }
    // hi sums the positives; no subset exceeds it, so hi + 1 is never reached.
    long long hi = 0;
    for (long long x : values)
        hi += x > 0 ? x : 0;
    Indices idx;
    bool found = true;
    ASSERT_EQ(pemu::subset_with_sum(p.mag.data(), p.neg.data(), p.mag.size(), hi + 1,
                                    idx, &found, nullptr),
              0);
    EXPECT_FALSE(found);
}

// Records every progress fraction and counts cancel queries; stop_after -1 never stops.
struct WatchLog {
    std::vector<double> fractions;
    int asked = 0, stop_after = -1;
};

/* A watch that records progress in log and says stop once asked more than
 * log.stop_after times (never while it is negative). */
pemu_watch_t logging_watch(WatchLog &log)
{
    pemu_watch_t watch{};
    // Queries are counted only while stop_after is nonnegative; with stop_after 0 the very first
    // query says stop.
    watch.cancel = [](void *u) {
        auto *l = static_cast<WatchLog *>(u);
        return int(l->stop_after >= 0 && ++l->asked > l->stop_after);
    };
    // Both callbacks reach log through a pointer, so log must outlive every use of the watch.
    watch.cancel_user = &log;
    watch.progress = [](double f, void *u) { static_cast<WatchLog *>(u)->fractions.push_back(f); };
    watch.progress_user = &log;
    return watch;
}

TEST(SubsetWithSum, ProgressGrowsToOneAndCancelStops)
{
    std::mt19937_64 rng(3);
    // All values positive, so no sign flags are passed: neg is nullptr.
    const Problem p(random_values(rng, 1000, 1, 5000));
    uint64_t all = 0;
    for (uint64_t m : p.mag)
        all += m;
    WatchLog log;
    const pemu_watch_t watch = logging_watch(log);
    Indices idx;
    bool found = false;
    ASSERT_EQ(pemu::subset_with_sum(p.mag.data(), nullptr, p.mag.size(), all / 3, idx,
                                    &found, nullptr, &watch),
              0);
    ASSERT_TRUE(found);
    // At least two reports, never decreasing, from no less than 0 up to exactly 1.0.
    ASSERT_GE(log.fractions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(log.fractions.begin(), log.fractions.end()));
    EXPECT_EQ(log.fractions.back(), 1.0);
    EXPECT_GE(log.fractions.front(), 0.0);

    // The watch still points at log, so resetting log in place changes what the watch does.
    log = WatchLog{};
    log.stop_after = 0; // asked at once, then about every 20 ms
    char err[PEMU_ERR_BUF_SIZE] = {0};
    // A cancel on the first query fails the search with -1, no answer and a fixed message.
    EXPECT_EQ(pemu::subset_with_sum(p.mag.data(), nullptr, p.mag.size(), all / 3, idx,
                                    &found, err, &watch),
              -1);
    EXPECT_FALSE(found);
    EXPECT_STREQ(err, "[Local failure] cancelled");
}

// ---- every subset ----------------------------------------------------------

std::vector<Indices> enumerate_all(const Problem &p, wide_int total,
                                   uint64_t budget = UINT64_MAX)
{
    // Creates the enumerator, drains next until it reports the end, and checks that the end stays
    // the end.
    std::unique_ptr<pemu::subset_enumerator> e;
    EXPECT_EQ(pemu::subset_enumerator::create(p.mag.data(), p.neg.data(), p.mag.size(),
                                              total, budget, &e, nullptr),
              pemu::subset_enumerator::made::ok);
    std::vector<Indices> out;
    // A failed create leaves e empty; the EXPECT above has already recorded that.
    if (!e)
        return out;
    Indices idx;
    while (e->next(idx))
        out.push_back(idx);
    EXPECT_FALSE(e->next(idx)) << "an ended walk stays ended";
    // Where none exists, the tables may never have been made.
    const uint64_t planned =
        pemu::enumeration_table_bytes(p.mag.data(), p.neg.data(), p.mag.size(), total);
    // Sizes are compared only when answers came or tables were made; then they must match the
    // planned byte count.
    if (!out.empty() || e->table_bytes() != 0) {
        EXPECT_EQ(e->table_bytes(), planned);
    }
    return out;
}

TEST(SubsetEnumerator, EverySubsetExactlyOnce)
{
    for (const auto &values : small_problems()) {
        // Skips the twelve-value problems.
        if (values.size() > 10)
            continue; // keeps the run short; 2**10 subsets per total at most
        const Problem p(values);
        const auto oracle = brute_force(p);
        long long lo = 0, hi = 0;
        for (long long x : values)
            (x < 0 ? lo : hi) += x;
        // Totals just outside [lo, hi], both ends, 0, and every reached sum.
        std::set<long long> totals = {lo - 1, hi + 1, 0, lo, hi};
        for (const auto &[t, subsets] : oracle)
            totals.insert(t);
        for (long long t : totals) {
            const auto got = enumerate_all(p, t);
            // Equal sizes of the set and the list mean no subset came twice; the set must then
            // equal brute force's.
            const std::set<Indices> unique(got.begin(), got.end());
            EXPECT_EQ(unique.size(), got.size()) << "a subset came twice, total " << t;
            const auto it = oracle.find(t);
            EXPECT_EQ(unique, it == oracle.end() ? std::set<Indices>{} : it->second)
                << "total " << t << ", " << values.size() << " values";
        }
    }
}

// The walk's order: index by index, a value taken before it is left out
// (a negative taken being one left out of the subset).
std::vector<Indices> in_walk_order(const Problem &p, const std::set<Indices> &subsets)
{
    // took[i] is 1 when the walk takes value i: a positive in the subset, or a negative left out.
    // Sorting keys in descending order puts the 1 first at the first index that differs. For {2,
    // -3}: {0} (1,1), {0,1} (1,0), {} (0,1), {1} (0,0).
    std::vector<std::pair<std::vector<uint8_t>, Indices>> keyed;
    for (const Indices &idx : subsets) {
        std::vector<uint8_t> took(p.neg);
        for (size_t i : idx)
            took[i] = !p.neg[i];
        keyed.emplace_back(took, idx);
    }
    std::sort(keyed.begin(), keyed.end(), std::greater<>());
    std::vector<Indices> out;
    for (const auto &[took, idx] : keyed)
        out.push_back(idx);
    return out;
}

TEST(SubsetEnumerator, BothLayoutsWalkInOrder)
{
    // Many small values make levels with runs of full words, left out of
    // the tables; values of a few thousand make levels that are lists in
    // the least tables and bits in the wider ones.
    std::mt19937_64 rng(11);
    for (int k = 0; k < 12; k++) {
        // Even k: 14 values up to 60 (dense levels); odd k: 10 values up to 3000.
        const bool dense = k % 2 == 0;
        const long long hi = dense ? 60 : 3000;
        // Every third k draws signed values from [-hi, hi]; the rest are positive from [hi / 60,
        // hi].
        const long long lo = k % 3 == 2 ? -hi : hi / 60;
        std::vector<long long> values = random_values(rng, dense ? 14 : 10, lo, hi);
        // A zero at a different index each round.
        values[size_t(k) % values.size()] = 0;
        const Problem p(values);
        for (const auto &[t, subsets] : brute_force(p)) {
            // About one total in eight is checked.
            if (rng() % 8 != 0)
                continue; // a sample of the totals keeps the run short
            // least is the planned table size, given as the budget as well, so exactly enough must
            // still walk the same order as no limit.
            const uint64_t least =
                pemu::enumeration_table_bytes(p.mag.data(), p.neg.data(), p.mag.size(), t);
            const auto expected = in_walk_order(p, subsets);
            EXPECT_EQ(enumerate_all(p, t), expected) << "total " << t;
            EXPECT_EQ(enumerate_all(p, t, least), expected) << "least tables, total " << t;
        }
    }
}

TEST(SubsetEnumerator, ManyAnswersEachSummingToTheTotal)
{
    // 2**16 subsets of sixteen 1s and four zeros make 8: C(16, 8) * 2**4.
    std::vector<long long> values(16, 1);
    // Two zeros at index 5 and two at the end make 20 values.
    values.insert(values.begin() + 5, {0, 0});
    values.insert(values.end(), {0, 0});
    const Problem p(values);
    const auto got = enumerate_all(p, 8);
    // 12870 is C(16, 8), times 16 ways to pick the four zeros.
    EXPECT_EQ(got.size(), size_t(12870) * 16);
    const std::set<Indices> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    for (const auto &idx : got)
        ASSERT_TRUE(p.sum_of(idx) == 8);
}

TEST(SubsetEnumerator, LargeUnreachableTotalEndsAtOnce)
{
    std::mt19937_64 rng(5);
    // Doubling makes every value even and at least 2: 100001 is odd, so none, and only the empty
    // subset makes 0.
    std::vector<long long> values = random_values(rng, 500, 1, 1000);
    for (auto &x : values)
        x *= 2;
    const Problem p(values);
    EXPECT_TRUE(enumerate_all(p, 100001).empty());
    const auto some = enumerate_all(p, 0);
    EXPECT_EQ(some, (std::vector<Indices>{Indices{}}));
}

TEST(SubsetEnumerator, NoneIsToldWithoutLargeTables)
{
    std::mt19937_64 rng(6);
    std::vector<long long> values = random_values(rng, 400, 1, 100000);
    long long all = 0;
    for (auto &x : values)
        all += x *= 2;
    const Problem p(values);
    // All values are even, so of the two totals the odd one is never reached: next must say so
    // without tables being made, and the even one must be found.
    for (long long total : {all / 2 + 1, all / 2}) { // odd: none; even: some
        std::unique_ptr<pemu::subset_enumerator> e;
        ASSERT_EQ(pemu::subset_enumerator::create(p.mag.data(), p.neg.data(), p.mag.size(),
                                                  total, UINT64_MAX, &e, nullptr),
                  pemu::subset_enumerator::made::ok);
        Indices idx;
        EXPECT_EQ(e->next(idx), total % 2 == 0);
        EXPECT_EQ(e->table_bytes() == 0, total % 2 != 0) << "tables made for none";
    }
}

TEST(SubsetEnumerator, CancelStopsTheMakingOfTheTables)
{
    std::mt19937_64 rng(4);
    // 300 positive values; a total of 300000 is in reach.
    const Problem p(random_values(rng, 300, 1, 5000));
    WatchLog log;
    const pemu_watch_t watch = logging_watch(log);
    std::unique_ptr<pemu::subset_enumerator> e;
    char err[PEMU_ERR_BUF_SIZE] = {0};
    // The first cancel query stops the table making, so create fails and leaves e null.
    log.stop_after = 0; // asked at once
    EXPECT_EQ(pemu::subset_enumerator::create(p.mag.data(), p.neg.data(), p.mag.size(),
                                              300000, UINT64_MAX, &e, err, &watch),
              pemu::subset_enumerator::made::failed);
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(err, "[Local failure] cancelled");
    // stop_after is back to -1, so the same watch lets the second create finish.
    log = WatchLog{};
    ASSERT_EQ(pemu::subset_enumerator::create(p.mag.data(), p.neg.data(), p.mag.size(),
                                              300000, UINT64_MAX, &e, err, &watch),
              pemu::subset_enumerator::made::ok);
    Indices idx;
    ASSERT_TRUE(e->next(idx));
    EXPECT_TRUE(p.sum_of(idx) == 300000);
}

TEST(SubsetEnumerator, RefusesTablesOverTheBudgetBeforeAnyWork)
{
    std::mt19937_64 rng(9);
    const Problem p(random_values(rng, 200, -100000, 100000));
    // The planned bytes for this total; one byte less is refused before any work, with a message
    // naming the byte count and PEMU_MAX_MEMORY.
    const uint64_t need =
        pemu::enumeration_table_bytes(p.mag.data(), p.neg.data(), p.mag.size(), 12345);
    ASSERT_GT(need, 0u);
    std::unique_ptr<pemu::subset_enumerator> e;
    char err[PEMU_ERR_BUF_SIZE] = {0};
    EXPECT_EQ(pemu::subset_enumerator::create(p.mag.data(), p.neg.data(), p.mag.size(),
                                              12345, need - 1, &e, err),
              pemu::subset_enumerator::made::too_big);
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(std::string(err).find(std::to_string(need) + " bytes"), std::string::npos)
        << err;
    EXPECT_NE(std::string(err).find("PEMU_MAX_MEMORY"), std::string::npos) << err;
    ASSERT_EQ(pemu::subset_enumerator::create(p.mag.data(), p.neg.data(), p.mag.size(),
                                              12345, need, &e, err),
              pemu::subset_enumerator::made::ok);
    Indices idx;
    ASSERT_TRUE(e->next(idx));
    EXPECT_TRUE(p.sum_of(idx) == 12345);
    // The tables stay within n bits for each remainder of the shorter side.
    uint64_t all = 0;
    for (uint64_t m : p.mag)
        all += m;
    uint64_t negs = 0;
    for (size_t i = 0; i < p.mag.size(); i++)
        negs += p.neg[i] ? p.mag[i] : 0;
    // Taking a negative equals leaving out its magnitude, so the total shifts by the negatives
    // into an all-positive problem with t = 12345 + negs; complements make min(t, all - t) the
    // shorter side. For side 640 the bound is (10 + 2) * 8 = 96 bytes per value.
    const uint64_t t = 12345 + negs, side = std::min(t, all - t);
    EXPECT_LE(need, p.mag.size() * ((side >> 6) + 2) * 8);
}

TEST(SubsetEnumerator, BudgetFromTheEnvironment)
{
    pemu_test::EnvGuard guard({"PEMU_MAX_MEMORY"});
    unsetenv("PEMU_MAX_MEMORY");
    // With the variable unset, the fallback must exceed 1 MiB.
    const uint64_t fallback = pemu::max_memory_budget();
    EXPECT_GT(fallback, uint64_t(1) << 20);
    setenv("PEMU_MAX_MEMORY", "123456789", 1);
    EXPECT_EQ(pemu::max_memory_budget(), 123456789u);
    // An empty string, zero, a suffix, a sign, a leading blank or an overflowing number each give
    // the fallback.
    for (const char *bad : {"", "0", "12k", "-5", " 7", "99999999999999999999999"}) {
        setenv("PEMU_MAX_MEMORY", bad, 1);
        EXPECT_EQ(pemu::max_memory_budget(), fallback) << "'" << bad << "'";
    }
}

} // namespace
