/* The front door: every request, whatever its kind, takes its path here,
 * and its failure gets its kind here. */
#include "front/front.h"

#include <new>

#include "pemu_internal.h"
#include "remote/client.h"
#include "remote/subset_exchange.h"
#include "solver/sparse_sums.h"
#include "solver/subset.h"
#include "solver/window.h"

namespace pemu::front {

answer::answer() = default;
answer::~answer() = default;

namespace {

/* The caller's watch, with a record of whether its cancel ended the call:
 * a cancelled call must not pass for one that ran out of memory. */
struct cancel_record {
    const pemu_watch_t *outer;
    bool said_stop;
};

int ask_cancel(void *user)
{
    cancel_record *r = static_cast<cancel_record *>(user);
    if (r->outer->cancel(r->outer->cancel_user) == 0)
        return 0;
    r->said_stop = true;
    return 1;
}

void tell_end(const pemu_watch_t *watch)
{
    if (watch != NULL && watch->progress != NULL)
        watch->progress(1.0, watch->progress_user);
}

/* The magnitudes' sum must fit 64 bits: the subset searches size their
 * tables by it. */
pemu_status_t checked_magnitudes(const request &req, char *err_buf)
{
    uint64_t sum;
    if (!pemu::sum_values(req.values, req.count, &sum))
        return pemu::fail("[Local failure] the values' magnitudes sum to 2**64 or more",
                          err_buf);
    return 0;
}

/* The path of req. *why is set where the failing step says its kind. */
pemu_status_t take_path(const request &req, answer &out, char *err_buf,
                        const pemu_watch_t *watch, bool *remote,
                        pemu_failure_kind_t *why)
{
    *why = PEMU_FAILED_INPUT;
    switch (req.kind) {
    case kind::bitset: {
        uint64_t total = 0;
        if (pemu::checked_total(req.values, req.count, &total, err_buf) != 0)
            return -1;
        /* The switch is read once: the path taken and the failure's kind
         * must agree. */
        *remote = !keep_local();
        *why = PEMU_FAILED_MEMORY;
        /* Through the local solver's own entry, the watched form of
         * fmss_complete_subset_sum: the plain one has no room for the watch
         * or for an out-of-memory message. */
        if (!*remote)
            return _fmss_solve_summed(req.values, req.count, total, out.words,
                                      out.word_count, err_buf, watch);
        const pemu_status_t status = pemu::remote::fetch(
            req.values, req.count, total, out.words, out.word_count, err_buf, watch);
        /* The service says nothing of how far it is: only the end. */
        if (status == 0)
            tell_end(watch);
        return status;
    }
    case kind::window:
        *why = PEMU_FAILED_MEMORY;
        return pemu::solver::solve_below(req.values, req.count, req.stop, out.words,
                                         err_buf, watch);
    case kind::sums: {
        uint64_t predicted = 0;
        bool too_big = false;
        *why = PEMU_FAILED_MEMORY;
        return pemu::solver::sums_between(req.values, req.count, req.start, req.stop,
                                          pemu::max_memory_budget(), &out.sums, &out.n,
                                          &predicted, &too_big, err_buf, watch);
    }
    case kind::subset: {
        if (checked_magnitudes(req, err_buf) != 0)
            return -1;
        *why = PEMU_FAILED_MEMORY;
        *remote = !keep_local();
        if (!*remote)
            return pemu::subset_with_sum(req.values, req.negative, req.count, req.total,
                                         out.indices, &out.found, err_buf, watch);
        const pemu_status_t status =
            pemu::remote::fetch_subset(req.values, req.negative, req.count, req.total,
                                       out.indices, &out.found, err_buf, watch);
        /* The service says nothing of how far it is: only the end. */
        if (status == 0)
            tell_end(watch);
        return status;
    }
    case kind::subsets: {
        if (checked_magnitudes(req, err_buf) != 0)
            return -1;
        *why = PEMU_FAILED_MEMORY;
        const auto made = pemu::subset_enumerator::create(
            req.values, req.negative, req.count, req.total, pemu::max_memory_budget(),
            &out.walk, err_buf, watch);
        return made == pemu::subset_enumerator::made::ok ? 0 : -1;
    }
    }
    return pemu::fail("[Local failure] unknown request", err_buf);
}

} // namespace

pemu_status_t solve(const request &req, answer &out, char *err_buf,
                    pemu_failure_kind_t *why)
{
    cancel_record record = {req.watch, false};
    pemu_watch_t watch = {NULL, NULL, NULL, NULL};
    if (req.watch != NULL) {
        watch = *req.watch;
        if (req.watch->cancel != NULL)
            watch.cancel = ask_cancel, watch.cancel_user = &record;
    }
    /* An in-process solver fails only when memory runs out or its cancel
     * said stop, once the input passed the checks above; a remote call's
     * failure is the service's, or of the way to it. */
    bool remote = false;
    pemu_status_t status;
    try {
        status = take_path(req, out, err_buf, &watch, &remote, why);
    } catch (const std::bad_alloc &) {
        status = pemu::fail("[Local failure] out of memory", err_buf);
        remote = false;
        *why = PEMU_FAILED_MEMORY;
    }
    if (status == 0)
        return 0;
    if (record.said_stop)
        *why = PEMU_FAILED_CANCELLED;
    else if (remote)
        *why = PEMU_FAILED_REMOTE;
    return -1;
}

} // namespace pemu::front
