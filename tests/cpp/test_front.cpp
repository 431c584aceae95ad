// The solver library's front door: path selection, the blocking request's
// buffer contract, and the asynchronous worker with its hand-over of
// ownership to the completion callback.
#include "front/front.h"
#include "hdr/pemu_ext.h"
#include "pemu_internal.h"
#include "support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using pemu_test::EnvGuard;
// Reference answers for the requests below.
constexpr auto &oracle = pemu_test::bitwise_shift_or;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Upper bound for each wait on async deliveries; Collector::wait_for gives up after it and returns
// false, so a lost callback fails the test instead of hanging it.
constexpr auto kDeliveryTimeout = std::chrono::seconds(60);
// Prefix that failures from the local path carry; the tests compare only these leading characters,
// never the rest of the message.
constexpr const char *kLocalFailure = "[Local failure] ";
// Any file that exists will do: the connection is refused before TLS.
constexpr const char *kSomeExistingFile = "/etc/hostname";
// Nothing listens on port 1, so the refusal is immediate (not transient).
constexpr const char *kRefusingUrl = "https://127.0.0.1:1";

// Guard over the three environment variables these tests change; each test holds it for its whole
// body so the next test starts from the same environment.
EnvGuard path_env()
{
    return EnvGuard({"PEMU_KILLSWITCH", "PEMU_BASE_URL", "PEMU_CA_BUNDLE"});
}

// A null value unsets the switch, which the tests treat as "remote"; any string, even empty, is
// set and overwrites the old value.
void set_switch(const char *value)
{
    if (value == nullptr)
        unsetenv("PEMU_KILLSWITCH");
    else
        setenv("PEMU_KILLSWITCH", value, 1);
}

// Any remote attempt fails at once with a connection refusal.
void point_remote_at_nothing()
{
    // The CA bundle only has to exist so the remote path gets as far as connecting, where port 1
    // refuses.
    setenv("PEMU_BASE_URL", kRefusingUrl, 1);
    setenv("PEMU_CA_BUNDLE", kSomeExistingFile, 1);
}

// Empty input gives nullptr, matching the async entries that accept a null values pointer with a
// count of 0; otherwise the malloc'd copy is handed to the async call, which owns it from then on,
// so callers never free it.
uint64_t *heap_copy(const std::vector<uint64_t> &values)
{
    if (values.empty())
        return nullptr;
    auto *p = static_cast<uint64_t *>(malloc(values.size() * sizeof(uint64_t)));
    memcpy(p, values.data(), values.size() * sizeof(uint64_t));
    return p;
}

// ---- path selection --------------------------------------------------

struct SwitchCase {
    // Non-null values are set verbatim, so " 1" keeps its space.
    const char *value; // nullptr: unset
    bool local;
};

class SwitchTable : public ::testing::TestWithParam<SwitchCase> {};

