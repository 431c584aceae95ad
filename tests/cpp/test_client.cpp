// Request building and error plumbing of the remote client; the transfers
// themselves are tested end to end against the local service.
#include "pemu_internal.h"
#include "remote/answer.h"
#include "support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Copies the text from _generate_curl_data into a std::string and frees the C buffer, so each case
// compares content without leaking. A null result fails the expectation and yields an empty
// string.
std::string body_of(std::vector<uint64_t> values)
{
    char *text = _generate_curl_data(values.data(), values.size());
    EXPECT_NE(text, nullptr);
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

// Each row pairs an input with its exact JSON array text: decimal digits, commas with no spaces,
// and "[]" for no values.
TEST(RequestBody, Table)
{
    const uint64_t max = UINT64_MAX;
    struct Case {
        std::vector<uint64_t> values;
        std::string body;
    } cases[] = {
        {{}, "[]"},
        {{0}, "[0]"},
        {{3, 5, 10}, "[3,5,10]"},
        {{max}, "[18446744073709551615]"},
        // Totals beyond 64 bits are the caller's problem, but the text must
        // still fit its buffer.
        {{max, max, max}, "[18446744073709551615,18446744073709551615,"
                          "18446744073709551615]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(body_of(c.values), c.body);
}

TEST(RequestBody, ManyLongValuesFitExactly)
{
    std::vector<uint64_t> values(1000, UINT64_MAX - 1);
    std::string body = body_of(values);
    // Each value UINT64_MAX - 1 prints as 20 digits. The text is 2 brackets, 1000 × 20 digits and
    // 999 commas, 21001 characters, so the buffer must hold exactly that much.
    EXPECT_EQ(body.size(), 2 + 1000 * 20 + 999);
}

// Gathers each node's data string in list order, so whole header lists compare as vectors.
std::vector<std::string> lines_of(curl_slist *l)
{
    std::vector<std::string> out;
    for (; l != nullptr; l = l->next)
        out.push_back(l->data);
    return out;
}

// The key is read when a list is built, not when it is used. submit and poll keep "k-123" after
// the variable changes, and only the list built afterwards carries "other". Mode 1 adds the JSON
// content type, and modes 2 and 7 carry the key alone.
TEST(HeaderList, KeyFromEnvironmentPerMode)
{
    pemu_test::EnvGuard env({"PEMU_API_KEY"});
    setenv("PEMU_API_KEY", "k-123", 1);
    curl_slist *submit = _generate_slist(1);
    curl_slist *poll = _generate_slist(2);
    setenv("PEMU_API_KEY", "other", 1);
    curl_slist *later = _generate_slist(7);
    EXPECT_EQ(lines_of(submit), (std::vector<std::string>{
                                    "x-api-key: k-123",
                                    "Content-Type: application/json"}));
    EXPECT_EQ(lines_of(poll), std::vector<std::string>{"x-api-key: k-123"});
    EXPECT_EQ(lines_of(later), std::vector<std::string>{"x-api-key: other"});
    curl_slist_free_all(submit);
    curl_slist_free_all(poll);
    curl_slist_free_all(later);
}

// The message is printed with the "Failed with error: " prefix even when the buffer is null, in
// which case nothing is copied. Into a buffer it writes the text and zeros every byte after it;
// the 'x' fill makes any byte left unwritten show.
TEST(ErrorBuffer, CopiesPrintsAndCuts)
{
    char buf[PEMU_ERR_BUF_SIZE];
    memset(buf, 'x', sizeof buf);
    testing::internal::CaptureStdout();
    _safe_copy_to_err_buff("short", buf);
    _safe_copy_to_err_buff("ignored", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed with error: short\nFailed with error: ignored\n");
    EXPECT_STREQ(buf, "short");
    for (size_t i = 5; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], '\0') << i;

    std::string longer(300, 'm');
    testing::internal::CaptureStdout();
    _safe_copy_to_err_buff(longer.c_str(), buf);
    testing::internal::GetCapturedStdout();
    // A 300-character message keeps its first 127 characters, followed by the terminator.
    EXPECT_EQ(std::string(buf), longer.substr(0, 127));
}

// Of the codes 0 to 99, only 28 and 35 are transient. In libcurl these are
// CURLE_OPERATION_TIMEDOUT and CURLE_SSL_CONNECT_ERROR, the two codes the answer table below reads
// as not ready.
TEST(TransientCodes, OnlyTimeoutAndHandshake)
{
    for (int code = 0; code < 100; code++)
        EXPECT_EQ(_curl_transient_err(code) != 0, code == 28 || code == 35) << code;
}

// "/" exists, so it is returned and "Found curl cert" is printed. A path that does not exist gives
// null, and only the checking line is printed.
TEST(CaLocation, OwnBundleComesFirstAndIsNeverReplaced)
{
    pemu_test::EnvGuard env({"PEMU_CA_BUNDLE"});
    setenv("PEMU_CA_BUNDLE", "/", 1);
    testing::internal::CaptureStdout();
    EXPECT_STREQ(_curl_ca_location(), "/");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Checking curl cert location /\nFound curl cert\n");

    setenv("PEMU_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(_curl_ca_location(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Checking curl cert location /nonexistent/ca.pem\n");

    char err[PEMU_ERR_BUF_SIZE] = "";
    uint64_t values[] = {1, 2};
    uint64_t words[1];
    size_t count = 1;
    testing::internal::CaptureStdout();
    // With a bundle path that does not exist, the online fetch of {1, 2} returns -1 with a local
    // message, and count keeps its 1, so a failed call writes no result size.
    EXPECT_EQ(_online_fetch_complete_subset_sum(values, 2, words, &count, err), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(err, "[Local failure] PEMU_CA_BUNDLE names nothing that exists");
    EXPECT_EQ(count, 1u);
}

// ---- poll bodies that carry the service's giving up --------------------

TEST(PollBodyError, Table)
{
    struct Case {
        const char *body;
        int found;
        const char *text;
    } cases[] = {
        {R"({"error":"worker died twice"})", 1, "worker died twice"},
        {" \n{ \"error\" : \"out of memory\" }\n", 1, "out of memory"},
        {R"({"requestId":"a,}b","error":"gone"})", 1, "gone"},
        {R"({"meta":{"a":[1,{"b":"}"}]},"error":"late"})", 1, "late"},
        {R"({"error":"say \"hi\"\n\u0041\u00e9\\"})", 1, "say \"hi\" A?\\"},
        {R"({"error":{"code":7}})", 1, "{\"code\":7}"},
        {R"({"error":42 })", 1, "42"},
        {R"({"error":""})", 1, ""},
        {R"({"errors":"x"})", 0, ""},
        {R"({"message":"Result not ready"})", 0, ""},
        {R"(["error","x"])", 0, ""},
        {"\x1f\x8b\x08\x00", 0, ""},
        {"", 0, ""},
        {R"({"error":"bad \u00zz"})", 0, ""},
        // The first "error" member is the answer, whatever follows it.
        {R"({"error":"first","error":"second"})", 1, "first"},
        {R"({"error":7,"error":"second"})", 1, "7"},
        {R"({"error":"first","error":{"code":2}})", 1, "first"},
        {R"({"id":"x","error":"first","note":"y","error":"second"})", 1, "first"},
        // Escaped keys are keys; a value that is no JSON value is no answer;
        // nesting stops at 32 levels.
        {R"({"\u0065rror":"x"})", 1, "x"},
        {R"({"error":abc def})", 0, ""},
        {R"({"error":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", 1, "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"},
        {R"({"error":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", 0, ""},
    };
    for (const Case &c : cases) {
        // out starts as "unchanged" and is checked only when an answer is found, so a miss may
        // leave it in any state without failing.
        char out[PEMU_ERR_BUF_SIZE] = "unchanged";
        EXPECT_EQ(_poll_body_error(c.body, strlen(c.body), out, sizeof out), c.found)
            << c.body;
        if (c.found) {
            EXPECT_STREQ(out, c.text) << c.body;
        }
    }
}

