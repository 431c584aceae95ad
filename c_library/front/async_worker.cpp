/* Asynchronous requests: one thread each, which solves and calls back
 * exactly once. Threads are joined, not detached: at exit the TLS library's
 * own exit handler frees per-thread state that a thread still ending would
 * free too, so the host's exit waits until every worker is gone. */
#include "front/front.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pemu_internal.h"
#include "remote/admission.h"

namespace pemu::front {

namespace {

struct async_request {
    uint64_t *values; /* owned: freed once the solve is over */
    size_t count;
    callback_t callback;
    void *user;
};

/* The workers started and not yet joined. */
struct worker_roll {
    std::mutex mu;
    std::condition_variable ended_cv;
    size_t running = 0;           /* started, not yet past their last step */
    std::vector<pthread_t> ended; /* past it: joining them takes no time */
};

/* Never destroyed: a worker that outlived the exit's bounded wait may still
 * sign off while the exit runs the destructors of statics. A forked child
 * starts a roll of its own: the parent's workers are not its threads, and
 * the lock may have been held by one of them at the fork. */
worker_roll *the_roll = NULL;
pthread_once_t roll_once = PTHREAD_ONCE_INIT;

void fresh_roll(void) { the_roll = new worker_roll; }

void first_roll(void)
{
    fresh_roll();
    pthread_atfork(NULL, NULL, fresh_roll);
}

worker_roll &roll()
{
    pthread_once(&roll_once, first_roll);
    return *the_roll;
}

/* Joins the workers that have signed off, outside the lock. */
void join_ended(std::unique_lock<std::mutex> &lock)
{
    std::vector<pthread_t> ended;
    ended.swap(roll().ended);
    lock.unlock();
    for (pthread_t t : ended)
        pthread_join(t, NULL);
    lock.lock();
}

void sign_off(void)
{
    worker_roll &r = roll();
    std::lock_guard<std::mutex> lock(r.mu);
    r.ended.push_back(pthread_self());
    if (--r.running == 0)
        r.ended_cv.notify_all();
}

/* A request nobody will hear of once the host is closing. */
int closing_cancel(void *) { return pemu::remote::closing_now() ? 1 : 0; }

} // namespace

pemu_status_t join_workers(std::chrono::steady_clock::time_point deadline)
{
    worker_roll &r = roll();
    std::unique_lock<std::mutex> lock(r.mu);
    const bool idle =
        r.ended_cv.wait_until(lock, deadline, [&] { return r.running == 0; });
    join_ended(lock);
    return idle ? 0 : -1;
}

void deliver_local_failure(callback_t callback, void *user, const char *msg)
{
    char err_buf[PEMU_ERR_BUF_SIZE];
    _safe_copy_to_err_buff(msg, err_buf);
    /* The callback frees both; a NULL result is fine for free(). */
    uint64_t *words = static_cast<uint64_t *>(calloc(1, sizeof(uint64_t)));
    char *text = strdup(err_buf);
    callback(-1, words, words != NULL ? 1 : 0, user, text);
}

void run_request(void *record)
{
    async_request req = *static_cast<async_request *>(record);
    free(record);

    char err_buf[PEMU_ERR_BUF_SIZE];
    err_buf[0] = '\0';
    uint64_t *buffer = NULL;
    size_t words = 1;
    pemu_status_t status = -1;

    uint64_t total = 0;
    if (pemu::checked_total(req.values, req.count, &total, err_buf) != 0) {
        /* the message is in err_buf */
    } else if ((buffer = static_cast<uint64_t *>(calloc(
                    pemu::words_for_total(total), sizeof(uint64_t)))) == NULL) {
        _safe_copy_to_err_buff("[Local failure] result buffer allocation failed",
                               err_buf);
    } else {
        words = pemu::words_for_total(total);
        request bits = {};
        bits.kind = kind::bitset;
        bits.values = req.values, bits.count = req.count;
        /* Local solves stop at the host's exit too, which waits for them;
         * remote calls see the closing already, and keep their pauses
         * whole without a hook. */
        const pemu_watch_t closing = {closing_cancel, NULL, NULL, NULL};
        if (keep_local())
            bits.watch = &closing;
        answer out;
        out.words = buffer, out.word_count = &words;
        pemu_failure_kind_t why; /* the callback hears only the message */
        status = solve(bits, out, err_buf, &why);
    }
    free(req.values);

    char *text = NULL;
    if (status != 0) {
        status = -1;
        text = strdup(err_buf); /* may be NULL under memory pressure */
    }
    req.callback(status, buffer, buffer != NULL ? words : 0, req.user, text);
    sign_off();
}

const char *start_worker(uint64_t *values, size_t count, callback_t callback,
                         void *user)
{
    async_request *req =
        static_cast<async_request *>(malloc(sizeof(async_request)));
    if (req == NULL)
        return "[Local failure] request allocation failed";
    *req = async_request{values, count, callback, user};

    worker_roll &r = roll();
    {
        std::unique_lock<std::mutex> lock(r.mu);
        join_ended(lock); /* so that ended workers do not pile up */
        r.running++;
    }
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        /* The callback runs arbitrary Python code on this thread: give it at
         * least the stack of an ordinary Python thread (the default), and
         * never less than the gzip decoder needs when the default is tiny. */
        const size_t min_stack = size_t{1} << 20;
        size_t stack = 0;
        if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack < min_stack)
            pthread_attr_setstacksize(&attr, min_stack);
        rc = pthread_create(&thread, &attr,
                            fetch_complete_subset_sum_async_helper, req);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(r.mu);
        if (--r.running == 0)
            r.ended_cv.notify_all();
        free(req);
        return "[Local failure] worker thread failed to start";
    }
    return NULL;
}

} // namespace pemu::front
