/* Values in a narrow band: b + d each, with every offset d together short
 * of b, so that the sums of k values form a cluster of their own. */
#ifndef PEMU_SOLVER_BAND_H
#define PEMU_SOLVER_BAND_H

#include <stddef.h>
#include <stdint.h>

namespace pemu::solver {

/* For items (ascending, n of them, summing to total) that form such
 * clusters: writes their sums into buf, all total / 64 + 1 words, and
 * returns true. False, with nothing written, when they do not, or when
 * tables per count would not pay. */
bool solve_band(const uint64_t *items, size_t n, uint64_t total, uint64_t *buf);

} // namespace pemu::solver

#endif
