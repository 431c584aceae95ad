/* The distinct subset sums in a window, ascending, as 64-bit numbers: for
 * values whose total lies far beyond any bitset. */
#ifndef PEMU_SOLVER_SPARSE_SUMS_H
#define PEMU_SOLVER_SPARSE_SUMS_H

#include <stddef.h>
#include <stdint.h>

#include "hdr/pemu_lib.h"
#include "pemu_internal.h"
#include "pemu_plumbing.h"

namespace pemu::solver {

/* Every distinct subset sum s of values with start <= s <= last, ascending,
 * in *out (malloc'ed, *n of them; may be NULL when n is 0). The method
 * follows the predicted count (*predicted: the sums up to last, at most):
 * the window bitset where they are dense, else sorted lists of sums merged
 * an item at a time. When that method's memory would pass budget bytes,
 * -1 with *too_big set and the message naming the prediction, before
 * anything large is allocated. Else -1 with a "[Local failure] " message in
 * err_buf (may be NULL); watch (may be NULL) as for solve(). */
pemu_status_t sums_between(const uint64_t *values, size_t count, uint64_t start,
                           uint64_t last, uint64_t budget, pemu::malloc_ptr<uint64_t[]> *out,
                           size_t *n, uint64_t *predicted, bool *too_big, char *err_buf,
                           const pemu_watch_t *watch);

} // namespace pemu::solver

#endif