// Only the exact string "1" selects the local path; unset, empty, padded, "11" and "true" all
// select remote.
TEST_P(SwitchTable, OnlyExactlyOneSelectsLocal)
{
    auto guard = path_env();
    point_remote_at_nothing();
    set_switch(GetParam().value);
    EXPECT_EQ(keep_local(), GetParam().local ? 1 : 0);

    // The chosen path shows in the outcome: local solves, remote is refused.
    uint64_t values[] = {3, 5};
    // One word of room is enough: subset sums of {3,5} reach at most 8, so bits 0 to 8 fit in one
    // word.
    uint64_t result[1] = {0};
    size_t words = 1;
    char err[PEMU_ERR_BUF_SIZE] = {0};
    pemu_status_t st = fetch_complete_subset_sum(values, 2, result, &words, err);
    if (GetParam().local) {
        EXPECT_EQ(st, 0);
        EXPECT_EQ(result[0], oracle({3, 5})[0]);
    } else {
        // On refusal the status is -1, a message is written and the count stays at the capacity
        // passed in.
        EXPECT_EQ(st, -1);
        EXPECT_NE(err[0], '\0');
        EXPECT_EQ(words, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, SwitchTable,
    ::testing::Values(SwitchCase{nullptr, false}, SwitchCase{"1", true},
                      SwitchCase{"0", false}, SwitchCase{"yes", false},
                      SwitchCase{"", false}, SwitchCase{" 1", false},
                      SwitchCase{"1 ", false}, SwitchCase{"11", false},
                      SwitchCase{"true", false}));

// The switch is flipped between requests without resetting anything, so a value cached at the
// first request would make a later one take the wrong path.
TEST(FetchPath, SwitchIsReadAgainOnEveryRequest)
{
    auto guard = path_env();
    point_remote_at_nothing();
    uint64_t values[] = {1, 2};
    const char *sequence[] = {"1", "0", "1", nullptr, "1"};
    for (const char *sw : sequence) {
        set_switch(sw);
        uint64_t result[1] = {0};
        size_t words = 1;
        char err[PEMU_ERR_BUF_SIZE] = {0};
        pemu_status_t st = fetch_complete_subset_sum(values, 2, result, &words, err);
        // Same rule as the table above: local only for exactly "1".
        const bool local = sw != nullptr && strcmp(sw, "1") == 0;
        EXPECT_EQ(st, local ? 0 : -1) << "switch " << (sw ? sw : "(unset)");
        if (local) {
            // Subsets of {1,2} reach the sums 0, 1, 2 and 3, so bits 0 to 3 are set, giving 0xF.
            EXPECT_EQ(result[0], 0xFu);
        }
    }
}

// ---- blocking request, local path ------------------------------------

TEST(FetchLocal, EmptyValuesGiveSingleWordOne)
{
    auto guard = path_env();
    set_switch("1");
    // The sentinel proves the word is overwritten: the empty set's only sum is 0, so only bit 0 is
    // set.
    uint64_t result[1] = {0xDEAD};
    size_t words = 1;
    char err[PEMU_ERR_BUF_SIZE] = {0};
    EXPECT_EQ(fetch_complete_subset_sum(nullptr, 0, result, &words, err), 0);
    EXPECT_EQ(result[0], 1u);
    EXPECT_EQ(words, 1u);
}

// A request and the result words its caller has room for.
struct CapacityCase {
    // Values handed to the request; the result's expected size comes from the oracle.
    std::vector<uint64_t> values;
    // Result words the caller has room for; it goes in through the count, which comes back as the
    // number of words written.
    size_t capacity;
};

class LocalCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(LocalCapacity, CountBecomesWordsWrittenAndNothingBeyond)
{
    auto guard = path_env();
    set_switch("1");
    const auto &c = GetParam();
    const auto expected = oracle(c.values);
    constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5u;
    // Two extra sentinel words past the capacity detect any write beyond it.
    std::vector<uint64_t> result(c.capacity + 2, kSentinel);
    size_t words = c.capacity;
    char err[PEMU_ERR_BUF_SIZE] = {0};
    std::vector<uint64_t> values = c.values;
    ASSERT_EQ(fetch_complete_subset_sum(values.data(), values.size(),
                                        result.data(), &words, err),
              0)
        << err;
    ASSERT_EQ(words, expected.size());
    EXPECT_EQ(std::vector<uint64_t>(result.begin(), result.begin() + words), expected);
    // Checks start at the capacity, not at the words written, so this only proves nothing lands
    // past the room the caller gave.
    for (size_t i = c.capacity; i < result.size(); i++)
        EXPECT_EQ(result[i], kSentinel) << "word " << i << " beyond the capacity";
    // Values are passed through a copy so the call's treatment of the caller's array can be
    // compared afterwards.
    EXPECT_EQ(values, c.values) << "the values must not change";
}

// Largest sum decides the size: {64} needs bits 0 to 64, exactly 2 words; {100,200,300,1} reaches
// 601, so 602 bits, exactly 10 words; the others need fewer words than the capacity.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LocalCapacity,
    ::testing::Values(CapacityCase{{1, 2}, 1}, CapacityCase{{1, 2}, 4},
                      CapacityCase{{64}, 2}, CapacityCase{{63, 1}, 5},
                      CapacityCase{{0, 0, 7}, 3},
                      CapacityCase{{100, 200, 300, 1}, 10}));

class LocalTooSmall : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(LocalTooSmall, FailsWithLocalMessageAndWritesNothing)
{
    auto guard = path_env();
    set_switch("1");
    const auto &c = GetParam();
    constexpr uint64_t kSentinel = 0x5A5A5A5A5A5A5A5Au;
    // Four sentinel words past the capacity for the failing case.
    std::vector<uint64_t> result(c.capacity + 4, kSentinel);
    size_t words = c.capacity;
    char err[PEMU_ERR_BUF_SIZE];
    // Filling with 'x' makes the NUL check below meaningful: a message that was never written or
    // never terminated has no zero byte.
    memset(err, 'x', sizeof err);
    std::vector<uint64_t> values = c.values;
    EXPECT_EQ(fetch_complete_subset_sum(values.data(), values.size(),
                                        result.data(), &words, err),
              -1);
    ASSERT_NE(memchr(err, '\0', sizeof err), nullptr) << "message not terminated";
    EXPECT_EQ(strncmp(err, kLocalFailure, strlen(kLocalFailure)), 0) << err;
    for (size_t i = c.capacity; i < result.size(); i++)
        EXPECT_EQ(result[i], kSentinel) << "word " << i << " beyond the capacity";
}

// {64} needs 2 words against 1; {64,64} reaches 128, needing 3 against 2; {1000} needs 16 against
// 10; the wrapped sum of the last case would fit in one word, yet it still has to fail.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LocalTooSmall,
    ::testing::Values(CapacityCase{{64}, 1}, CapacityCase{{64, 64}, 2},
                      CapacityCase{{1000}, 10},
                      CapacityCase{{UINT64_MAX, 2}, 1} /* wrapped sum */));

