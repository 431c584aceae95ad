/* The submit phase: the request body, the scanner of the service's answer,
 * and the posting of the problem until an attempt ends other than
 * transiently or the policy's attempts are spent. */
#ifndef PEMU_REMOTE_SUBMIT_H
#define PEMU_REMOTE_SUBMIT_H

#include "pemu_internal.h"
#include "remote/config.h"
#include "remote/exchange.h"

namespace pemu::remote {

constexpr size_t kRequestIdMax = 1999;

/* The most of a submit answer that is kept: a valid answer is far shorter,
 * and one cut here still scans to its rejection, if it is one. */
constexpr size_t kSubmitAnswerMax = 65536;

/* The JSON array of the values: new malloc'ed text, or NULL. */
char *request_body(const uint64_t *values, size_t count);

/* Scans the whole submit answer p[0..n) into resp; returns the bytes
 * consumed (0 on a rejection): short of n, the answer is refused. */
size_t scan_submit_answer(const char *p, size_t n, submit_response_t *resp);

/* A submit answer collected whole, however the network cut it: the
 * scanner keeps no state between pieces. bytes holds cap bytes. */
struct submit_intake {
    char *bytes;
    size_t length;
    size_t cap;
};

/* CURLOPT_WRITEFUNCTION of a submit; userp is the submit_intake. Keeps
 * what fits, and ends the transfer once the answer passes cap. */
size_t submit_write(char *contents, size_t size, size_t nmemb, void *userp);

/* What a submit attempt that ended with res comes to: CURLE_OK when its
 * answer is accepted, else the code the attempt ends with, resp->status
 * -1 when the answer was rejected (the text in resp->err_msg). A transient
 * code leaves the answer unread: the attempt is made again. */
CURLcode finish_submit(CURLcode res, const submit_intake &in,
                       submit_response_t *resp);

/* Posts x's body to x's submit path with the submit header list; the
 * request id lands in request_id (kRequestIdMax + 1 bytes). */
pemu_status_t submit_problem(remote_call &call, curl_slist *headers,
                             const exchange &x, char *request_id);

} // namespace pemu::remote

#endif
