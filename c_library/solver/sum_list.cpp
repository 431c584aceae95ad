/* Writing a result from the sorted list of sums. */
#include "solver/sum_list.h"

#include <string.h>

namespace pemu::solver {

std::atomic<bool> sum_list_allowed{true};

void write_from_list(uint64_t *buf, size_t lo, size_t hi, const uint64_t *sums,
                     size_t n, uint64_t g, uint64_t t)
{
    /* A few sums in a long range: blocks of the range shared among them,
     * so that a large one is cleared as one (the C library then streams
     * it out, past the cache, as fast as the floor). */
    const size_t block = std::max(size_t(512), (hi - lo) / (2 * n + 1));
    const uint64_t first = uint64_t(lo) << 6; /* <= t */
    /* Sums from the first bit on, ascending; mirrors, ascending as j falls. */
    size_t i = size_t(std::lower_bound(sums, sums + n, first / g + (first % g != 0)) - sums);
    size_t j = size_t(std::upper_bound(sums, sums + n, (t - first) / g) - sums);
    for (size_t w0 = lo; w0 < hi; w0 += block) {
        const size_t len = std::min(block, hi - w0);
        const uint64_t end = uint64_t(w0 + len) << 6; /* first bit after */
        uint64_t *blk = buf + w0;
        memset(blk, 0, len * 8);
        for (uint64_t d; i < n && (d = sums[i] * g) < end; i++)
            blk[(d >> 6) - w0] |= uint64_t(1) << (d & 63);
        for (uint64_t d; j > 0 && (d = t - sums[j - 1] * g) < end; j--)
            blk[(d >> 6) - w0] |= uint64_t(1) << (d & 63);
    }
}

} // namespace pemu::solver