// A body cut anywhere before its end is no error answer, and the scanner
// never reads past the cut (checked under AddressSanitizer: exact chunks).
TEST(PollBodyError, CutBodiesAreNotAnswers)
{
    // The id holds an escaped quote, so cuts inside it check that \" does not end the string
    // early.
    const std::string body = R"({"id":"x\"y","error":"worker died twice"})";
    // n runs from 0, the empty body, up to one byte short of the full length, so the closing brace
    // is never included.
    for (size_t n = 0; n < body.size(); n++) {
        std::vector<char> chunk(body.begin(), body.begin() + n);
        char out[PEMU_ERR_BUF_SIZE];
        EXPECT_EQ(_poll_body_error(chunk.data(), n, out, sizeof out), 0) << n;
    }
}

TEST(PollBodyError, LongTextIsCutToTheBuffer)
{
    const std::string body = "{\"error\":\"" + std::string(300, 'e') + "\"}";
    char out[16];
    ASSERT_EQ(_poll_body_error(body.data(), body.size(), out, sizeof out), 1);
    // The 16-byte out holds 15 of the 300 'e's plus the terminator, and the call still reports
    // that it found an answer.
    EXPECT_EQ(std::string(out), std::string(15, 'e'));
}

// ---- cancelling a remote call ------------------------------------------

