/* Entries of the solver library: the front door and the remote client's
 * named functions. Each is short; the machinery lives in the rooms:
 *   front/async_worker.cpp   asynchronous requests
 *   remote/client.cpp        one remote call, start to end
 *   remote/config.cpp        environment: base URL, CA, key, retries
 *   remote/admission.cpp     exit safety, cancellation, pauses
 *   remote/transfer.cpp      options and limits of every transfer
 *   remote/trace.cpp         the trace with the key masked
 *   remote/submit.cpp        request body, submit answer scanner, submit
 *   remote/poll.cpp          poll attempts and pauses
 *   remote/answer.cpp        poll body intake; what an answer means
 *   remote/decode.cpp        gzip decoding and the result checks
 *   remote/subset_exchange.cpp  the subset route: body, checked answer */
#include "pemu_internal.h"

#include <curl/curl.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "front/front.h"
#include "hdr/pemu_ext.h"
#include "remote/admission.h"
#include "remote/answer.h"
#include "remote/client.h"
#include "remote/config.h"
#include "remote/decode.h"
#include "remote/policy.h"
#include "remote/submit.h"
#include "solver/subset.h"
#include "solver/window.h"

/* ---- shared by every room --------------------------------------------- */

extern "C" void _safe_copy_to_err_buff(const char *msg, char *err_buf)
{
    // The message is printed first, even when err_buf is NULL; pemu::say stays silent under
    // PEMU_QUIET=1 or once shutdown has begun, so the copy below still happens then.
    pemu::say("Failed with error: %s\n", msg);
    if (err_buf != NULL) {
        const std::string text = pemu::printable(msg, strlen(msg));
        // Room is PEMU_ERR_BUF_SIZE - 1 bytes, keeping one for the NUL; the escaped text can be
        // longer than msg, since each unprintable byte grows to four.
        size_t n = std::min(text.size(), size_t(PEMU_ERR_BUF_SIZE - 1));
        /* Cut before a character, never inside one. */
        while (n < text.size() && n > 0 && (text[n] & 0xC0) == 0x80)
            n--;
        // Example: with a three-byte character at 125..127, n starts at 127, steps back past the
        // continuation bytes at 127 and 126, and stops at the lead byte at 125, so 125 bytes are
        // copied.
        memcpy(err_buf, text.data(), n);
        // Zeroing the whole tail, not only byte n, leaves no stale bytes from an earlier message
        // in the caller's block.
        memset(err_buf + n, 0, PEMU_ERR_BUF_SIZE - n);
    }
}

bool pemu::quiet(void)
{
    // Read on every call, so setting or clearing PEMU_QUIET takes effect on the next diagnostic;
    // only the exact text "1" silences.
    const char *v = getenv("PEMU_QUIET");
    return v != NULL && strcmp(v, "1") == 0;
}

namespace {

/* Length of the well-formed UTF-8 character at p[0..n) that is not a
 * control character (C1 ones are two bytes, C2 80 to C2 9F), or 0. */
size_t printable_char(const unsigned char *p, size_t n)
{
    // ASCII is printable from space up to '~'; DEL (0x7f) and the C0 controls give 0, and the
    // caller escapes them or keeps them as newline and tab.
    const unsigned char c = p[0];
    if (c < 0x80)
        return c >= 0x20 && c != 0x7f ? 1 : 0;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; /* bounds of the second byte */
    // Lead bytes C0 and C1 fall to the final else because they can only start overlong forms; C2
    // raises the second-byte floor to A0, which rejects the C1 controls.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, lo = c == 0xC2 ? 0xA0 : 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else
        return 0;
    // A character cut off by the end of the input (n < len) counts as unprintable, so each of its
    // bytes is escaped on its own.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    // Only the third and fourth bytes need the plain continuation test; the second was already
    // held to the tighter lo..hi range.
    for (size_t k = 2; k < len; k++)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    return len;
}

} // namespace

std::string pemu::printable(const char *text, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    // Reserving n covers text that is all printable; escapes only grow the string beyond that.
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const size_t len = printable_char(p + i, n - i);
        // Newline and tab pass through unchanged so multi-line diagnostics keep their layout;
        // every other rejected byte is escaped.
        if (len > 0 || p[i] == '\n' || p[i] == '\t') {
            out.append(text + i, len > 0 ? len : 1);
            i += len > 0 ? len : 1;
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        // Each rejected byte becomes four characters in lowercase hex, one at a time: byte 0x1b
        // gives "\x1b", and an invalid lead byte 0xff gives "\xff", after which scanning resumes
        // at the next byte.
        const char esc[4] = {'\\', 'x', hex[p[i] >> 4], hex[p[i] & 15]};
        out.append(esc, 4);
        i++;
    }
    return out;
}

