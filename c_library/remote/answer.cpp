/* Poll bodies: intake, and the decision of what an answer means. */
#include "remote/answer.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <zlib.h>

#include "remote/json_tokens.h"
#include "remote/policy.h"
#include "remote/transfer.h"

namespace pemu::remote {

namespace {

/* Gzip's own header and trailer (18 bytes) and room for the optional name,
 * comment and extra fields of the header. */
constexpr size_t kGzipSlack = 4096;

} // namespace

chunk_verdict take_chunk(body_buffer_t *body, const char *contents, size_t n)
{
    static const char message[] = "{\"message\":";
    static const char xml[] = "<?xml version=\"1.0\" encoding=";
    if (n >= 10 && memcmp(contents, message, 10) == 0)
        return chunk_verdict::not_ready;
    if (n >= 15 && memcmp(contents, xml, 15) == 0) {
        /* The chunk is not NUL-terminated: print at most its own bytes. */
        const char *nul = static_cast<const char *>(memchr(contents, '\0', n));
        const size_t shown = nul != NULL ? (size_t)(nul - contents) : n;
        pemu::say("Output is not expected binary, got %.*s",
                  (int)std::min(shown, (size_t)INT_MAX), contents);
        return chunk_verdict::not_ready;
    }
    if (n == 0)
        return chunk_verdict::not_ready;
    // The length test keeps length + n from wrapping, which would shrink the block instead of
    // growing it; a wrapped sum is handled as a failed realloc, and on that failure the old bytes
    // stay in body, still owned by it.
    char *grown = body->length > SIZE_MAX - n
                      ? NULL
                      : static_cast<char *>(realloc(body->bytes, body->length + n));
    if (grown == NULL) {
        pemu::say("not enough memory (realloc returned NULL)\n");
        return chunk_verdict::no_memory;
    }
    body->bytes = grown;
    memcpy(body->bytes + body->length, contents, n);
    body->length += n;
    return chunk_verdict::stored;
}

// The zlib worst case for the result's bytes plus kGzipSlack, saturated at SIZE_MAX rather than
// wrapped; a total of 1000, for example, gives 16 words, 128 bytes, and a limit a little above 128
// + 4096.
size_t max_gzip_body(size_t result_bytes)
{
    uLong bound = compressBound((uLong)result_bytes);
    return bound > SIZE_MAX - kGzipSlack ? SIZE_MAX : (size_t)bound + kGzipSlack;
}

void start_hop(poll_intake *in, CURL *hop)
{
    // Length goes to zero but the block is kept for this hop to reuse; refused returns to stored
    // so that this hop's chunks are judged afresh.
    in->body.length = 0;
    in->hop = hop;
    in->refused = chunk_verdict::stored;
    in->drained = 0;
}

size_t poll_write(char *contents, size_t size, size_t nmemb, void *userp)
{
    // Any return other than size * nmemb makes libcurl abort the transfer, which is how an
    // oversized or unstorable body ends the hop.
    poll_intake *in = static_cast<poll_intake *>(userp);
    long code = 0;
    char *location = NULL;
    /* A redirect's own body is no answer (libcurl drops it when it
     * follows redirects itself). */
    if (curl_easy_getinfo(in->hop, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
        code / 100 == 3 &&
        curl_easy_getinfo(in->hop, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != NULL)
        return size * nmemb;
    // An announced length is checked before anything is stored, so a body too long for any result
    // is refused unread: with max_body 4237, a Content-Length of 10000 ends the hop at once with
    // too_long set.
    curl_off_t announced = -1;
    if (in->body.length == 0 &&
        curl_easy_getinfo(in->hop, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                          &announced) == CURLE_OK &&
        announced > 0 && (uint64_t)announced > in->max_body) {
        in->too_long = true;
        return 0;
    }
    if (nmemb != 0 && size > SIZE_MAX / nmemb)
        return 0;
    const size_t n = size * nmemb;
    // After a hop's first chunk was refused, the rest of that answer is only counted; while
    // drained stays within max_body the connection survives for reuse, past it the transfer is
    // cut.
    if (in->refused == chunk_verdict::not_ready) {
        in->drained += n;
        return in->drained <= in->max_body ? n : 0;
    }
    in->refused = take_chunk(&in->body, contents, n);
    if (in->refused == chunk_verdict::not_ready) {
        in->drained = n;
        return n <= in->max_body ? n : 0;
    }
    if (in->refused != chunk_verdict::stored)
        return 0;
    // The bound is tested after appending, so the body can hold up to one chunk beyond max_body
    // before it is refused.
    if (in->body.length > in->max_body) {
        in->too_long = true;
        return 0;
    }
    return n;
}

answer read_answer(CURLcode res, const poll_intake &in, char *text, size_t cap)
{
    // The intake's state is asked before res: too_long and no_memory both make the write function
    // fail, so res alone would show only a write error.
    if (in.too_long)
        return answer::too_long;
    /* Asking again would need the same memory again. */
    if (in.refused == chunk_verdict::no_memory) {
        snprintf(text, cap, "[Local failure] out of memory for the result body");
        return answer::failed;
    }
    if (res == CURLE_OK) {
        if (!poll_body_error(in.body.bytes, in.body.length, text, cap))
            return answer::ready;
        if (text[0] == '\0')
            snprintf(text, cap, "The service reported an error");
        return answer::failed;
    }
    // Failures the retry policy counts as not ready are asked again after a pause; all others fail
    // the call with libcurl's text.
    if (kRetry.poll_not_ready(res))
        return answer::not_ready;
    pemu::say("result fetch Curl failed with %d\n", (int)res);
    curl_failure_text(res, text, cap);
    return answer::failed;
}

int poll_body_error(const char *p, size_t n, char *out, size_t cap)
{
    // Only top-level members are walked; nested values are skipped whole. For {"error": 42} the
    // JSON text 42 goes to out.
    json_tokens t(p, n);
    bool found = false;
    if (!t.take('{'))
        return 0;
    do {
        // Keys are cut to seven bytes, so no longer key, even one starting with error, compares
        // equal.
        char key[8];
        if (!t.string(key, sizeof key) || !t.take(':'))
            return 0;
        /* The first "error" member counts, as the first answer would. */
        const bool is_error = !found && strcmp(key, "error") == 0;
        if (t.at('"')) {
            if (!t.string(is_error ? out : NULL, cap))
                return 0;
        } else {
            size_t start = 0, end = 0;
            if (!t.value(&start, &end))
                return 0;
            if (is_error)
                snprintf(out, cap, "%.*s", (int)std::min<size_t>(end - start, cap), p + start);
        }
        found = found || is_error;
    } while (t.take(','));
    /* Only a whole object counts: a cut body is no answer. */
    return t.take('}') && found ? 1 : 0;
}

} // namespace pemu::remote