// ---- failure kinds -----------------------------------------------------

int always_stop(void *) { return 1; }

// One failing call: which path the switch picks, which solver entry runs, whether the watch stops
// it, and the failure kind expected.
struct KindCase {
    const char *name;
    const char *killswitch;
    std::vector<uint64_t> values;
    // subset picks pemu_solve_subset, with target 3, over pemu_solve_bitset; cancel puts
    // always_stop in the watch.
    bool subset, cancel;
    pemu_failure_kind_t kind;
};

class FailureKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(FailureKinds, EachFailureSaysItsKindBesideItsMessage)
{
    auto guard = path_env();
    EnvGuard budget({"PEMU_MAX_MEMORY"});
    const auto &c = GetParam();
    set_switch(c.killswitch);
    point_remote_at_nothing();
    // Only the first field of the watch is filled, and only for the cancel case; the other three
    // fields stay null.
    const pemu_watch_t watch = {c.cancel ? always_stop : nullptr, nullptr, nullptr, nullptr};
    // 4096 words of room, so the bitset call's failures come from the input, the remote refusal or
    // the stop hook, not from a short buffer.
    std::vector<uint64_t> result(1 << 12);
    std::vector<size_t> indices(c.values.size());
    size_t words = result.size(), n = 0;
    int found = 0;
    pemu_failure_t f;
    const pemu_status_t status =
        c.subset ? pemu_solve_subset(c.values.data(), nullptr, c.values.size(), 3,
                                     indices.data(), &n, &found, &watch, &f)
                 : pemu_solve_bitset(c.values.data(), c.values.size(), result.data(),
                                     &words, &watch, &f);
    ASSERT_EQ(status, -1);
    // The failure struct carries a kind next to its text; the text is streamed so a mismatch shows
    // the message.
    EXPECT_EQ(f.kind, c.kind) << f.text;
}

