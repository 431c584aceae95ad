/* The sums of a local solve below a bound, whatever the values' total: a
 * window of the result bitset, at the cost of a bitset of its own size. */
#ifndef PEMU_SOLVER_WINDOW_H
#define PEMU_SOLVER_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include "hdr/pemu_lib.h"
#include "pemu_internal.h"

namespace pemu::solver {

/* Words of a window of stop bits: ceil(stop / 64). */
inline size_t window_words(uint64_t stop) { return size_t(stop / 64 + (stop % 64 != 0)); }

/* The sums below stop of values (their total may pass 2**64 - 1; values of
 * stop or more add nothing) into result's window_words(stop) words, bits at
 * or above stop clear. -1 with a "[Local failure] " message in err_buf (may
 * be NULL); watch (may be NULL) as for solve(). */
pemu_status_t solve_below(const uint64_t *values, size_t count, uint64_t stop,
                          uint64_t *result, char *err_buf, const pemu_watch_t *watch);

} // namespace pemu::solver

#endif