void pemu::vsay(const char *fmt, va_list ap)
{
    /* Once the host is exiting, nobody hears of the requests it cancels. */
    if (quiet() || pemu::remote::closing_now())
        return;
    char *text = NULL;
    // vasprintf allocates the formatted text, so there is no fixed length limit; n is its length
    // without the NUL.
    const int n = vasprintf(&text, fmt, ap);
    if (n >= 0)
        write_diagnostic(text, size_t(n));
    free(text);
}

void pemu::write_diagnostic(const char *text, size_t n)
{
    const std::string shown = printable(text, n);
    // Everything the library prints passes through printable, so control bytes from the service or
    // the caller reach stdout only as escapes.
    fwrite(shown.data(), 1, shown.size(), stdout);
    // Flushed at once, so each diagnostic appears in order with the host's own output even when
    // stdout is buffered.
    fflush(stdout);
}

/* ---- front door ------------------------------------------------------- */

extern "C" int keep_local(void)
{
    // Read afresh on every request, so changing PEMU_KILLSWITCH moves the next request between
    // in-process and remote; only the exact text "1" keeps it local.
    const char *v = getenv("PEMU_KILLSWITCH");
    return v != NULL && strcmp(v, "1") == 0;
}

extern "C" int pemu_solves_in_process(void) { return keep_local(); }

namespace {

/* The call's one overflow test, then the path. */
pemu_status_t with_total(pemu::path_fn *path, const uint64_t *values, size_t count,
                         uint64_t *result, size_t *result_words, char *err_buf,
                         const pemu_watch_t *watch)
{
    uint64_t total = 0;
    // The sum is checked once here, and the path gets it as total, so it never has to add the
    // values again.
    if (pemu::checked_total(values, count, &total, err_buf) != 0)
        return -1;
    return path(values, count, total, result, result_words, err_buf, watch);
}

} // namespace

extern "C" pemu_status_t fetch_complete_subset_sum(uint64_t *values,
                                                   size_t count,
                                                   uint64_t *result,
                                                   size_t *result_words,
                                                   char *err_buf)
{
    // Each older entry only fills in NULL for what it lacks and forwards, so all three end in the
    // one front-door solve below.
    return fetch_complete_subset_sum_cancellable(values, count, result,
                                                 result_words, err_buf, NULL,
                                                 NULL);
}

extern "C" pemu_status_t fetch_complete_subset_sum_cancellable(
    uint64_t *values, size_t count, uint64_t *result, size_t *result_words,
    char *err_buf, pemu_cancel_t cancel, void *cancel_user)
{
    return fetch_complete_subset_sum_watched(values, count, result,
                                             result_words, err_buf, cancel,
                                             cancel_user, NULL, NULL);
}

extern "C" pemu_status_t fetch_complete_subset_sum_watched(
    uint64_t *values, size_t count, uint64_t *result, size_t *result_words,
    char *err_buf, pemu_cancel_t cancel, void *cancel_user,
    pemu_progress_t progress, void *progress_user)
{
    // The four loose callback arguments are packed into a watch that lives only for this call; the
    // front door reads it only on this thread.
    const pemu_watch_t watch = {cancel, cancel_user, progress, progress_user};
    pemu::front::request req = {};
    req.kind = pemu::front::kind::bitset;
    req.values = values, req.count = count, req.watch = &watch;
    pemu::front::answer out;
    out.words = result, out.word_count = result_words;
    pemu_failure_kind_t why;
    // The failure kind is dropped here, because the original entries report only the message in
    // err_buf.
    return pemu::front::solve(req, out, err_buf, &why);
}

/* ---- extended entries (hdr/pemu_ext.h) ---------------------------------- */

namespace {

/* Solves req; a failure's kind and message go to *failure. */
pemu_status_t solve_ext(pemu::front::request &req, pemu::front::answer &out,
                        pemu_failure_t *failure)
{
    // Cleared first, so a success leaves an empty message; failure must not be NULL.
    failure->text[0] = '\0';
    return pemu::front::solve(req, out, failure->text, &failure->kind);
}

pemu::front::request request_of(pemu::front::kind k, const uint64_t *values,
                                const uint8_t *negative, size_t count,
                                const pemu_watch_t *watch)
{
    // Value-initialised, so fields a kind does not use (start, stop, total, negative) are zero or
    // NULL rather than indeterminate.
    pemu::front::request req = {};
    req.kind = k;
    req.values = values, req.negative = negative, req.count = count;
    req.watch = watch;
    return req;
}

} // namespace

extern "C" pemu_status_t pemu_solve_bitset(const uint64_t *values, size_t count,
                                           uint64_t *result, size_t *result_words,
                                           const pemu_watch_t *watch,
                                           pemu_failure_t *failure)
{
    auto req = request_of(pemu::front::kind::bitset, values, NULL, count, watch);
    pemu::front::answer out;
    out.words = result, out.word_count = result_words;
    return solve_ext(req, out, failure);
}

