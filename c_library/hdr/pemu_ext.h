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

/* Every solve returns 0, or -1 with *failure filled; watch may be NULL. */

/* Bitset of values into result (*result_words: capacity in, words out); local or remote by PEMU_KILLSWITCH. */
pemu_status_t pemu_solve_bitset(const uint64_t *values, size_t count, uint64_t *result,
                                size_t *result_words, const pemu_watch_t *watch,
                                pemu_failure_t *failure);

/* Words of a window of stop bits: ceil(stop / 64). */
size_t pemu_window_words(uint64_t stop);

/* Sums below stop into result's pemu_window_words(stop) words, in-process, whatever the total. */
pemu_status_t pemu_solve_window(const uint64_t *values, size_t count, uint64_t stop,
                                uint64_t *result, const pemu_watch_t *watch,
                                pemu_failure_t *failure);

/* Distinct sums in [start, last] ascending, in-process: *sums is malloc'ed, the caller frees it. */
pemu_status_t pemu_solve_sums(const uint64_t *values, size_t count, uint64_t start,
                              uint64_t last, uint64_t **sums, size_t *n,
                              const pemu_watch_t *watch, pemu_failure_t *failure);

/* One subset summing to total: ascending indices (caller's room for count), *found 0 if none; local or remote. */
pemu_status_t pemu_solve_subset(const uint64_t *magnitudes, const uint8_t *negative,
                                size_t count, __int128 total, size_t *indices, size_t *n,
                                int *found, const pemu_watch_t *watch,
                                pemu_failure_t *failure);

/* A walk over every subset summing to total, in-process. */
typedef struct pemu_subsets pemu_subsets_t;

/* New walk, tables made within PEMU_MAX_MEMORY, owned by the caller (pemu_subsets_free); NULL on failure. */
pemu_subsets_t *pemu_subsets_start(const uint64_t *magnitudes, const uint8_t *negative,
                                   size_t count, __int128 total, const pemu_watch_t *watch,
                                   pemu_failure_t *failure);

/* Next subset's indices into the caller's room for count: 1, 0 once all were given, -1 out of memory. */
int pemu_subsets_next(pemu_subsets_t *walk, size_t *indices, size_t *n);

/* Ends a walk; NULL is fine. */
void pemu_subsets_free(pemu_subsets_t *walk);

/* A diagnostic printed as the library's own (standard output, printable; silent under PEMU_QUIET=1 and once pemu_shutdown has run). */
__attribute__((format(printf, 1, 2))) void pemu_say(const char *fmt, ...);

/* What to add to a failure's message for its reader, cut to note[0..cap); its length, 0 for nothing. */
size_t pemu_failure_note(const char *message, char *note, size_t cap);

/* Huge-page advice for a large block written front to back. */
void pemu_advise_huge_pages(void *start, size_t bytes);

/* 1 when a request made now is solved in-process (PEMU_KILLSWITCH=1), else 0. */
int pemu_solves_in_process(void);

#ifdef __cplusplus
}
#endif

#endif /* PEMU_EXT_H */
