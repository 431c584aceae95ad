/* The front door's machinery: the one request record every call fills, the
 * path it takes, and the worker of an asynchronous one. */
#ifndef PEMU_FRONT_H
#define PEMU_FRONT_H

#include <chrono>
#include <memory>
#include <vector>

#include "hdr/pemu_ext.h"
#include "hdr/pemu_lib.h"
#include "pemu_plumbing.h"

namespace pemu {
class subset_enumerator;
}

namespace pemu::front {

/* What a call asks for. */
enum class kind {
    bitset,  /* every sum, as bits: local or remote */
    window,  /* the bits below stop: in-process */
    sums,    /* the sums in [start, stop], listed: in-process */
    subset,  /* one subset summing to total: local or remote */
    subsets, /* a walk over every such subset: in-process */
};

/* One request; everything is borrowed from the caller. */
struct request {
    enum kind kind;
    const uint64_t *values;  /* magnitudes for the subset kinds */
    const uint8_t *negative; /* subset kinds: sign flags, or NULL */
    size_t count;
    __int128 total;            /* subset kinds: the total sought */
    uint64_t start, stop;      /* window: stop; sums: start and the last sum */
    const pemu_watch_t *watch; /* may be NULL */
};

/* What a request answers; a call reads the members of its kind. */
struct answer {
    uint64_t *words = NULL;            /* bitset, window: the caller's buffer */
    size_t *word_count = NULL;         /* bitset: capacity in, words written out */
    pemu::malloc_ptr<uint64_t[]> sums; /* sums: n of them */
    size_t n = 0;
    std::vector<size_t> indices; /* subset: when found */
    bool found = false;
    std::unique_ptr<pemu::subset_enumerator> walk; /* subsets */
    answer();
    ~answer();
};

/* Solves req into out: 0, or -1 with the message in err_buf (may be NULL)
 * and why in *why. */
pemu_status_t solve(const request &req, answer &out, char *err_buf,
                    pemu_failure_kind_t *why);

/* Starts the worker of one request. NULL once it runs (it then owns
 * values), else what failed; nothing is taken over then. */
const char *start_worker(uint64_t *values, size_t count, callback_t callback,
                         void *user);

/* Hands a failure to the callback without a result; used when the request
 * cannot even start, so that the caller's user pointer is still released. */
void deliver_local_failure(callback_t callback, void *user, const char *msg);

/* Waits until every worker has ended and joins them: 0, or -1 when some
 * still ran at deadline. */
pemu_status_t join_workers(std::chrono::steady_clock::time_point deadline);

/* The worker's body: sizes the result, solves, calls back once. Takes
 * ownership of the record. */
void run_request(void *record);

} // namespace pemu::front

#endif
