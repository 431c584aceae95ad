/* Values in a narrow band: b + d each, with every offset d together short
 * of b, so that the sums of k values form a cluster of their own. */
#ifndef PEMU_SOLVER_BAND_H
#define PEMU_SOLVER_BAND_H

#include <stddef.h>
#include <stdint.h>

#include "solver/fmss_kernels.h"
#include "solver/watch.h"

namespace pemu::solver {

enum class band_outcome { not_band,
                          solved,
                          stopped };

/* For items (ascending, n of them, summing to total) that form such
 * clusters: writes their sums into buf, all total / 64 + 1 words (solved).
 * not_band when they do not, when solving each count apart would not pay,
 * when the clusters lie too close to grow in place or their bookkeeping
 * cannot be had: buf is then the caller's to fill. stopped when the watch
 * said so. */
band_outcome solve_band(const uint64_t *items, size_t n, uint64_t total, uint64_t *buf,
                        const fmss::kernel_family &kernels, solve_watch &watch);

} // namespace pemu::solver

#endif
