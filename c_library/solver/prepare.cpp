/* Preparing the items of a local solve. */
#include "solver/prepare.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace pemu::solver {

namespace {

uint64_t gcd64(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* A growable array of (value, copies) pairs, for values made by folding. */
struct folded_queue {
    uint64_t *values = NULL;
    uint64_t *counts = NULL;
    size_t head = 0, tail = 0, cap = 0;
    bool push(uint64_t value, uint64_t copies)
    {
        if (tail > head && values[tail - 1] == value) {
            counts[tail - 1] += copies;
            return true;
        }
        if (tail == cap) {
            /* Reuse the consumed front before growing. */
            if (head > 0) {
                memmove(values, values + head, (tail - head) * 8);
                memmove(counts, counts + head, (tail - head) * 8);
                tail -= head;
                head = 0;
            }
            if (tail == cap) {
                const size_t ncap = cap ? 2 * cap : 64;
                uint64_t *nv = static_cast<uint64_t *>(realloc(values, ncap * 8));
                if (nv == NULL)
                    return false;
                values = nv;
                uint64_t *nc = static_cast<uint64_t *>(realloc(counts, ncap * 8));
                if (nc == NULL)
                    return false;
                counts = nc;
                cap = ncap;
            }
        }
        values[tail] = value;
        counts[tail] = copies;
        tail++;
        return true;
    }
    ~folded_queue()
    {
        free(values);
        free(counts);
    }
};

/* Turns runs of equal values, arriving in ascending order, into items
 * with the same subset sums and at most two copies of any value, written
 * ascending to out. k copies of v (k >= 3) give the same sums as k - 2
 * copies and one 2v; the doubled values come in ascending order, so a
 * queue merges them back in. Every item written or queued stands for at
 * least one value of the runs, so out may be where the runs are read. */
struct folder {
    explicit folder(uint64_t *into) : out(into) {}
    uint64_t *out;
    size_t n = 0;
    bool ok = true;
    folded_queue q;

    void run(uint64_t v, uint64_t copies)
    {
        while (q.head < q.tail && q.values[q.head] < v)
            emit(q.values[q.head], 0);
        emit(v, copies);
    }
    void finish()
    {
        while (q.head < q.tail)
            emit(q.values[q.head], 0);
    }

  private:
    void emit(uint64_t v, uint64_t copies)
    {
        if (q.head < q.tail && q.values[q.head] == v)
            copies += q.counts[q.head++];
        const uint64_t pairs = copies >= 3 ? (copies - 1) / 2 : 0;
        for (uint64_t k = copies - 2 * pairs; k > 0; k--)
            out[n++] = v;
        if (pairs > 0 && !q.push(2 * v, pairs))
            ok = false;
    }
};

/* Many values below a small bound: counted, not sorted; the divisor is
 * taken over the distinct ones. */
bool count_values(const uint64_t *values, size_t count, uint64_t largest,
                  prepared_items *out)
{
    /* Runs of one value (zeros above all) make each count wait for the
     * last; four interleaved tables, where they are small, keep four
     * counts going. */
    const size_t lanes = largest < count / 16 ? 4 : 1, stride = size_t(largest) + 1;
    malloc_ptr<uint64_t> seen(static_cast<uint64_t *>(calloc(lanes * stride, 8)));
    if (!seen)
        return false;
    uint64_t *copies = seen.get();
    if (lanes == 4) {
        size_t i = 0;
        for (; i + 4 <= count; i += 4)
            for (size_t k = 0; k < 4; k++)
                copies[k * stride + values[i + k]]++;
        for (; i < count; i++)
            copies[values[i]]++;
        for (size_t v = 0; v < stride; v++)
            copies[v] += copies[stride + v] + copies[2 * stride + v] + copies[3 * stride + v];
    } else {
        for (size_t i = 0; i < count; i++)
            copies[values[i]]++;
    }
    uint64_t g = 0;
    for (uint64_t v = 1; v <= largest && g != 1; v++)
        if (copies[v] != 0)
            g = gcd64(v, g);
    folder f(out->items.get());
    for (uint64_t v = g; v <= largest; v += g)
        if (copies[v] != 0)
            f.run(v / g, copies[v]);
    f.finish();
    out->n = f.ok ? f.n : 0;
    out->g = g;
    return true;
}

} // namespace

const char *prepare_items(const uint64_t *values, size_t count, size_t nonzero,
                          prepared_items *out, uint64_t largest)
{
    out->items.reset(static_cast<uint64_t *>(malloc(nonzero * 8)));
    uint64_t *items = out->items.get();
    if (items == NULL)
        return "[Local failure] out of memory for the items";
    if (largest == 0)
        for (size_t i = 0; i < count; i++)
            largest = std::max(largest, values[i]);
    /* More values than possible distinct ones (the counts then take no
     * more room than the items), or a table small enough that scanning
     * it costs less than sorting. */
    const bool counted = largest < nonzero || (largest < 8 * nonzero && largest < (1u << 16));
    if (counted && count_values(values, count, largest, out))
        return out->n == 0 ? "[Local failure] out of memory for the items" : NULL;
    uint64_t g = 0;
    for (size_t i = 0, k = 0; i < count; i++)
        if (values[i] != 0) {
            items[k++] = values[i];
            if (g != 1)
                g = gcd64(values[i], g);
        }
    if (g != 1)
        for (size_t i = 0; i < nonzero; i++)
            items[i] /= g;
    std::sort(items, items + nonzero);
    folder f(items);
    for (size_t r = 0; r < nonzero;) {
        const uint64_t v = items[r];
        size_t copies = 0;
        while (r < nonzero && items[r] == v) {
            copies++;
            r++;
        }
        f.run(v, copies);
    }
    f.finish();
    out->n = f.ok ? f.n : 0;
    out->g = g;
    if (out->n == 0)
        return "[Local failure] out of memory for the items";
    return NULL;
}

} // namespace pemu::solver