// The last lambda names each instance after its name field, so failures read as
// Calls/FailureKinds.overflow and so on.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailureKinds,
    ::testing::Values(
        KindCase{"overflow", "1", {UINT64_MAX, 2}, false, false, PEMU_FAILED_INPUT},
        KindCase{"magnitudes", "1", {UINT64_MAX, 2}, true, false, PEMU_FAILED_INPUT},
        KindCase{"refused", nullptr, {1, 2}, false, false, PEMU_FAILED_REMOTE},
        KindCase{"refused_subset", nullptr, {1, 2}, true, false, PEMU_FAILED_REMOTE},
        KindCase{"cancelled", "1", std::vector<uint64_t>(20000, 7), false, true,
                 PEMU_FAILED_CANCELLED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FailureKinds, TablesOverTheBudgetAreMemory)
{
    EnvGuard budget({"PEMU_MAX_MEMORY"});
    // A budget of 1 is smaller than any table, so even four small values exceed it.
    setenv("PEMU_MAX_MEMORY", "1", 1);
    const std::vector<uint64_t> values = {1, 2, 3, 4};
    pemu_failure_t f;
    // The start returns null when refused and fills the failure with the memory kind.
    EXPECT_EQ(pemu_subsets_start(values.data(), nullptr, values.size(), 5, nullptr, &f),
              nullptr);
    EXPECT_EQ(f.kind, PEMU_FAILED_MEMORY) << f.text;
}

// ---- asynchronous worker ---------------------------------------------

// Address space so tight that no thread stack fits: the checked start
// refuses, and the plain entry still answers once, with a local failure.
// Runs in a child process.
TEST(AsyncNoThread, CheckedStartRefusesAndCallbackStillRunsOnceWithLocalFailure)
{
    // Under sanitizers the address-space limit cannot be set tight enough, so the test is skipped.
    if (kSanitized)
        GTEST_SKIP() << "sanitizers reserve far more address space than any limit";
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("PEMU_KILLSWITCH", "1", 1);
        // Warm up stdio and the heap first, so that only the stack is missing.
        printf("child starting\n");
        fflush(stdout);
        void *warm = malloc(64 * 1024);
        free(warm);
        // VmSize in /proc/self/status is the current address space in kB; the limit is set just
        // above it.
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long vm_kb = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                vm_kb = strtoul(line.c_str() + 7, nullptr, 10);
        // Exit 3 means the setup could not be done; the parent turns it into a skip.
        if (vm_kb == 0)
            _exit(3);
        struct rlimit lim;
        // Current size plus 256 kB leaves room for small allocations but, as the probe below
        // checks, not for a new thread.
        lim.rlim_cur = lim.rlim_max = (vm_kb + 256) * 1024;
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(3);

        struct Seen {
            int calls = 0;
            pemu_status_t status = 0;
            bool local_text = false;
            std::thread::id thread;
        };
        // Static so the lambda needs no capture and converts to the plain function pointer the
        // async entries take.
        static Seen seen;
        auto cb = [](pemu_status_t st, uint64_t *out, size_t, void *, char *text) {
            // Atomic because the callback may run on a worker thread while this thread polls the
            // count.
            __atomic_add_fetch(&seen.calls, 1, __ATOMIC_SEQ_CST);
            seen.status = st;
            seen.local_text =
                text != nullptr && strncmp(text, kLocalFailure, strlen(kLocalFailure)) == 0;
            seen.thread = std::this_thread::get_id();
            free(out);
            free(text);
        };
        uint64_t *values = static_cast<uint64_t *>(malloc(2 * sizeof(uint64_t)));
        values[0] = 1;
        values[1] = 2;
        pthread_t probe;
        // A probe thread that starts means the limit did not bite; exit 2 tells the parent to
        // skip.
        if (pthread_create(
                &probe, nullptr, [](void *) -> void * { return nullptr; },
                nullptr) == 0) {
            pthread_join(probe, nullptr);
            _exit(2); // the limit did not bite
        }
        // The checked entry refuses instead, calls nothing and takes
        // nothing over.
        int started = fetch_complete_subset_sum_async_start(values, 2, cb, nullptr);
        // A 0 here means a worker did start; the loop waits up to 100 × 20 ms = 2 s for it, then
        // exits 2 to skip.
        if (started == 0) {
            // A cached stack of an earlier thread may still have fitted.
            for (int i = 0; i < 100 && __atomic_load_n(&seen.calls, __ATOMIC_SEQ_CST) == 0; i++)
                usleep(20000);
            _exit(2);
        }
        // Exit 4: the checked start returned something other than -1, called back, or changed the
        // values it should not have taken over.
        if (started != -1 || seen.calls != 0 || values[0] != 1 || values[1] != 2)
            _exit(4);
        fetch_complete_subset_sum_async(values, 2, cb, nullptr);
        // No call yet means a worker thread started after all; wait as above, then skip if exactly
        // one delivery came, else fail.
        if (seen.calls == 0) {
            // A cached stack of an earlier thread may still have fitted.
            for (int i = 0; i < 100 && __atomic_load_n(&seen.calls, __ATOMIC_SEQ_CST) == 0; i++)
                usleep(20000);
            _exit(__atomic_load_n(&seen.calls, __ATOMIC_SEQ_CST) == 1 ? 2 : 1);
        }
        // No thread, so the answer came on this thread, before the return.
        _exit(seen.calls == 1 && seen.status == -1 && seen.local_text &&
                      seen.thread == std::this_thread::get_id()
                  ? 0
                  : 1);
    }
    // Polls up to 300 × 100 ms = 30 s so a hung child is killed rather than stalling the suite.
    int wstatus = 0;
    pid_t got = 0;
    for (int i = 0; i < 300 && (got = waitpid(pid, &wstatus, WNOHANG)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (got == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        FAIL() << "child hung";
    }
    ASSERT_TRUE(WIFEXITED(wstatus)) << "child died with status " << wstatus;
    // Exit codes: 0 pass, 1 wrong callback, 2 limit had no effect, 3 setup impossible, 4 checked
    // start not clean.
    if (WEXITSTATUS(wstatus) == 2 || WEXITSTATUS(wstatus) == 3)
        GTEST_SKIP() << "could not make thread creation fail here";
    EXPECT_NE(WEXITSTATUS(wstatus), 4)
        << "the checked start did not refuse cleanly";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0)
        << "callback missing, repeated, or without a local failure";
}

// One request's view of its delivery, filled by the callback.
struct Slot {
    // Input kept so results can be checked against the oracle after delivery.
    std::vector<uint64_t> values;
    int deliveries = 0;
    pemu_status_t status = 0;
    std::vector<uint64_t> words;
    // Tells a null result buffer apart from a non-null one, since words alone is empty in both
    // cases when n is 0.
    bool had_buffer = false;
    std::string text;
    // Tells a null message apart from an empty one, since text stores "" for both.
    bool had_text = false;
    std::thread::id thread;
};

// Shared by all of a test's callbacks; m guards every Slot as well as delivered.
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    int delivered = 0;

    // Returns false if fewer than n deliveries arrive within kDeliveryTimeout; delivered is
    // cumulative, so callers reset it between batches.
    bool wait_for(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kDeliveryTimeout, [&] { return delivered >= n; });
    }
};

