/* When an attempt is made again, and after which pause: the one rule of
 * both phases. */
#ifndef PEMU_REMOTE_POLICY_H
#define PEMU_REMOTE_POLICY_H

#include <curl/curl.h>

namespace pemu::remote {

struct retry_policy {
    /* Codes that end an attempt before any answer could be read: the
     * attempt is made again. */
    CURLcode transient[2];
    /* A submit ending transiently is sent again at once, this often in all:
     * one that reached the service is solved twice, so not endlessly. */
    int submit_attempts;
    int poll_attempts;        /* when PEMU_MAXRETRIES is unset */
    int override_floor;       /* the least PEMU_MAXRETRIES can give */
    unsigned max_pause_shift; /* 2**31 s still fits an unsigned pause */

    constexpr bool is_transient(int res) const
    {
        return res == (int)transient[0] || res == (int)transient[1];
    }
    /* A poll answer refused by the write function ends with a write error:
     * the result is not ready yet. Any other code is final. */
    constexpr bool poll_not_ready(CURLcode res) const
    {
        return res == CURLE_WRITE_ERROR || is_transient(res);
    }
    /* 2**(attempt / 2) seconds: 1, 1, 2, 2, 4, ... */
    constexpr unsigned poll_pause_seconds(int attempt) const
    {
        const unsigned e = (unsigned)attempt / 2;
        return 1u << (e < max_pause_shift ? e : max_pause_shift);
    }
};

constexpr retry_policy kRetry = {
    {CURLE_OPERATION_TIMEDOUT, CURLE_SSL_CONNECT_ERROR}, 5, 20, 30, 31};

} // namespace pemu::remote

#endif
