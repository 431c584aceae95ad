/* The JSON of the service's answers after the submit (a poll answer's error
 * member, the subset answer), read token by token from p[0..n): no byte
 * past n is read, no NUL is looked for, and nesting is bounded. The submit
 * answer keeps a scanner of its own: its grammar is fixed by the service. */
#ifndef PEMU_REMOTE_JSON_TOKENS_H
#define PEMU_REMOTE_JSON_TOKENS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace pemu::remote {

class json_tokens {
  public:
    json_tokens(const char *p, size_t n) : p_(p), n_(n) {}

    /* After blanks, the next byte is c (left in place). */
    bool at(char c)
    {
        blanks();
        return pos_ < n_ && p_[pos_] == c;
    }
    /* Takes c after blanks. */
    bool take(char c)
    {
        if (!at(c))
            return false;
        pos_++;
        return true;
    }
    /* Takes the literal w (true, false, null) after blanks. */
    bool word(const char *w)
    {
        blanks();
        size_t k = 0;
        while (w[k] != '\0' && pos_ + k < n_ && p_[pos_ + k] == w[k])
            k++;
        if (w[k] != '\0')
            return false;
        pos_ += k;
        return true;
    }
    /* Takes a string into out (NULL skips it), cut to cap - 1 bytes and
     * NUL-ended: control characters become blanks, \u escapes beyond ASCII
     * '?', an unknown escape its own character. */
    bool string(char *out, size_t cap)
    {
        if (!take('"'))
            return false;
        size_t len = 0;
        auto put = [&](char c) {
            if (out != NULL && len + 1 < cap)
                out[len++] = (unsigned char)c < 0x20 ? ' ' : c;
        };
        while (pos_ < n_) {
            const char c = p_[pos_++];
            if (c == '"') {
                if (out != NULL && cap > 0)
                    out[len] = '\0';
                return true;
            }
            if (c != '\\') {
                put(c);
                continue;
            }
            if (pos_ >= n_)
                return false;
            const char e = p_[pos_++];
            if (e == 'u') {
                unsigned v = 0;
                for (int k = 0; k < 4; k++, pos_++) {
                    const int d = pos_ < n_ ? hex_digit(p_[pos_]) : -1;
                    if (d < 0)
                        return false;
                    v = v * 16 + (unsigned)d;
                }
                put(v < 0x80 ? char(v) : '?');
            } else {
                const bool blank = e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
                put(blank ? ' ' : e);
            }
        }
        return false;
    }
    /* Takes an unsigned decimal of at most 19 digits. */
    bool number(uint64_t *out)
    {
        blanks();
        uint64_t v = 0;
        size_t digits = 0;
        while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9' && digits < 20) {
            v = v * 10 + uint64_t(p_[pos_++] - '0');
            digits++;
        }
        if (digits == 0 || digits > 19)
            return false;
        *out = v;
        return true;
    }
    /* Takes any one value; its text is then p[*start, *end). */
    bool value(size_t *start, size_t *end)
    {
        blanks();
        *start = pos_;
        const bool ok = value_at(0);
        *end = pos_;
        return ok;
    }
    /* Only blanks remain. */
    bool at_end()
    {
        blanks();
        return pos_ == n_;
    }

  private:
    static constexpr int kMaxDepth = 32;

    static int hex_digit(char h)
    {
        if (h >= '0' && h <= '9')
            return h - '0';
        h = char(h | 0x20);
        return h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
    }
    static bool scalar_byte(char c)
    {
        static const char structural[] = ",:[]{}\"";
        return (unsigned char)c > 0x20 && c != 0x7f &&
               memchr(structural, c, sizeof structural - 1) == NULL;
    }
    void blanks()
    {
        while (pos_ < n_ && (p_[pos_] == ' ' || p_[pos_] == '\t' ||
                             p_[pos_] == '\n' || p_[pos_] == '\r'))
            pos_++;
    }
    bool value_at(int depth)
    {
        if (at('"'))
            return string(NULL, 0);
        if (at('{') || at('[')) {
            const char open = p_[pos_++];
            const char close = open == '{' ? '}' : ']';
            if (depth >= kMaxDepth)
                return false;
            if (take(close))
                return true;
            do {
                if (open == '{' && !(string(NULL, 0) && take(':')))
                    return false;
                if (!value_at(depth + 1))
                    return false;
            } while (take(','));
            return take(close);
        }
        /* A number or literal: not checked further, nothing reads it. */
        const size_t start = pos_;
        while (pos_ < n_ && scalar_byte(p_[pos_]))
            pos_++;
        return pos_ > start;
    }

    const char *p_;
    size_t n_;
    size_t pos_ = 0;
};

} // namespace pemu::remote

#endif