extern "C" size_t pemu_window_words(uint64_t stop)
{
    return pemu::solver::window_words(stop);
}

extern "C" pemu_status_t pemu_solve_window(const uint64_t *values, size_t count,
                                           uint64_t stop, uint64_t *result,
                                           const pemu_watch_t *watch,
                                           pemu_failure_t *failure)
{
    auto req = request_of(pemu::front::kind::window, values, NULL, count, watch);
    req.stop = stop;
    pemu::front::answer out;
    // No word count is passed in: the window's size follows from stop alone, as
    // pemu_window_words(stop) words.
    out.words = result;
    return solve_ext(req, out, failure);
}

extern "C" pemu_status_t pemu_solve_sums(const uint64_t *values, size_t count,
                                         uint64_t start, uint64_t last, uint64_t **sums,
                                         size_t *n, const pemu_watch_t *watch,
                                         pemu_failure_t *failure)
{
    auto req = request_of(pemu::front::kind::sums, values, NULL, count, watch);
    req.start = start, req.stop = last;
    pemu::front::answer out;
    const pemu_status_t status = solve_ext(req, out, failure);
    *n = status == 0 ? out.n : 0;
    *sums = status == 0 ? out.sums.release() : NULL;
    return status;
}

extern "C" pemu_status_t pemu_solve_subset(const uint64_t *magnitudes,
                                           const uint8_t *negative, size_t count,
                                           __int128 total, size_t *indices, size_t *n,
                                           int *found, const pemu_watch_t *watch,
                                           pemu_failure_t *failure)
{
    auto req = request_of(pemu::front::kind::subset, magnitudes, negative, count, watch);
    req.total = total;
    pemu::front::answer out;
    const pemu_status_t status = solve_ext(req, out, failure);
    *found = status == 0 && out.found;
    *n = *found ? out.indices.size() : 0;
    // When nothing was found or the solve failed, *n is 0 and nothing is written to indices.
    std::copy(out.indices.begin(), out.indices.begin() + *n, indices);
    return status;
}

struct pemu_subsets {
    // Holds the C++ walk behind the opaque C handle, so C callers need neither its type nor its
    // destructor.
    std::unique_ptr<pemu::subset_enumerator> walk;
};

extern "C" pemu_subsets_t *pemu_subsets_start(const uint64_t *magnitudes,
                                              const uint8_t *negative, size_t count,
                                              __int128 total, const pemu_watch_t *watch,
                                              pemu_failure_t *failure)
{
    auto req = request_of(pemu::front::kind::subsets, magnitudes, negative, count, watch);
    req.total = total;
    pemu::front::answer out;
    // The handle is allocated before solving, so running out of memory here costs no table
    // building.
    pemu_subsets_t *walk = new (std::nothrow) pemu_subsets_t;
    if (walk == NULL) {
        failure->kind = PEMU_FAILED_MEMORY;
        _safe_copy_to_err_buff("[Local failure] out of memory for the enumeration",
                               failure->text);
        return NULL;
    }
    // On failure solve_ext has already filled *failure; only the empty handle needs releasing.
    if (solve_ext(req, out, failure) != 0) {
        delete walk;
        return NULL;
    }
    walk->walk = std::move(out.walk);
    return walk;
}

extern "C" int pemu_subsets_next(pemu_subsets_t *walk, size_t *indices, size_t *n)
{
    const size_t *answer = nullptr;
    size_t count = 0;
    try {
        // A walk already reset by an earlier end stays empty, so further calls keep returning 0.
        if (walk->walk)
            answer = walk->walk->next(&count);
    } catch (const std::bad_alloc &) {
        // bad_alloc must not cross the C boundary; the walk is left as it was, not reset.
        return -1;
    }
    if (answer == nullptr) {
        // The handle itself stays valid until pemu_subsets_free.
        walk->walk.reset(); /* the tables go as soon as the walk ends */
        return 0;
    }
    *n = count;
    // The indices are copied out of the walk's own storage into the caller's room for count.
    std::copy(answer, answer + count, indices);
    return 1;
}

extern "C" void pemu_subsets_free(pemu_subsets_t *walk) { delete walk; }

extern "C" void pemu_say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    pemu::vsay(fmt, ap);
    va_end(ap);
}

extern "C" size_t pemu_failure_note(const char *message, char *note, size_t cap)
{
    const std::string text = pemu::failure_note(message);
    // With cap 0 there is no room even for the NUL, so nothing is written.
    if (cap == 0)
        return 0;
    // The cut is a plain byte cut: for a 10-byte note and cap 4, three bytes and a NUL are
    // written, and 3 is returned rather than the full length.
    const size_t n = std::min(text.size(), cap - 1);
    memcpy(note, text.data(), n);
    note[n] = '\0';
    return n;
}

