// Peers of the bench for totals beyond a bitset, built by bench_sums.py and
// never shipped. Reads a mode, a bound and the values from standard input:
//   merge LAST v...   the distinct subset sums up to LAST, merged one value
//                     at a time from two sorted buffers;
//   window STOP v...  a word bitset of the sums below STOP, shifted by each
//                     value below STOP, the top word masked.
// Prints the count, a checksum and the seconds spent (input not counted).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

int main()
{
    char mode[16];
    unsigned long long bound;
    if (scanf("%15s %llu", mode, &bound) != 2)
        return 2;
    std::vector<uint64_t> values;
    for (unsigned long long v; scanf("%llu", &v) == 1;)
        values.push_back(v);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t count = 0, check = 0;
    if (strcmp(mode, "merge") == 0) {
        std::vector<uint64_t> a{0}, b;
        for (uint64_t x : values) {
            if (x == 0 || x > bound)
                continue;
            b.resize(2 * a.size());
            size_t i = 0, j = 0, o = 0;
            const size_t shifted = size_t(std::upper_bound(a.begin(), a.end(), bound - x) - a.begin());
            while (i < a.size() && j < shifted) {
                const uint64_t p = a[i], q = a[j] + x;
                b[o++] = p < q ? p : q;
                i += p <= q;
                j += q <= p;
            }
            while (i < a.size())
                b[o++] = a[i++];
            while (j < shifted)
                b[o++] = a[j++] + x;
            b.resize(o);
            a.swap(b);
        }
        count = a.size();
        for (uint64_t s : a)
            check += s;
    } else {
        const uint64_t stop = bound, words = (stop + 63) / 64;
        std::vector<uint64_t> w(words, 0);
        if (words > 0)
            w[0] = 1;
        for (uint64_t x : values) {
            if (x == 0 || x >= stop)
                continue;
            const uint64_t ws = x / 64, bs = x % 64;
            for (uint64_t k = words; k-- > ws;) {
                uint64_t add = w[k - ws] << bs;
                if (bs != 0 && k > ws)
                    add |= w[k - ws - 1] >> (64 - bs);
                w[k] |= add;
            }
            if (stop % 64 != 0)
                w[words - 1] &= ~uint64_t(0) >> (64 - stop % 64);
        }
        for (uint64_t v : w) {
            count += uint64_t(__builtin_popcountll(v));
            check += v;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%llu %llu %.6f\n", (unsigned long long)count, (unsigned long long)check, s);
    return 0;
}
