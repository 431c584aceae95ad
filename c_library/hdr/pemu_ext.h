/* Extended interface of the pemux solver library: every kind of problem the
 * module solves, each through the one front door, and failures that say
 * their kind. C linkage; pemu_lib.h keeps the original entries. Totals of
 * signed problems are __int128 (GCC and Clang). */
#ifndef PEMU_EXT_H
#define PEMU_EXT_H

#include <stddef.h>
#include <stdint.h>

#include "pemu_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What watches a solve; every member may be NULL. Asked only on the thread
 * that called the solve: cancel about every 20 ms in-process and every
 * 100 ms of a remote wait (non-zero ends the solve, failed), progress at
 * most every 100 ms with the fraction done, and 1.0 once on a success. */
typedef struct pemu_watch {
    pemu_cancel_t cancel;
    void *cancel_user;
    pemu_progress_t progress;
    void *progress_user;
} pemu_watch_t;

/* Why a call failed. */
typedef enum pemu_failure_kind {
    PEMU_FAILED_REMOTE = 1, /* the service, the way to it, or the client's settings */
    PEMU_FAILED_MEMORY,     /* memory ran out in-process, or would pass PEMU_MAX_MEMORY */
    PEMU_FAILED_CANCELLED,  /* the watch's cancel answered non-zero */
    PEMU_FAILED_INPUT       /* values outside the call's contract */
} pemu_failure_kind_t;

/* A failed call's kind, with its message (NUL-terminated) beside it. */
typedef struct pemu_failure {
    pemu_failure_kind_t kind;
    char text[PEMU_ERR_BUF_SIZE];
} pemu_failure_t;

/* Every entry below returns 0, or -1 with *failure (never NULL) filled; the
 * caller owns every buffer it passes, watch may be NULL. */

/* The result bitset of values into result (capacity *result_words in,
 * words written out); local or remote as PEMU_KILLSWITCH says. */
pemu_status_t pemu_solve_bitset(const uint64_t *values, size_t count, uint64_t *result,
                                size_t *result_words, const pemu_watch_t *watch,
                                pemu_failure_t *failure);

/* Words of a window of stop bits: ceil(stop / 64). */
size_t pemu_window_words(uint64_t stop);

/* The sums below stop into result's pemu_window_words(stop) words, in-process;
 * the values' total may pass 2**64 - 1. */
pemu_status_t pemu_solve_window(const uint64_t *values, size_t count, uint64_t stop,
                                uint64_t *result, const pemu_watch_t *watch,
                                pemu_failure_t *failure);

/* The distinct subset sums s with start <= s <= last, ascending, into *sums
 * (malloc'ed, the caller frees it; *n of them), in-process; MEMORY before
 * anything large is made when they would pass PEMU_MAX_MEMORY. */
pemu_status_t pemu_solve_sums(const uint64_t *values, size_t count, uint64_t start,
                              uint64_t last, uint64_t **sums, size_t *n,
                              const pemu_watch_t *watch, pemu_failure_t *failure);

/* Ascending indices of one subset of the values (magnitudes, negative[i] != 0
 * for a negative one; negative may be NULL) summing to total, into indices
 * (room for count) with *n and *found = 1, or *found = 0 when none does;
 * local or remote as PEMU_KILLSWITCH says. */
pemu_status_t pemu_solve_subset(const uint64_t *magnitudes, const uint8_t *negative,
                                size_t count, __int128 total, size_t *indices, size_t *n,
                                int *found, const pemu_watch_t *watch,
                                pemu_failure_t *failure);

/* A walk over every subset summing to total, in-process. */
typedef struct pemu_subsets pemu_subsets_t;

/* A new walk (the caller frees it with pemu_subsets_free), its tables made
 * now, within PEMU_MAX_MEMORY; NULL with *failure filled. */
pemu_subsets_t *pemu_subsets_start(const uint64_t *magnitudes, const uint8_t *negative,
                                   size_t count, __int128 total, const pemu_watch_t *watch,
                                   pemu_failure_t *failure);

/* The next subset's ascending indices into indices (room for count), *n of
 * them: 1, or 0 once all were given, or -1 when memory ran out. */
int pemu_subsets_next(pemu_subsets_t *walk, size_t *indices, size_t *n);

/* Ends a walk (NULL is fine). */
void pemu_subsets_free(pemu_subsets_t *walk);

/* A diagnostic as the library prints its own: to standard output, made
 * printable, flushed, nothing when PEMU_QUIET is "1". */
__attribute__((format(printf, 1, 2))) void pemu_say(const char *fmt, ...);

/* What to add to a failure's message for its reader (libcurl's own text,
 * what to do), cut to fit note[0..cap); its length, 0 when nothing. */
size_t pemu_failure_note(const char *message, char *note, size_t cap);

/* Advice that a large block written front to back be backed by huge pages. */
void pemu_advise_huge_pages(void *start, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* PEMU_EXT_H */