extern "C" void pemu_advise_huge_pages(void *start, size_t bytes)
{
    pemu::advise_huge_pages(start, bytes);
}

extern "C" void *fetch_complete_subset_sum_async_helper(void *record)
{
    pemu::front::run_request(record);
    return NULL;
}

extern "C" pemu_status_t fetch_complete_subset_sum_async_start(
    uint64_t *values, size_t count, callback_t callback, void *user)
{
    // start_worker returns NULL when the worker started, and a message otherwise; here that
    // message is dropped, and values stays the caller's.
    return pemu::front::start_worker(values, count, callback, user) == NULL ? 0
                                                                            : -1;
}

extern "C" void fetch_complete_subset_sum_async(uint64_t *values, size_t count,
                                                callback_t callback,
                                                void *user)
{
    const char *failure = pemu::front::start_worker(values, count, callback, user);
    if (failure != NULL) {
        // Unlike async_start, this entry owns values even when no worker starts, so it frees them
        // and reports -1 through the callback on the calling thread.
        free(values);
        pemu::front::deliver_local_failure(callback, user, failure);
    }
}

extern "C" pemu_status_t pemu_shutdown(unsigned timeout_ms)
{
    // The deadline is fixed before the remote phase, so both phases share one timeout budget and
    // the wait for workers gets only what is left.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const pemu_status_t calls = pemu::remote::shut_down(timeout_ms);
    // Runs even when the remote phase timed out, so every asynchronous worker is still told to
    // end.
    const pemu_status_t workers = pemu::front::join_workers(deadline);
    return calls == 0 && workers == 0 ? 0 : -1;
}

/* ---- remote client ---------------------------------------------------- */

extern "C" const char *const pemu_curl_ca_locs[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs",
    "/system/etc/security/cacerts",
    "/usr/local/share/certs",
    "/etc/pki/tls/certs",
    "/etc/openssl/certs",
    "/var/ssl/certs",
};
// Equals the number of entries in pemu_curl_ca_locs.
extern "C" const int pemu_curl_ca_loc_max = 12;

extern "C" pemu_status_t _online_fetch_cancellable(
    uint64_t *values, size_t count, uint64_t *result, size_t *result_words,
    char *err_buf, pemu_cancel_t cancel, void *cancel_user)
{
    // Progress is left out: this path is always remote, whatever PEMU_KILLSWITCH says.
    const pemu_watch_t watch = {cancel, cancel_user, NULL, NULL};
    return with_total(pemu::remote::fetch, values, count, result, result_words,
                      err_buf, &watch);
}

extern "C" pemu_status_t _online_fetch_complete_subset_sum(
    uint64_t *values, size_t count, uint64_t *result, size_t *result_words,
    char *err_buf)
{
    return _online_fetch_cancellable(values, count, result, result_words,
                                     err_buf, NULL, NULL);
}

extern "C" struct curl_slist *_generate_slist(int mode)
{
    return pemu::remote::key_headers(mode, NULL);
}

extern "C" char *_generate_curl_data(const uint64_t *values, size_t count)
{
    return pemu::remote::request_body(values, count);
}

extern "C" const char *_curl_ca_location(void)
{
    return pemu::remote::choose_ca().location;
}

extern "C" int _curl_transient_err(int code)
{
    return pemu::remote::kRetry.is_transient(code);
}

extern "C" size_t make_request_write_callback(char *ptr, size_t size,
                                              size_t nmemb, void *userdata)
{
    (void)size; /* libcurl always passes 1 */
    return pemu::remote::scan_submit_answer(
        ptr, nmemb, static_cast<submit_response_t *>(userdata));
}

extern "C" size_t write_memory_callback(char *contents, size_t size,
                                        size_t nmemb, void *userp)
{
    // Guards size * nmemb against wrapping; returning 0 makes libcurl abort the transfer as a
    // write error.
    if (nmemb != 0 && size > SIZE_MAX / nmemb)
        return 0;
    const size_t n = size * nmemb;
    const auto verdict = pemu::remote::take_chunk(
        static_cast<body_buffer_t *>(userp), contents, n);
    // Any verdict other than stored returns 0, which libcurl treats as a failed write and uses to
    // end the transfer.
    return verdict == pemu::remote::chunk_verdict::stored ? n : 0;
}

extern "C" int gunzip(unsigned char *dest, uint64_t *dest_len,
                      const unsigned char *source, uint64_t source_len)
{
    return pemu::remote::gunzip_once(dest, dest_len, source, source_len);
}

extern "C" int _poll_body_error(const char *p, size_t n, char *out, size_t cap)
{
    return pemu::remote::poll_body_error(p, n, out, cap);
}

extern "C" int _unzip_data(body_buffer_t *body, unzip_output_t *out)
{
    return pemu::remote::unzip_words(body, out);
}
