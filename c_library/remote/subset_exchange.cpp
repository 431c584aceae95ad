/* The subset route: body, answer, call. */
#include "remote/subset_exchange.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "remote/exchange.h"
#include "remote/json_tokens.h"

namespace pemu::remote {

namespace {

using wide = __int128;

/* Room for the keys and blanks around a well-formed answer, and for the
 * service's own texts (not ready, an error) whatever the count. */
constexpr size_t kAnswerSlack = 4096;

// Digits are collected least significant first and written back in reverse: 305 gives '5', '0',
// '3', then "305". 2**128 - 1 has 39 digits, so 40 bytes suffice, and the do-loop writes "0" for
// zero.
void put_decimal(std::string &out, unsigned __int128 m, bool minus)
{
    char digits[40];
    size_t k = 0;
    do {
        digits[k++] = char('0' + unsigned(m % 10));
        m /= 10;
    } while (m != 0);
    if (minus)
        out += '-';
    while (k > 0)
        out += digits[--k];
}

} // namespace

// Builds {"values":[...],"total":T}, with each value's sign taken from its negative flag. A zero
// value is never written as "-0". A bad_alloc from the string yields NULL.
char *subset_request_body(const uint64_t *values, const uint8_t *negative,
                          size_t count, wide total)
{
    try {
        std::string s = "{\"values\":[";
        // Per value, room is reserved for up to 20 digits, a minus sign and a comma.
        s.reserve(count * 22 + 64);
        for (size_t i = 0; i < count; i++) {
            if (i != 0)
                s += ',';
            put_decimal(s, values[i], negative != NULL && negative[i] != 0 && values[i] != 0);
        }
        s += "],\"total\":";
        /* The magnitude of the most negative total still fits unsigned. */
        const unsigned __int128 m = total < 0 ? -(unsigned __int128)total
                                              : (unsigned __int128)total;
        put_decimal(s, m, total < 0);
        s += '}';
        char *text = static_cast<char *>(malloc(s.size() + 1));
        if (text != NULL)
            memcpy(text, s.c_str(), s.size() + 1);
        return text;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

// Bounds the poll answer's length; on overflow the bound saturates at SIZE_MAX.
size_t max_subset_body(size_t count)
{
    /* Up to 20 digits and a comma an index. */
    return count > (SIZE_MAX - kAnswerSlack) / 21 ? SIZE_MAX
                                                  : count * 21 + kAnswerSlack;
}

const char *read_subset_answer(const char *p, size_t n, const uint64_t *values,
                               const uint8_t *negative, size_t count,
                               wide total, std::vector<size_t> &indices,
                               bool *found)
{
    // Returns NULL on success, else a fixed message. Each key may appear once: a repeated or
    // unknown key refuses the answer.
    static const char kNoAnswer[] = "Result body is not a subset answer";
    json_tokens c(p, n);
    indices.clear();
    bool saw_indices = false, saw_found = false, found_value = true;
    if (!c.take('{'))
        return kNoAnswer;
    do {
        char key[16];
        if (!c.string(key, sizeof key) || !c.take(':'))
            return kNoAnswer;
        if (strcmp(key, "indices") == 0 && !saw_indices) {
            saw_indices = true;
            if (!c.take('['))
                return kNoAnswer;
            if (!c.take(']')) {
                do {
                    uint64_t i = 0;
                    if (!c.number(&i))
                        return kNoAnswer;
                    if (i >= count)
                        return "Result index out of range";
                    // A strict rise also rejects duplicates: for [0,2,2] the second 2 fails here.
                    if (!indices.empty() && i <= indices.back())
                        return "Result indices are not ascending and distinct";
                    indices.push_back(i);
                } while (c.take(','));
                if (!c.take(']'))
                    return kNoAnswer;
            }
        } else if (strcmp(key, "found") == 0 && !saw_found) {
            saw_found = true;
            if (c.word("false"))
                found_value = false;
            else if (!c.word("true"))
                return kNoAnswer;
        } else {
            return kNoAnswer;
        }
    } while (c.take(','));
    if (!c.take('}') || !c.at_end())
        return kNoAnswer;
    // found defaults to true, so an answer holding only indices counts as found.
    if (!found_value) {
        /* No subset: nothing here can be checked short of solving again. */
        if (saw_indices)
            return "Result says both found and not found";
        *found = false;
        return NULL;
    }
    if (!saw_indices)
        return kNoAnswer;
    // Each value is negated by its flag, as in the request body, and the sum must equal total
    // exactly. For values 5, 3 and -2 with total 3, the indices [1] pass.
    wide sum = 0;
    for (size_t i : indices)
        sum += negative != NULL && negative[i] != 0 ? -wide(values[i])
                                                    : wide(values[i]);
    if (sum != total)
        return "Result indices do not sum to the total";
    *found = true;
    return NULL;
}

pemu_status_t fetch_subset(const uint64_t *values, const uint8_t *negative,
                           size_t count, wide total,
                           std::vector<size_t> &indices, bool *found,
                           char *err_buf, const pemu_watch_t *watch)
{
    *found = false;
    // The lambdas capture by reference and are valid only while run_exchange runs. *found was
    // cleared above, so a failure leaves it false, and decode turns a bad_alloc from pushing
    // indices into a local failure.
    const exchange x = {
        "/v0/app/subset", "/v0/subset?requestId=",
        [&] { return subset_request_body(values, negative, count, total); },
        max_subset_body(count), [&](const body_buffer_t &body, char *buf) {
            const char *why;
            try {
                why = read_subset_answer(body.bytes, body.length, values,
                                         negative, count, total, indices,
                                         found);
            } catch (const std::bad_alloc &) {
                why = "[Local failure] out of memory for the result";
            }
            return why == NULL ? 0 : pemu::fail(why, buf); }};
    return run_exchange(x, err_buf, watch);
}

} // namespace pemu::remote
