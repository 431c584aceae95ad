/* Submitting a problem and reading the answer that names its request. */
#include "remote/submit.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "remote/policy.h"

namespace pemu::remote {

namespace {

// A key longer than this leaves the scan on a byte other than its closing quote, so the answer is
// refused there rather than matched on a cut key.
constexpr size_t kKeyMax = 50;
// A longer message is cut to its first 511 bytes; it still rejects the answer.
constexpr size_t kMessageMax = 511;

// Values are read without regard to escapes: the first of these bytes ends a value, quoted or not.
bool is_stop_byte(char c) { return c == '"' || c == ',' || c == '}'; }

/* Rejection of a submit answer: the text becomes the call's failure. */
size_t reject_answer(submit_response_t *resp, char *text)
{
    // Any earlier text is freed so that a second rejection does not leak the first; status -1 is
    // what finish_submit looks for, and text may be NULL when asprintf failed, which
    // submit_problem reports as lost text.
    free(resp->err_msg);
    resp->err_msg = text;
    resp->status = -1;
    if (text != NULL)
        pemu::say("%s\n", text);
    return 0;
}

/* Copies a value up to a stop byte or max characters into dst (NUL-ended).
 * Returns false when the chunk ended first. */
bool copy_value(const char *p, size_t n, size_t *pos, char *dst, size_t max)
{
    // dst must hold max + 1 bytes. On reaching max characters the copy stops without a stop byte
    // and still returns true, leaving pos inside the value.
    size_t c = 0;
    while (c < max) {
        if (*pos >= n) {
            dst[c] = '\0';
            return false;
        }
        if (is_stop_byte(p[*pos]))
            break;
        dst[c++] = p[(*pos)++];
    }
    dst[c] = '\0';
    return true;
}

/* Prints the certificate chain libcurl knows of before the transfer. */
void print_certificates(CURL *h)
{
    // Nothing is printed when libcurl gives no chain.
    struct curl_certinfo *certs = NULL;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &certs) != CURLE_OK || certs == NULL)
        return;
    for (int i = 0; i < certs->num_of_certs; i++) {
        pemu::say("Certificate %d:\n", i);
        for (curl_slist *l = certs->certinfo[i]; l != NULL; l = l->next)
            pemu::say("  %s\n", l->data);
    }
}

} // namespace

char *request_body(const uint64_t *values, size_t count)
{
    /* Up to 20 digits and a comma a value: enough for any 64-bit values,
     * whatever their sum. */
    if (count > (SIZE_MAX - 3) / 21)
        return NULL;
    // One byte each for '[', ']' and the NUL, and at most 20 digits plus a comma per value: with
    // count 2 the cap is 45, and "[18446744073709551615,18446744073709551615]" takes 43 bytes plus
    // the NUL. The guard above keeps count * 21 + 3 from wrapping; count 0 gives "[]".
    size_t cap = count * 21 + 3;
    char *text = static_cast<char *>(malloc(cap));
    if (text == NULL)
        return NULL;
    size_t len = 0;
    text[len++] = '[';
    for (size_t i = 0; i < count; i++) {
        int w = snprintf(text + len, cap - len, i == 0 ? "%" PRIu64 : ",%" PRIu64,
                         values[i]);
        // Each value writes at least one digit, so a width of zero or less means snprintf itself
        // failed.
        if (w <= 0) {
            free(text);
            return NULL;
        }
        len += (size_t)w;
    }
    text[len++] = ']';
    text[len] = '\0';
    return text;
}

size_t scan_submit_answer(const char *p, size_t n, submit_response_t *resp)
{
    // Status starts at 0 so that only a rejection in this scan leaves -1. An empty answer consumes
    // nothing and rejects nothing, so finish_submit takes it as whole.
    resp->status = 0;
    if (n == 0)
        return 0;

    if (p[0] != '{') {
        char *text = NULL;
        if (asprintf(&text, "unexpected opening character to response %c", p[0]) < 0)
            text = NULL;
        return reject_answer(resp, text);
    }

    size_t pos = 1;
    // Each turn starts on a key's opening quote. For {"requestId": "ab12", "x": 3}: the key is
    // read up to its quote, the colon and blank are passed, the quoted id is copied up to its
    // closing quote, ", " is skipped, then "x" has its value 3 skipped up to '}', and the scan
    // returns n.
    while (pos < n && p[pos] == '"') {
        pos++;
        char key[kKeyMax + 1];
        size_t k = 0;
        while (pos < n && k < kKeyMax && p[pos] != '"')
            key[k++] = p[pos++];
        key[k] = '\0';

        /* Closing quote, colon, blank and a value byte must all fit. */
        if (pos + 3 >= n) {
            pemu::say("Ran out of buffer during transition to val\n");
            // A return short of n makes finish_submit refuse an otherwise complete transfer with a
            // write error.
            return pos;
        }
        if (p[pos] != '"') {
            pemu::say("Unexpected character after key 0x%x\n", (unsigned char)p[pos]);
            return pos;
        }
        pos++;
        if (p[pos] != ':') {
            pemu::say("Unexpected character after key+1 0x%x\n", (unsigned char)p[pos]);
            return pos;
        }
        pos++;
        if (p[pos] == ' ')
            pos++;

        const bool is_id = strcmp(key, "requestId") == 0;
        const bool is_message = strcmp(key, "message") == 0;
        // A string value's opening quote is passed over; a number has none.
        if (pos < n && p[pos] == '"')
            pos++;
        if (is_id || is_message) {
            char message[kMessageMax + 1];
            // The id is copied straight into the caller's buffer of kRequestIdMax + 1 bytes.
            char *dst = is_id ? resp->request_id : message;
            if (!copy_value(p, n, &pos, dst, is_id ? kRequestIdMax : kMessageMax)) {
                pemu::say("Ran out of buffer during val scraping");
                return pos;
            }
            if (is_message) {
                pemu::say("Got message %s\n", message);
                // The same text "Forbidden" is what failure_note turns into the hint about the
                // key.
                if (strcmp(message, "Forbidden") == 0)
                    pemu::say("Bad API key\n");
                char *text = NULL;
                // reject_answer takes ownership, so the message is copied off the stack onto the
                // heap.
                if (asprintf(&text, "%s", message) < 0)
                    text = NULL;
                return reject_answer(resp, text);
            }
        } else {
            // An unknown key's value is passed over up to the first stop byte, so only flat values
            // are skipped whole.
            while (pos < n && !is_stop_byte(p[pos]))
                pos++;
        }

        if (pos < n && p[pos] == '"')
            pos++;
        while (pos < n && (p[pos] == ',' || p[pos] == ' '))
            pos++;
    }

    // After the last key, '}' completes the answer; any other byte leaves pos short of n and the
    // answer is refused.
    if (pos < n) {
        if (p[pos] == '}')
            return pos + 1;
        pemu::say("Unexpected ending character %c\n", p[pos]);
    }
    return pos;
}