// Global because record is a plain function whose user pointer already carries the Slot; the
// fixture sets and clears it.
Collector *g_collector = nullptr;

// The callback owns both buffers: copy what it says, then free them.
void record(pemu_status_t status, uint64_t *out, size_t n, void *user, char *text)
{
    auto *slot = static_cast<Slot *>(user);
    // Taken before touching the Slot, so a test holding the collector's lock never sees a
    // half-filled one.
    std::lock_guard<std::mutex> lock(g_collector->m);
    slot->deliveries++;
    slot->status = status;
    slot->had_buffer = out != nullptr;
    // n is trusted only when out is non-null; a null buffer is recorded as no words.
    slot->words.assign(out, out + (out != nullptr ? n : 0));
    slot->had_text = text != nullptr;
    slot->text = text != nullptr ? text : "";
    slot->thread = std::this_thread::get_id();
    free(out);
    free(text);
    g_collector->delivered++;
    // Wakes wait_for, which rechecks the delivered count under the lock.
    g_collector->cv.notify_all();
}

class Async : public ::testing::Test {
  protected:
    void SetUp() override { g_collector = &collector_; }
    // Reaps every worker with a 30 s deadline; a nonzero result means some worker had not ended by
    // then.
    void TearDown() override
    {
        // Workers stay joinable until reaped; none may outlive its test.
        EXPECT_EQ(pemu::front::join_workers(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(30)),
                  0);
        g_collector = nullptr;
    }

    void start(Slot &slot)
    {
        // heap_copy's buffer goes to the worker, which owns it; this side keeps only the Slot's
        // own copy.
        fetch_complete_subset_sum_async(heap_copy(slot.values), slot.values.size(),
                                        record, &slot);
    }

    // Every slot delivered exactly once; waits at most kDeliveryTimeout.
    void await(std::vector<Slot> &slots)
    {
        // The wait releases the lock while it sleeps; the checks below read the counts under the
        // lock again.
        const bool all = collector_.wait_for(static_cast<int>(slots.size()));
        std::lock_guard<std::mutex> lock(collector_.m);
        EXPECT_TRUE(all) << collector_.delivered << " of " << slots.size()
                         << " delivered";
        EXPECT_EQ(collector_.delivered, static_cast<int>(slots.size()));
        for (size_t i = 0; i < slots.size(); i++)
            EXPECT_EQ(slots[i].deliveries, 1) << "request " << i;
    }