int always(void *asked)
{
    // Counts each time the hook is asked and answers stop every time.
    ++*static_cast<int *>(asked);
    return 1;
}

// A remote call that would go to a closed port, with the environment put
// back afterwards.
struct RemoteEnv {
    // The member saved is constructed before this body runs, so it records the caller's values
    // before they are overwritten. "/" passes the bundle check seen in CaLocation, and removing
    // PEMU_KILLSWITCH keeps the call off the local path.
    RemoteEnv()
    {
        setenv("PEMU_BASE_URL", "https://127.0.0.1:1", 1);
        setenv("PEMU_CA_BUNDLE", "/", 1);
        unsetenv("PEMU_KILLSWITCH");
    }
    pemu_test::EnvGuard saved{{"PEMU_BASE_URL", "PEMU_CA_BUNDLE", "PEMU_KILLSWITCH"}};
};

// With a hook that says stop, the call returns -1 with the remote path's own message, and the hook
// has been asked at least once.
TEST(Cancel, HookThatSaysStopEndsTheCallBeforeAnyTransfer)
{
    RemoteEnv env;
    uint64_t values[] = {3, 5};
    uint64_t words[1] = {0};
    size_t count = 1;
    char err[PEMU_ERR_BUF_SIZE] = "";
    int asked = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fetch_complete_subset_sum_cancellable(values, 2, words, &count, err,
                                                    always, &asked),
              -1);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(err, "[Local failure] request cancelled");
    EXPECT_GE(asked, 1);
}

int never(void *user)
{
    // Counts each ask and never cancels.
    ++*static_cast<int *>(user);
    return 0;
}

void count_progress(double fraction, void *user)
{
    // Appends each reported fraction in order, so the test can read the last one.
    static_cast<std::vector<double> *>(user)->push_back(fraction);
}

TEST(Cancel, LocalPathAsksTheHookToo)
{
    // With PEMU_KILLSWITCH set to 1, the call runs on the local solver. Its cancel message,
    // "[Local failure] cancelled", differs from the remote one, and the hook is asked exactly once
    // before the call stops.
    pemu_test::EnvGuard env({"PEMU_KILLSWITCH"});
    setenv("PEMU_KILLSWITCH", "1", 1);
    uint64_t values[] = {3, 5};
    uint64_t words[1] = {0};
    size_t count = 1;
    int asked = 0;
    char err[PEMU_ERR_BUF_SIZE] = {0};
    EXPECT_EQ(fetch_complete_subset_sum_cancellable(values, 2, words, &count, err,
                                                    always, &asked),
              -1);
    EXPECT_STREQ(err, "[Local failure] cancelled");
    EXPECT_EQ(asked, 1);

    asked = 0;
    std::vector<double> fractions;
    EXPECT_EQ(fetch_complete_subset_sum_watched(values, 2, words, &count, err, never,
                                                &asked, count_progress, &fractions),
              0);
    // For {3, 5} the sums 0, 3, 5 and 8 set bits 0, 3, 5 and 8: 1 + 8 + 32 + 256 = 297 = 0x129.
    EXPECT_EQ(words[0], 0x129u);
    EXPECT_EQ(asked, 1);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
}

// Shutdown is for good, so it runs in a child process of its own.
void shutdown_then_call()
{
    // Runs only in the death test's child process. It exits with 2 if shutdown itself fails, 3 if
    // the later call does not fail with "request cancelled", and 0 otherwise, so the parent's
    // exit-code check tells the three apart. _exit skips atexit handlers and static destructors in
    // the child.
    RemoteEnv env;
    if (pemu_shutdown(1000) != 0)
        _exit(2);
    uint64_t values[] = {3, 5};
    uint64_t words[1] = {0};
    size_t count = 1;
    char err[PEMU_ERR_BUF_SIZE] = "";
    int rc = fetch_complete_subset_sum(values, 2, words, &count, err);
    _exit(rc == -1 && strcmp(err, "[Local failure] request cancelled") == 0 ? 0 : 3);
}

TEST(CancelDeathTest, AfterShutdownEveryRemoteCallFailsAtOnce)
{
    // Only the exit code is checked; the empty pattern accepts any stderr output.
    EXPECT_EXIT(shutdown_then_call(), testing::ExitedWithCode(0), "");
}

