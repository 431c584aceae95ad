/* Options and limits of every transfer. */
#include "remote/transfer.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "remote/trace.h"

namespace pemu::remote {

namespace {

struct curl_url_deleter {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using curl_url_ptr = std::unique_ptr<CURLU, curl_url_deleter>;

// pthread_once runs curl_global_init once per process, whichever thread calls init_curl_once
// first.
pthread_once_t curl_init_once = PTHREAD_ONCE_INIT;
void curl_init_process(void) { curl_global_init(CURL_GLOBAL_ALL); }

int progress_cancel(void *clientp, curl_off_t, curl_off_t, curl_off_t,
                    curl_off_t)
{
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return call_cancelled(static_cast<const call_cancel *>(clientp)) ? 1 : 0;
}

/* libcurl's own text of the last transfer on this thread that failed:
 * the binding adds it to the exception, on the thread that made the call. */
thread_local char curl_error[CURL_ERROR_SIZE];

// failure_note parses messages back by this format, so %d must stay at its end.
constexpr const char *kCurlFailure = "Submit problem curl failed with %d";

/* What to do, as README's table of failures says. */
const char *hint_for(int code)
{
    // Codes without an entry get NULL, and failure_note then adds no hint.
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return "nothing listens at PEMU_BASE_URL: start the service or set "
               "PEMU_KILLSWITCH=1";
    case CURLE_PEER_FAILED_VERIFICATION:
        return "the service's certificate is not signed by a CA trusted here: "
               "set PEMU_CA_BUNDLE to the CA file (pemux-service prints its path)";
    case CURLE_SSL_CONNECT_ERROR:
        return "the TLS handshake failed (a plain-HTTP port, or the connection "
               "closed): point an https:// URL at the service's TLS port";
    default: return NULL;
    }
}

} // namespace

void init_curl_once(void) { pthread_once(&curl_init_once, curl_init_process); }

void set_common_options(CURL *h, call_cancel *cancel, long deadline_ms)
{
    // The trace goes through trace_without_key so that the key is masked.
    curl_easy_setopt(h, CURLOPT_VERBOSE, pemu::quiet() ? 0L : 1L);
    // The buffer is cleared at each setup so that failure_note reports only the last transfer's
    // text.
    curl_error[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, trace_without_key);
    // The protocol restriction applies to every hop, since poll_once sets each redirect target as
    // the URL itself.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kLimits.connect_s);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLimits.floor_bytes_per_s);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLimits.floor_window_s);
    // A positive deadline_ms is the budget a poll hop has left; 0 gives the full deadline in
    // seconds.
    if (deadline_ms > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, deadline_ms);
    else
        curl_easy_setopt(h, CURLOPT_TIMEOUT, kLimits.deadline_s);
    // libcurl calls the progress function, and so sees a cancellation, only while NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel);
}

void set_ca(CURL *h, const char *ca)
{
    // A path that stat cannot read is still given as a CA file.
    struct stat st;
    /* A directory given as a CA file fails every handshake. */
    if (stat(ca, &st) == 0 && S_ISDIR(st.st_mode))
        curl_easy_setopt(h, CURLOPT_CAPATH, ca);
    else
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}

bool same_origin(const char *a, const char *b)
{
    curl_url_ptr ua(curl_url()), ub(curl_url());
    if (!ua || !ub || curl_url_set(ua.get(), CURLUPART_URL, a, 0) != CURLUE_OK ||
        curl_url_set(ub.get(), CURLUPART_URL, b, 0) != CURLUE_OK)
        return false;
    static const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST,
                                      CURLUPART_PORT};
    for (CURLUPart part : parts) {
        char *x = NULL, *y = NULL;
        const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
        bool equal = curl_url_get(ua.get(), part, &x, flags) == CURLUE_OK &&
                     curl_url_get(ub.get(), part, &y, flags) == CURLUE_OK &&
                     strcasecmp(x, y) == 0;
        curl_free(x);
        curl_free(y);
        if (!equal)
            return false;
    }
    return true;
}

void curl_failure_text(CURLcode res, char *out, size_t cap)
{
    snprintf(out, cap, kCurlFailure, (int)res);
}

pemu_status_t fail_with_curl_code(CURLcode res, char *err_buf)
{
    char msg[64];
    curl_failure_text(res, msg, sizeof msg);
    return pemu::fail(msg, err_buf);
}

} // namespace pemu::remote

std::string pemu::failure_note(const char *message)
{
    if (strcmp(message, "Forbidden") == 0)
        return "the service refused the key: set PEMU_API_KEY to a key it accepts";
    // For "Submit problem curl failed with 7", strtol reads 7 and end lands on the NUL. A
    // non-number or any trailing text gives an empty note.
    const size_t prefix = strlen(remote::kCurlFailure) - 2; /* up to %d */
    char *end = NULL;
    const long code = strncmp(message, remote::kCurlFailure, prefix) == 0
                          ? strtol(message + prefix, &end, 10)
                          : 0;
    if (end == NULL || end == message + prefix || *end != '\0')
        return "";
    // curl_error is per thread, so the note is meaningful only on the thread whose transfer
    // failed; otherwise libcurl's generic text for the code is used.
    const char *own = remote::curl_error[0] != '\0'
                          ? remote::curl_error
                          : curl_easy_strerror(static_cast<CURLcode>(code));
    std::string note = "libcurl: " + pemu::printable(own, strlen(own));
    if (const char *hint = remote::hint_for((int)code))
        note += std::string("\n") + hint;
    return note;
}