    // Starts every slot and awaits them; the lock returned keeps the
    // collector still while the test reads what was delivered.
    [[nodiscard]] std::unique_lock<std::mutex> run(std::vector<Slot> &slots)
    {
        for (auto &s : slots)
            start(s);
        await(slots);
        return std::unique_lock<std::mutex>(collector_.m);
    }

    Collector collector_;
    // Declared after collector_, so it is destroyed first, and the environment is only restored
    // after TearDown has joined all workers.
    EnvGuard guard_ = path_env();
};

TEST_F(Async, ManyConcurrentRequestsEachDeliveredOnceAndRight)
{
    set_switch("1");
    // Fixed seed, so a failing request can be reproduced.
    std::mt19937_64 rng(20240611);
    std::vector<Slot> slots(200);
    for (auto &s : slots) {
        // Zero to 11 values per request, about a quarter of them zero, so empty inputs and
        // repeated zero values are covered.
        const size_t n = rng() % 12;
        for (size_t i = 0; i < n; i++)
            s.values.push_back(rng() % 4 == 0 ? 0 : rng() % 300);
    }
    const auto lock = run(slots);
    for (size_t i = 0; i < slots.size(); i++) {
        const Slot &s = slots[i];
        EXPECT_EQ(s.status, 0) << "request " << i << ": " << s.text;
        EXPECT_FALSE(s.had_text) << "request " << i;
        EXPECT_EQ(s.words, oracle(s.values)) << "request " << i;
        // Each answer came on a worker, not inline on the test thread.
        EXPECT_NE(s.thread, std::this_thread::get_id()) << "request " << i;
    }
}

TEST_F(Async, NoValuesGiveOneWordOne)
{
    set_switch("1");
    std::vector<Slot> slots(1);
    // A null pointer with a count of 0 is the empty request; no buffer is handed over.
    fetch_complete_subset_sum_async(nullptr, 0, record, &slots[0]);
    await(slots);
    std::lock_guard<std::mutex> lock(collector_.m);
    EXPECT_EQ(slots[0].status, 0);
    EXPECT_EQ(slots[0].words, std::vector<uint64_t>{1});
    EXPECT_FALSE(slots[0].had_text);
}

TEST_F(Async, CheckedStartRunsTheWorkerWhichOwnsTheValues)
{
    set_switch("1");
    std::vector<Slot> slots(2);
    slots[0].values = {1, 2};
    slots[1].values = {64};
    for (Slot &slot : slots)
        ASSERT_EQ(fetch_complete_subset_sum_async_start(heap_copy(slot.values),
                                                        slot.values.size(), record, &slot),
                  0);
    await(slots);
    std::lock_guard<std::mutex> lock(collector_.m);
    // {1,2} reaches 0 to 3, giving 15; {64} sets bit 0 of word 0 and bit 64, which is bit 0 of
    // word 1, giving {1,1}.
    EXPECT_EQ(slots[0].words, std::vector<uint64_t>{15});
    EXPECT_EQ(slots[1].words, (std::vector<uint64_t>{1, 1}));
}

// Sums that wrap 64 bits must fail, not size a buffer for the wrapped total.
TEST_F(Async, OverflowingValuesDeliverFailure)
{
    set_switch("1");
    std::vector<Slot> slots(4);
    // Each of these sums exceeds 2^64: UINT64_MAX + 2, 2^63 + 2^63 = 2^64, and five times 2^62.
    slots[0].values = {UINT64_MAX, 2};
    slots[1].values = {uint64_t{1} << 63, uint64_t{1} << 63};
    slots[2].values = {5, UINT64_MAX, 1, 3};
    slots[3].values = std::vector<uint64_t>(5, uint64_t{1} << 62);
    const auto lock = run(slots);
    for (size_t i = 0; i < slots.size(); i++) {
        EXPECT_EQ(slots[i].status, -1) << "request " << i;
        EXPECT_TRUE(slots[i].had_text) << "request " << i;
        // rfind at position 0 returns 0 only when the text starts with the prefix.
        EXPECT_EQ(slots[i].text.rfind(kLocalFailure, 0), 0u) << slots[i].text;
    }
}