size_t submit_write(char *contents, size_t size, size_t nmemb, void *userp)
{
    submit_intake *in = static_cast<submit_intake *>(userp);
    // Returning anything other than n makes libcurl end the transfer with a write error.
    if (nmemb != 0 && size > SIZE_MAX / nmemb)
        return 0;
    const size_t n = size * nmemb;
    // kept never exceeds room, so length stays at most cap. With cap 65536, length 65530 and n 10,
    // six bytes are kept, length becomes 65536 and 0 is returned.
    const size_t room = in->cap - in->length;
    const size_t kept = n < room ? n : room;
    if (kept != 0)
        memcpy(in->bytes + in->length, contents, kept);
    in->length += kept;
    return kept == n ? n : 0;
}

CURLcode finish_submit(CURLcode res, const submit_intake &in,
                       submit_response_t *resp)
{
    resp->status = 0;
    // A transient code returns before any scan, leaving resp untouched so that submit_problem can
    // try again.
    if (kRetry.is_transient(res))
        return res;
    /* Whatever arrived is scanned, even of a failed transfer: a rejection
     * is known from its first bytes, as when each piece was scanned. */
    const size_t taken = scan_submit_answer(in.bytes, in.length, resp);
    // A rejection outranks whatever code the transfer ended with.
    if (resp->status != 0)
        return CURLE_WRITE_ERROR;
    // A partial scan refuses only a transfer that otherwise succeeded; a failed one keeps its own
    // code.
    if (res == CURLE_OK && taken != in.length)
        return CURLE_WRITE_ERROR;
    return res;
}

pemu_status_t submit_problem(remote_call &call, curl_slist *headers,
                             const exchange &x, char *request_id)
{
    submit_response_t resp = {0, request_id, NULL};
    c_string_ptr postdata(x.body());
    if (!postdata)
        return pemu::fail("[Local failure] postdata failed to generate",
                          call.err_buf);
    char *url_raw = NULL;
    if (asprintf(&url_raw, "%s%s", call.config.base_url.get(), x.submit_path) < 0)
        return pemu::fail("[Local failure] url failed to generate", call.err_buf);
    c_string_ptr url(url_raw);
    // One buffer serves every attempt; each attempt restarts its intake at length 0.
    c_string_ptr answer(static_cast<char *>(malloc(kSubmitAnswerMax)));
    if (!answer)
        return pemu::fail("[Local failure] answer buffer failed to allocate",
                          call.err_buf);

    for (int attempt = 0;; attempt++) {
        if (call_cancelled(&call.cancel))
            return pemu::fail(kCancelled, call.err_buf);
        CURL *h = call.handle;
        // Reset drops the options of the previous attempt or phase while the handle keeps its
        // connections.
        curl_easy_reset(h);
        submit_intake in = {answer.get(), 0, kSubmitAnswerMax};
        curl_easy_setopt(h, CURLOPT_URL, url.get());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postdata.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, submit_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &in);
        set_ca(h, call.config.ca.get());
        // Deadline 0 gives this transfer the whole kLimits.deadline_s.
        set_common_options(h, &call.cancel, 0);
        print_certificates(h);

        CURLcode res = curl_easy_perform(h);
        // Cancellation is checked before the answer is judged, so a cancelled transfer reports
        // cancellation, not its curl code.
        if (res != CURLE_OK && call_cancelled(&call.cancel))
            return pemu::fail(kCancelled, call.err_buf);
        res = finish_submit(res, in, &resp);
        if (res == CURLE_OK)
            break;
        // Each failed attempt takes ownership of any rejection text so that it is freed on every
        // path.
        c_string_ptr text(resp.err_msg);
        resp.err_msg = NULL;
        if (resp.status != 0)
            return pemu::fail(text ? text.get()
                                   : "[Local failure] rejection text lost",
                              call.err_buf);
        // With submit_attempts 5, attempts 0 through 4 run; the fifth transient failure ends the
        // call with its curl code.
        if (!kRetry.is_transient(res) || attempt + 1 >= kRetry.submit_attempts)
            return fail_with_curl_code(res, call.err_buf);
    }
    // This detects a missing id only if the caller's buffer starts with a NUL, because an answer
    // without requestId writes nothing there.
    if (request_id[0] == '\0')
        return pemu::fail("Submit answer held no requestId", call.err_buf);
    return 0;
}

} // namespace pemu::remote
