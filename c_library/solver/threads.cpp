/* How many threads a local solve gets. */
#include "solver/threads.h"

#include <stdio.h>
#include <stdlib.h>

namespace pemu::solver {

std::atomic<size_t> parallel_min_words{size_t(1) << 18};
std::atomic<int> forced_threads{0};

namespace {

int usable_cores(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return 1;
}

/* The count a PEMU_THREADS value names, 0 when it names none; above
 * MAX_THREADS as MAX_THREADS + 1. */
long named_count(const char *value)
{
    if (value == NULL)
        return 0;
    long n = 0;
    for (const char *c = value; *c != '\0'; c++) {
        if (*c < '0' || *c > '9')
            return 0;
        n = std::min(n * 10 + (*c - '0'), long(MAX_THREADS) + 1);
    }
    return n;
}

/* Cores that other tasks leave free, now (the kernel's count of runnable
 * tasks, this thread's included) and over the last minute (the load
 * average), at least 1; all of them when neither can be read. */
int free_cores(int cores)
{
    FILE *f = fopen("/proc/loadavg", "r");
    if (f == NULL)
        return cores;
    double minute = 0, five, fifteen;
    int running = 0;
    const bool read = fscanf(f, "%lf %lf %lf %d/", &minute, &five, &fifteen, &running) == 4;
    fclose(f);
    const int busy = std::max(running - 1, int(minute + 0.5));
    return read ? std::clamp(cores - busy, 1, cores) : cores;
}

} // namespace

int solve_threads(size_t words)
{
    const int forced = forced_threads.load(std::memory_order_relaxed);
    if (forced > 0)
        return forced;
    /* Below this no region is shared out, whatever the count. */
    if (words < parallel_min_words.load(std::memory_order_relaxed))
        return 1;
    const char *value = getenv("PEMU_THREADS");
    const int n = thread_count(value, usable_cores());
    /* A count asked for is taken as asked. By default only the cores that
     * are free, now and lately: a helper waiting for a core holds up the
     * whole solve, and two threads faulting in fresh pages contend in the
     * kernel; on a busy machine two threads were up to 1.6 times slower
     * than one. */
    return named_count(value) != 0 ? n : std::min(n, free_cores(n));
}

int writing_threads(int threads)
{
    /* Measured on the 2-core machine the benchmarks run on: two threads
     * writing fresh pages (a sparse result from its list, the ones and the
     * mirror of a dense one) were slower than one at every load seen, by
     * 1.2 to 2.4 times, with outliers of 3; sweeps of many items gained up
     * to half. So by default only sweeps are shared. */
    if (threads > 1 && (forced_threads.load(std::memory_order_relaxed) > 0 ||
                        named_count(getenv("PEMU_THREADS")) != 0))
        return threads;
    return 1;
}

int thread_count(const char *value, int cores)
{
    cores = std::clamp(cores, 1, MAX_THREADS);
    const long n = named_count(value);
    return n == 0 ? cores : std::min(int(n), cores);
}

} // namespace pemu::solver
