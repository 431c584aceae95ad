/* One remote call: preparation, admission, then the two phases on one
 * handle. */
#include "remote/client.h"

#include "pemu_internal.h"

#include "remote/answer.h"
#include "remote/config.h"
#include "remote/decode.h"
#include "remote/exchange.h"
#include "remote/poll.h"
#include "remote/submit.h"

namespace pemu::remote {

// What can fail without traffic comes first: the submit headers, then the configuration. The
// admission is held until return, and the handle, declared after it, is released before it, so the
// count that shut_down waits on covers the handle's whole life.
pemu_status_t run_exchange(const exchange &x, char *err_buf,
                           const pemu_watch_t *watch)
{
    /* Everything that can fail without traffic fails before any. */
    const char *why = NULL;
    curl_slist_ptr submit_headers(key_headers(1, &why));
    if (!submit_headers)
        return pemu::fail(why, err_buf);
    // The cancel hook and its user data come from the watch; without a watch only shutdown can
    // cancel the call.
    remote_call call = {{},
                        {watch != NULL ? watch->cancel : NULL,
                         watch != NULL ? watch->cancel_user : NULL},
                        err_buf,
                        NULL};
    why = take_config(&call.config);
    if (why != NULL)
        return pemu::fail(why, err_buf);

    admission admitted;
    if (!admitted.admitted())
        return pemu::fail(kCancelled, err_buf);
    init_curl_once();
    curl_handle_ptr handle(curl_easy_init());
    if (!handle)
        return pemu::fail("[Local failure] curl failed to generate", err_buf);
    call.handle = handle.get();

    char request_id[kRequestIdMax + 1];
    request_id[0] = '\0';
    if (submit_problem(call, submit_headers.get(), x, request_id) != 0)
        return -1;
    /* The submit list is done with; the poll reads the key anew. */
    submit_headers.reset();
    return poll_result(call, request_id, x);
}

pemu_status_t fetch(const uint64_t *values, size_t count, uint64_t total,
                    uint64_t *result, size_t *result_words, char *err_buf,
                    const pemu_watch_t *watch)
{
    // The body limit follows the result's size: a total of 1000 needs 16 words, 128 bytes before
    // gzip overhead. The lambdas capture this frame's arguments by reference and are used only
    // before run_exchange returns.
    const exchange x = {
        "/v0/app/sspu", "/v0/result?requestId=",
        [&] { return request_body(values, count); },
        max_gzip_body(pemu::words_for_total(total) * 8),
        [&](const body_buffer_t &body, char *buf) {
            return decode_result(body, total, result, result_words, buf);
        }};
    return run_exchange(x, err_buf, watch);
}

} // namespace pemu::remote