TEST_F(Async, UnallocatableResultDeliversFailure)
{
    if (kSanitized)
        GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
    set_switch("1");
    std::vector<Slot> slots(1);
    // The sum 2^62 + 3 does not wrap, but a bitset reaching it needs about 2^56 words, which no
    // allocation can provide.
    slots[0].values = {uint64_t{1} << 62, 3};
    start(slots[0]);
    await(slots);
    std::lock_guard<std::mutex> lock(collector_.m);
    EXPECT_EQ(slots[0].status, -1);
    EXPECT_EQ(slots[0].text.rfind(kLocalFailure, 0), 0u) << slots[0].text;
}

TEST_F(Async, RemoteFailureDeliversTextAndBuffer)
{
    set_switch(nullptr);
    point_remote_at_nothing();
    std::vector<Slot> slots(8);
    for (size_t i = 0; i < slots.size(); i++)
        slots[i].values = {1, 2, 64 * i};
    const auto lock = run(slots);
    for (size_t i = 0; i < slots.size(); i++) {
        const Slot &s = slots[i];
        EXPECT_EQ(s.status, -1) << "request " << i;
        EXPECT_TRUE(s.had_text) << "request " << i;
        EXPECT_FALSE(s.text.empty()) << "request " << i;
        EXPECT_LT(s.text.size(), size_t{PEMU_ERR_BUF_SIZE});
        // The remote path leaves the count at the size the worker allocated.
        EXPECT_TRUE(s.had_buffer) << "request " << i;
        // Its size matches the oracle's, so the worker sizes the buffer from the values before
        // trying the remote path.
        EXPECT_EQ(s.words.size(), oracle(s.values).size()) << "request " << i;
    }
}

TEST_F(Async, SwitchChoosesThePathOfEachBatch)
{
    // The switch only changes while nothing is in flight.
    point_remote_at_nothing();
    for (const char *sw : {"1", "0", "1"}) {
        set_switch(sw);
        {
            std::lock_guard<std::mutex> lock(collector_.m);
            // delivered counts across batches, so it is reset before each batch for run's wait to
            // count this batch only.
            collector_.delivered = 0;
        }
        std::vector<Slot> slots(20);
        for (size_t i = 0; i < slots.size(); i++)
            slots[i].values = {i, 2 * i + 1};
        // The lock ends with the loop body, so the switch only changes once every callback of the
        // batch has run.
        const auto lock = run(slots);
        for (size_t i = 0; i < slots.size(); i++)
            EXPECT_EQ(slots[i].status, strcmp(sw, "1") == 0 ? 0 : -1)
                << "switch " << sw << " request " << i;
    }
}

} // namespace

// Reads the kernel's thread count for this process; returns 0 if the Threads line is missing.
size_t thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return strtoul(line.c_str() + 8, nullptr, 10);
    return 0;
}

// The host's exit: shutdown stops the local solves in flight and returns
// only once every worker has called back and its thread is gone, so that no
// thread ends while the exit tears the process's libraries down. In a child,
// since shutdown is for good.
TEST(AsyncShutdown, ReturnsOnceEveryWorkerHasEnded)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("PEMU_KILLSWITCH", "1", 1);
        // A sanitizer's runtime may have a thread of its own.
        const size_t threads_before = thread_count();
        static int calls = 0;
        auto cb = [](pemu_status_t, uint64_t *out, size_t, void *, char *text) {
            // The delay keeps callbacks running when shutdown begins, so a return before they end
            // would show as a wrong count.
            usleep(20000); // still ending when shutdown starts
            free(out);
            free(text);
            __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
        };
        std::mt19937_64 rng(7);
        // Six requests of 3000 values up to 200000 give large tables, so the solves are still
        // running when shutdown is called.
        const int requests = 6;
        for (int i = 0; i < requests; i++) {
            std::vector<uint64_t> values(3000);
            for (uint64_t &v : values)
                v = 1 + rng() % 200000;
            // Exit 3: a checked start refused, which means the test cannot run.
            if (fetch_complete_subset_sum_async_start(heap_copy(values), values.size(), cb,
                                                      nullptr) != 0)
                _exit(3);
        }
        // Exit 4 if shutdown reports failure; exit 5 if it returned before every callback had run;
        // exit 6 if any worker thread still exists.
        if (pemu_shutdown(20000) != 0)
            _exit(4);
        if (__atomic_load_n(&calls, __ATOMIC_SEQ_CST) != requests)
            _exit(5);
        _exit(thread_count() == threads_before ? 0 : 6);
    }
    int wstatus = 0;
    // Blocks until the child exits; only exit 0 passes.
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}
