/* Masking of the API key in libcurl's trace on standard error. */
#include "remote/trace.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "pemu_plumbing.h"

namespace pemu::remote {

namespace {

/* Writes text as printable: a header from the server is its text. */
void put(const char *text, size_t n)
{
    const std::string shown = pemu::printable(text, n);
    fwrite(shown.data(), 1, shown.size(), stderr);
}

/* Writes one trace line with the value of any "x-api-key:" in it replaced
 * by "***"; a bracketed form ("[x-api-key: v]") keeps its bracket. The
 * line's own end (LF or CR LF) stays as it is. */
void write_masked_line(const char *line, size_t len)
{
    static const char key[] = "x-api-key:";
    const size_t key_len = sizeof key - 1;
    size_t eol = len;
    if (eol > 0 && line[eol - 1] == '\n' && --eol > 0 && line[eol - 1] == '\r')
        eol--;
    size_t at = eol;
    for (size_t i = 0; i + key_len <= eol; i++) {
        if (strncasecmp(line + i, key, key_len) == 0) {
            at = i;
            break;
        }
    }
    if (at == eol) {
        put(line, eol);
    } else {
        const bool bracketed = at > 0 && line[at - 1] == '[' &&
                               eol > at + key_len && line[eol - 1] == ']';
        put(line, at + key_len);
        fputs(bracketed ? " ***]" : " ***", stderr);
    }
    fwrite(line + eol, 1, len - eol, stderr);
}

} // namespace

int trace_without_key(CURL *, curl_infotype type, char *data, size_t size,
                      void *)
{
    const char *pre;
    switch (type) {
    case CURLINFO_TEXT: pre = "* "; break;
    case CURLINFO_HEADER_IN: pre = "< "; break;
    case CURLINFO_HEADER_OUT: pre = "> "; break;
    default: return 0;
    }
    fwrite(pre, 1, 2, stderr);
    size_t i = 0;
    while (i < size) {
        const char *nl = static_cast<const char *>(memchr(data + i, '\n', size - i));
        size_t end = nl != NULL ? (size_t)(nl - data) + 1 : size;
        write_masked_line(data + i, end - i);
        i = end;
    }
    return 0;
}

} // namespace pemu::remote