// ---- what a poll attempt's answer means ---------------------------------

using pemu::remote::answer;
using pemu::remote::chunk_verdict;

// One row per way a poll attempt can end: the curl result, the body stored so far, the intake's
// verdict on the last chunk and its too-long flag, then the expected answer.
struct AnswerCase {
    const char *name;
    CURLcode res;
    std::string body;
    chunk_verdict refused;
    bool too_long;
    answer want;
    const char *text; // the call's message for failed
    const char *out;  // what the reader prints
};

// clang-format off
const AnswerCase kAnswers[] = {
    {"Ready", CURLE_OK, "\x1f\x8b gzip", chunk_verdict::stored, false, answer::ready, "", ""},
    {"RefusedChunkIsNotReady", CURLE_WRITE_ERROR, "", chunk_verdict::not_ready, false, answer::not_ready, "", ""},
    {"TimeoutIsNotReady", CURLE_OPERATION_TIMEDOUT, "", chunk_verdict::stored, false, answer::not_ready, "", ""},
    {"HandshakeIsNotReady", CURLE_SSL_CONNECT_ERROR, "", chunk_verdict::stored, false, answer::not_ready, "", ""},
    {"NoMemoryFails", CURLE_WRITE_ERROR, "ab", chunk_verdict::no_memory, false, answer::failed,
     "[Local failure] out of memory for the result body", ""},
    {"TooLong", CURLE_WRITE_ERROR, "", chunk_verdict::stored, true, answer::too_long, "", ""},
    {"HardCodeFails", CURLE_COULDNT_CONNECT, "", chunk_verdict::stored, false, answer::failed,
     "Submit problem curl failed with 7", "result fetch Curl failed with 7\n"},
    {"ErrorMemberFails", CURLE_OK, R"({"error":"gone","error":"later"})", chunk_verdict::stored,
     false, answer::failed, "gone", ""},
    {"EmptyErrorFails", CURLE_OK, R"({"error":""})", chunk_verdict::stored, false, answer::failed,
     "The service reported an error", ""},
};
// clang-format on

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Answer : public testing::TestWithParam<AnswerCase> {};

// Builds the intake as though a transfer had stored c.body and left c.refused and c.too_long. A
// refused chunk turns a write error into not ready, no_memory fails the call, and too_long wins
// over a stored chunk. A clean body with an "error" member fails with the first value, or with a
// generic message when that value is empty.
TEST_P(Answer, OneReaderDecides)
{
    const AnswerCase &c = GetParam();
    auto bytes = pemu_test::heap_chunk(c.body.data(), c.body.size());
    pemu::remote::poll_intake in = {{bytes.get(), c.body.size()}, 1 << 20, nullptr, c.refused, c.too_long};
    char text[PEMU_ERR_BUF_SIZE] = "";
    testing::internal::CaptureStdout();
    EXPECT_EQ(pemu::remote::read_answer(c.res, in, text, sizeof text), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    if (c.want == answer::failed) {
        EXPECT_STREQ(text, c.text);
    }
}

// Each instance is named after its row, so failures read as Client/Answer.OneReaderDecides/<name>.
INSTANTIATE_TEST_SUITE_P(Client, Answer, testing::ValuesIn(kAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

// A body that cannot grow is told apart from a refusal, so that the reader
// fails the call instead of polling again.
TEST(AnswerIntake, BodyThatCannotGrowIsNoMemory)
{
    // Adding the 5-byte chunk to a length of SIZE_MAX - 2 cannot fit in size_t, so both take_chunk
    // and the curl write callback must refuse the chunk.
    char kept = 'k';
    body_buffer_t body = {&kept, SIZE_MAX - 2};
    const char chunk[] = "12345";
    testing::internal::CaptureStdout();
    EXPECT_EQ(pemu::remote::take_chunk(&body, chunk, 5), chunk_verdict::no_memory);
    // The callback returns 0 instead of 5. libcurl treats any count other than size * nmemb as a
    // write error and ends the transfer.
    EXPECT_EQ(write_memory_callback(const_cast<char *>(chunk), 1, 5, &body), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "not enough memory (realloc returned NULL)\n"
              "not enough memory (realloc returned NULL)\n");
    // On refusal the body keeps both its pointer and its length, so the bytes stored earlier stay
    // with it.
    EXPECT_EQ(body.bytes, &kept);
    EXPECT_EQ(body.length, SIZE_MAX - 2);
}

} // namespace
