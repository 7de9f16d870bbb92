// om_dravik's Log Analytics delivery against the tests' endpoint: what goes
// out, how often each record arrives, and what stays queued meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>

#include "certs.h"
#include "dravik_fixture.h"

namespace dravik {
namespace {

// Keeps order and duplicates, so comparing the result with Accepted() proves that each record
// arrived once and in sequence.
std::vector<std::string> Raws(const std::vector<FeedRecord> &records)
{
    std::vector<std::string> out;
    for (const FeedRecord &r : records)
        out.push_back(r.raw);
    return out;
}

// For tests where a record may arrive more than once or the order is not the point. Reading a
// missing key with [] yields 0 but also inserts it, so check size() or count() before relying on
// what the map holds.
std::map<std::string, int> Counts(const std::vector<std::string> &records)
{
    std::map<std::string, int> out;
    for (const std::string &r : records)
        out[r]++;
    return out;
}

// Looks at each request the endpoint saw, refused and repeated ones included, so a resend with a
// stale signature fails too. It passes on an empty list, so callers must first make sure that
// something arrived.
void ExpectAllSigned(AnalyticsEndpoint &ep)
{
    for (const Request &r : ep.Requests()) {
        EXPECT_TRUE(r.signature_ok) << r.authorization;
        EXPECT_TRUE(r.json_ok) << r.body;
        EXPECT_EQ(r.target, "/api/logs?api-version=2016-04-01");
    }
}

TEST(DravikDelivery, BatchesArriveOnceInOrderSigned)
{
    Harness h;
    // With at most 10 records per request, 25 records need at least three requests.
    ASSERT_TRUE(h.Start("    BatchSize 10\n")) << h.Error();
    auto records = Numbered("r", 25);
    h.Feed(records);
    ASSERT_TRUE(h.WaitAccepted(25));
    ASSERT_TRUE(h.WaitSettled());
    EXPECT_EQ(h.endpoint->Accepted(), Raws(records));
    auto requests = h.endpoint->Requests();
    // A lower bound only: a request may leave before its batch is full, so the exact number
    // depends on timing.
    EXPECT_GE(requests.size(), 3u);
    for (const Request &r : requests) {
        EXPECT_EQ(r.log_type, "Test");
        EXPECT_LE(r.records.size(), 10u);
        // All batches must travel over the first connection; a reconnect between them would show
        // here as 2.
        EXPECT_EQ(r.connection, 1);
    }
    ExpectAllSigned(*h.endpoint);
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
    h.ExpectNoSecrets();
}

// The log type belongs to the request and not to the record, so only neighbours of the same type
// can share one.
TEST(DravikDelivery, RunsOfOneLogTypeShareARequest)
{
    Harness h;
    ASSERT_TRUE(h.Start("    TableName $Type\n")) << h.Error();
    // The types A A B A must give three requests. Putting a3 in with a1 and a2 would save one but
    // send it ahead of b1.
    h.Feed({{"a1", {{"Type", "A"}}}, {"a2", {{"Type", "A"}}}, {"b1", {{"Type", "B"}}}, {"a3", {{"Type", "A"}}}});
    ASSERT_TRUE(h.WaitAccepted(4));
    auto requests = h.endpoint->Requests();
    // The checks below index up to requests[2], so a wrong count must end the test here.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].log_type, "A");
    EXPECT_EQ(requests[0].records, (std::vector<std::string>{"a1", "a2"}));
    // Records are joined by a comma and a newline inside one pair of brackets. The exact text is
    // compared because the body must stay valid JSON.
    EXPECT_EQ(requests[0].body, "[{\"raw_event\": \"a1\"},\n{\"raw_event\": \"a2\"}]");
    EXPECT_EQ(requests[1].log_type, "B");
    EXPECT_EQ(requests[1].body, "[{\"raw_event\": \"b1\"}]");
    EXPECT_EQ(requests[2].log_type, "A");
    EXPECT_EQ(requests[2].records, (std::vector<std::string>{"a3"}));
    ExpectAllSigned(*h.endpoint);
}

// One record and the JSON object it must turn into. The object is written without the array
// brackets, which the test adds.
struct BodyCase {
    const char *name;
    FeedRecord record;
    const char *object;  // the object as it arrives in the body
};

void PrintTo(const BodyCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordText : public ::testing::TestWithParam<BodyCase> {};

// A single record gives a single request, so the body holds nothing but that object in brackets.
TEST_P(RecordText, InTheBody)
{
    Harness h;
    ASSERT_TRUE(h.Start()) << h.Error();
    h.Feed({GetParam().record});
    ASSERT_TRUE(h.Pump([&] { return h.endpoint->Requests().size() == 1; }));
    EXPECT_EQ(h.endpoint->Requests()[0].body, std::string("[") + GetParam().object + "]");
}

// Raw text that is a strict JSON object goes out byte for byte. A trailing blank or a comment is
// enough to have it treated as plain text, escaped and wrapped as raw_event. An empty raw text
// sends the record's fields instead.
INSTANTIATE_TEST_SUITE_P(
    Dravik, RecordText,
    ::testing::Values(
        BodyCase{"JsonObjectVerbatim", {"{\"a\": [1, 2], \"b\": \"x\"}", {}}, "{\"a\": [1, 2], \"b\": \"x\"}"},
        BodyCase{"TrailingBlankWrapped", {"{\"a\":1} ", {}}, "{\"raw_event\": \"{\\\"a\\\":1} \"}"},
        BodyCase{"CommentWrapped", {"{\"a\":1 /*x*/}", {}}, "{\"raw_event\": \"{\\\"a\\\":1 /*x*/}\"}"},
        BodyCase{"TextEscaped", {"tab\there \"q\"", {}}, "{\"raw_event\": \"tab\\there \\\"q\\\"\"}"},
        BodyCase{"EmptyRawSendsFields", {"", {{"Host", "h1"}}}, "{\"Host\":\"h1\"}"}),
    [](const ::testing::TestParamInfo<BodyCase> &p) { return std::string(p.param.name); });

// A failed request and every one behind it stay queued and go out again,
// stamped anew, on the next connection; what was answered before is not resent.
TEST(DravikDelivery, FailureMidPipeline)
{
    Harness h;
    ASSERT_TRUE(h.Start("    TableName $Type\n")) << h.Error();
    // Answers are used up in request order: the first request is accepted and the second fails.
    h.endpoint->Script({Answer::Ok, Answer::Error500});
    std::vector<FeedRecord> records;
    // One letter per record. The runs make four requests: p0-p1, p2-p4, p5-p6 and p7-p8, so the
    // failing second one is p2-p4.
    const char *types = "AABBBAABB";
    for (int i = 0; types[i] != '\0'; i++)
        records.push_back({std::string("p") + std::to_string(i), {{"Type", std::string(1, types[i])}}});
    h.Feed(records);
    ASSERT_TRUE(h.WaitSettled());
    auto counts = Counts(h.endpoint->Accepted());
    // Accepted before the failure, so a second arrival would mean that an answered request was
    // sent again.
    EXPECT_EQ(counts["p0"], 1);
    EXPECT_EQ(counts["p1"], 1);
    // These were in the failed request, so the one accepted copy must come from the resend.
    for (int i = 2; i < 5; i++)
        EXPECT_EQ(counts["p" + std::to_string(i)], 1) << i;
    for (int i = 5; i < 9; i++) {
        // Answered on the closed connection, perhaps, and then resent.
        EXPECT_GE(counts["p" + std::to_string(i)], 1) << i;
        EXPECT_LE(counts["p" + std::to_string(i)], 2) << i;
    }
    // What the second connection carried, one entry per request, so that batch borders are
    // compared as well as records.
    std::vector<std::vector<std::string>> second;
    for (const Request &r : h.endpoint->Requests())
        if (r.connection == 2)
            second.push_back(r.records);
    // The resend starts at the failed request, keeps the order and groups the records as before;
    // p0 and p1 must not show up.
    EXPECT_EQ(second, (std::vector<std::vector<std::string>>{{"p2", "p3", "p4"}, {"p5", "p6"}, {"p7", "p8"}}));
    EXPECT_NE(h.run.Log().find("Azure error response: [500"), std::string::npos);
    ExpectAllSigned(*h.endpoint);
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
    h.ExpectNoSecrets();
}

// Records stay in the queue while requests fail and are released only by an accepted answer.
TEST(DravikDelivery, NothingLeavesTheQueueUntilAccepted)
{
    Harness h;
    ASSERT_TRUE(h.Start("    Reconnect 1\n")) << h.Error();
    h.endpoint->SetDefault(Answer::Error500);
    auto records = Numbered("q", 5);
    h.Feed(records);
    // The baseline is taken after feeding. It must not be zero, or the later equality would hold
    // for an empty queue and prove nothing.
    uint64_t queued = h.QueueBytes();
    ASSERT_GT(queued, 0u);
    // Three requests mean that the same records were sent again at least twice.
    ASSERT_TRUE(h.Pump([&] { return h.endpoint->Requests().size() >= 3; }));
    EXPECT_EQ(h.QueueBytes(), queued);
    EXPECT_TRUE(h.endpoint->Accepted().empty());
    h.endpoint->SetDefault(Answer::Ok);
    ASSERT_TRUE(h.WaitSettled());
    EXPECT_EQ(h.endpoint->Accepted(), Raws(records));
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
}

// A single bad answer, the text it must leave in the log and, optionally, text that must not
// appear there.
struct FailureCase {
    const char *name;
    Answer answer;
    const char *logged;
    // Null unless a case sets it, so most cases can leave it out.
    const char *not_logged = nullptr;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class OneFailure : public ::testing::TestWithParam<FailureCase> {};

// Whatever the kind of failure, the outcome must be the same: one new connection, and each record
// accepted once and in order.
TEST_P(OneFailure, ReconnectsAndResends)
{
    Harness h;
    ASSERT_TRUE(h.Start("    Reconnect 1\n")) << h.Error();
    h.endpoint->Script({GetParam().answer});
    auto records = Numbered("f", 3);
    h.Feed(records);
    ASSERT_TRUE(h.WaitSettled());
    EXPECT_EQ(h.endpoint->Accepted(), Raws(records));
    // One connection for the failed answer and one for the resend. A third would mean that the
    // retry was cut off as well.
    EXPECT_EQ(h.endpoint->Accepts(), 2);
    EXPECT_NE(h.run.Log().find(GetParam().logged), std::string::npos) << h.run.Log();
    // The guard is needed because std::string::find must not be given a null pointer.
    if (GetParam().not_logged != nullptr) {
        EXPECT_EQ(h.run.Log().find(GetParam().not_logged), std::string::npos) << h.run.Log();
    }
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
    h.ExpectNoSecrets();
}

// HTML is reduced to its text before it is logged. Where the answer echoes the request, the
// Authorization value must be redacted and "SharedKey ws-test:" must not reach the log. An error
// status with an empty body counts as a proper answer, logged as "(no body)" and not as an invalid
// response.
INSTANTIATE_TEST_SUITE_P(
    Dravik, OneFailure,
    ::testing::Values(
        FailureCase{"Error500", Answer::Error500, "Azure error response: [500 Internal Server Error] UnspecifiedError"},
        FailureCase{"Forbidden", Answer::Forbidden, "Azure error response: [403 Forbidden] InvalidAuthorization"},
        FailureCase{"TooMany", Answer::TooMany, "Azure error response: [429 Too Many Requests] retry later"},
        FailureCase{"HtmlPage", Answer::Html500,
                    "Azure error response: [500 Internal Server Error] Service trouble first part second part"},
        FailureCase{"EchoedRequest", Answer::Echo502, "Authorization: [redacted]", "SharedKey ws-test:"},
        FailureCase{"Empty429", Answer::Empty429, "Azure error response: [429 Too Many Requests] (no body)",
                    "Invalid HTTP response"},
        FailureCase{"Empty500", Answer::Empty500, "Azure error response: [500 Internal Server Error] (no body)",
                    "Invalid HTTP response"},
        FailureCase{"HalfAnswer", Answer::Half, "because the input buffer contains insufficient data to parse"},
        FailureCase{"PeerVanishes", Answer::Vanish, "TCP connection closed from"}),
    [](const ::testing::TestParamInfo<FailureCase> &p) { return std::string(p.param.name); });

// Extra directives and the delay they must lead to once three answers in a row have failed.
struct BackoffCase {
    const char *name;
    const char *extra;
    int64_t third_delay;  // seconds before the connect after the third failed answer
};

void PrintTo(const BackoffCase &c, std::ostream *os)
{
    *os << c.name;
}

class FailedAnswers : public ::testing::TestWithParam<BackoffCase> {};

// Failed answers in a row put the next connect off as failed connects do,
// each logged once with the count; an accepted answer ends the run.
TEST_P(FailedAnswers, PutTheNextConnectOff)
{
    Harness h;
    ASSERT_TRUE(h.Start(GetParam().extra)) << h.Error();
    h.endpoint->SetDefault(Answer::Forbidden);
    h.Feed(Numbered("w", 2));
    ASSERT_TRUE(h.Pump([&] { return h.endpoint->Requests().size() >= 3; }));
    // The endpoint counts a request before the module has read its answer, so the first wait is
    // not enough: the delay is final only once the module itself has counted the third failure.
    ASSERT_TRUE(h.Pump([&] { return h.conf()->refusals == 3; }));
    // The time still to go until the next connect. For a delay of 4 s it must lie above 2 s and at
    // most at 4 s.
    apr_time_t left = h.conf()->hold_until - apr_time_now();
    // Set when the answer came, moments before: generous for a slow machine.
    EXPECT_GT(left, (GetParam().third_delay - 2) * APR_USEC_PER_SEC);
    EXPECT_LE(left, GetParam().third_delay * APR_USEC_PER_SEC);
    std::string log = h.run.Log();
    EXPECT_NE(log.find("(failed answers in a row: 3, next try in " + std::to_string(GetParam().third_delay) + " s)"),
              std::string::npos)
        << log;
    size_t lines = 0;
    // Starting each search at p + 1 finds every occurrence, so the count equals the requests only
    // if each failed answer was logged exactly once.
    for (size_t p = log.find("[403 Forbidden]"); p != std::string::npos; p = log.find("[403 Forbidden]", p + 1))
        lines++;
    EXPECT_EQ(lines, h.endpoint->Requests().size());
    h.endpoint->SetDefault(Answer::Ok);
    ASSERT_TRUE(h.WaitSettled());
    // The accepted answer resets the count, so a later failure starts again from the shortest
    // delay.
    EXPECT_EQ(h.conf()->refusals, 0u);
    EXPECT_EQ(h.endpoint->Accepted(), (std::vector<std::string>{"w-0", "w-1"}));
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
}

// Without Reconnect the delay has grown to 4 s by the third failure. With Reconnect 1 it stays at
// 1 s however many answers fail.
INSTANTIATE_TEST_SUITE_P(Dravik, FailedAnswers,
                         ::testing::Values(BackoffCase{"Growing", "", 4},
                                           BackoffCase{"FixedReconnect", "    Reconnect 1\n", 1}),
                         [](const ::testing::TestParamInfo<BackoffCase> &p) { return std::string(p.param.name); });

// A record the service refuses for good is dropped, logged, alone: the
// records that shared its request still arrive.
TEST(DravikDelivery, RefusedRecordIsDroppedAndLogged)
{
    EndpointOptions o;
    // The endpoint refuses for good a request that holds this text; the module has to find out by
    // itself which record is to blame.
    o.refuse_marker = "poison";
    Harness h(o);
    ASSERT_TRUE(h.Start()) << h.Error();
    // The bad record sits between two good ones, so both the record before it and the one after it
    // must survive.
    h.Feed({{"ok-1", {}}, {"poison-1", {}}, {"ok-2", {}}});
    ASSERT_TRUE(h.WaitSettled());
    auto counts = Counts(h.endpoint->Accepted());
    EXPECT_EQ(counts["ok-1"], 1);
    EXPECT_EQ(counts["ok-2"], 1);
    // count() and not [], which would insert the key and read as zero.
    EXPECT_EQ(counts.count("poison-1"), 0u);
    std::string log = h.run.Log();
    EXPECT_NE(log.find("a record is dropped, the service refused it for good (HTTP 400): 'poison-1'"),
              std::string::npos)
        << log;
    // Later records go out in batches again.
    h.Feed(Numbered("later", 4));
    ASSERT_TRUE(h.WaitSettled());
    // All four in the last request show that sending records one by one ended with the refused
    // record.
    EXPECT_EQ(h.endpoint->Requests().back().records.size(), 4u);
}

TEST(DravikDelivery, RecordWithoutItsNameIsDroppedNotFatal)
{
    Harness h;
    ASSERT_TRUE(h.Start("    TableName $Type\n")) << h.Error();
    // Two ways to have no usable name: "nameless" lacks the Type field, and the Type of "bad"
    // contains a hyphen, which a table name may not have. The good records on either side share a
    // type.
    h.Feed({{"n1", {{"Type", "A"}}}, {"nameless", {}}, {"bad", {{"Type", "no-hyphens"}}}, {"n2", {{"Type", "A"}}}});
    ASSERT_TRUE(h.WaitSettled());
    // Nothing is sent for the two dropped records, and they must not block n2 behind them.
    EXPECT_EQ(h.endpoint->Accepted(), (std::vector<std::string>{"n1", "n2"}));
    std::string log = h.run.Log();
    EXPECT_NE(log.find("'TableName' directive evaluated to undef: 'nameless'"), std::string::npos) << log;
    EXPECT_NE(log.find("'TableName' value is invalid: 'bad'"), std::string::npos) << log;
}

TEST(DravikDelivery, ResponseTimeoutKeepsOneConnection)
{
    Harness h;
    ASSERT_TRUE(h.Start("    Reconnect 1\n")) << h.Error();
    // Set in the running module because the directive would not take so short a value: below its
    // minimum it falls back to 60 s. It has to be in place before the records are fed.
    h.conf()->response_timeout = 300 * 1000;
    // The first request gets no answer, so only the response timer can end the wait.
    h.endpoint->Script({Answer::Silent});
    auto records = Numbered("t", 3);
    h.Feed(records);
    ASSERT_TRUE(h.WaitSettled());
    EXPECT_EQ(h.endpoint->Accepted(), Raws(records));
    EXPECT_EQ(h.endpoint->Accepts(), 2);
    EXPECT_NE(h.run.Log().find("response timer triggered"), std::string::npos);
    // 300 * 1000 microseconds are reported as 0.3 s. The three records were in one request, hence
    // the 1 at the end.
    EXPECT_NE(
        h.run.Log().find("WARNING [out] om_dravik out: no answer from 127.0.0.1:" + std::to_string(h.endpoint->port()) +
                         " within 0.3 s; the connection is closed, requests sent again: 1"),
        std::string::npos)
        << h.run.Log();
    // No timer of the old connection is left to cut the new one.
    h.conf()->response_timeout = 60 * APR_USEC_PER_SEC;
    h.endpoint->Script({Answer::Slow});
    h.Feed(Numbered("u", 2));
    ASSERT_TRUE(h.WaitSettled());
    // Still two, so the slow answer was waited for on the existing connection.
    EXPECT_EQ(h.endpoint->Accepts(), 2);
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
    ExpectAllSigned(*h.endpoint);
}

TEST(DravikDelivery, IdleConnectionClosedByThePeer)
{
    EndpointOptions o;
    // The endpoint closes a connection that has been quiet for 100 ms, which happens here after
    // the first two records are settled.
    o.idle_close = std::chrono::milliseconds(100);
    Harness h(o);
    ASSERT_TRUE(h.Start("    Reconnect 1\n")) << h.Error();
    h.Feed(Numbered("i", 2));
    ASSERT_TRUE(h.WaitSettled());
    // Waits until both sides have let go of the connection. Feeding earlier could put the next
    // records on a connection that is already closing.
    ASSERT_TRUE(
        h.Pump([&] { return h.endpoint->OpenConnections() == 0 && h.out()->tcp->connections.first == nullptr; }));
    h.Feed(Numbered("j", 2));
    ASSERT_TRUE(h.WaitSettled());
    // Comparing the whole map catches a lost record, a repeated one and an unexpected one alike.
    EXPECT_EQ(Counts(h.endpoint->Accepted()),
              (std::map<std::string, int>{{"i-0", 1}, {"i-1", 1}, {"j-0", 1}, {"j-1", 1}}));
    EXPECT_EQ(h.endpoint->Accepts(), 2);
}

TEST(DravikDelivery, BodiesStayWithinTheServiceLimit)
{
    Harness h;
    // 40 is more than the 32 records fed, so only the size limit can split them.
    ASSERT_TRUE(h.Start("    BatchSize 40\n")) << h.Error();
    std::vector<FeedRecord> records;
    // Each text is 999,993 or 999,994 bytes long, about 31 million bytes in all, too much for one
    // body.
    for (int i = 0; i < 31; i++)
        records.push_back({std::to_string(i) + std::string(1000 * 1000 - 8, 'x'), {}});
    // Four bytes over the limit before any wrapping, so this record cannot be sent even alone.
    records.push_back({"huge" + std::string(OM_DRAVIK_MAX_BODY, 'y'), {}});
    h.Feed(records);
    // The bodies are large, so this wait gets a limit of 120 seconds. Both conditions matter: the
    // queue must be empty and no request may still await its answer.
    ASSERT_TRUE(h.Pump([&] { return h.QueueBytes() == 0 && h.conf()->in_flight == 0; }, std::chrono::seconds(120)));
    auto requests = h.endpoint->Requests();
    ASSERT_GE(requests.size(), 2u);
    size_t delivered = 0;
    for (const Request &r : requests) {
        EXPECT_LE(r.body.size(), OM_DRAVIK_MAX_BODY);
        delivered += r.records.size();
    }
    // Exactly the 31 records that fit: none lost at a split, none sent twice, and the oversized
    // one never sent.
    EXPECT_EQ(delivered, 31u);
    EXPECT_NE(h.run.Log().find("a record is dropped, it is larger than the service takes in one request: 'hugeyyy"),
              std::string::npos);
}

TEST(DravikDelivery, OverTls)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    Harness h(TlsEndpoint(c.server_cert, c.server_key));
    ASSERT_TRUE(h.StartTls()) << h.Error();
    // The first request succeeds and the second fails, which forces a second TLS connection in the
    // middle of the test.
    h.endpoint->Script({Answer::Ok, Answer::Error500});
    h.Feed(Numbered("s", 3));
    ASSERT_TRUE(h.WaitSettled());
    // Fed after the first three have settled, so these records meet the failing answer.
    h.Feed(Numbered("v", 3));
    ASSERT_TRUE(h.WaitSettled());
    auto counts = Counts(h.endpoint->Accepted());
    // Six distinct records arrived. The map is built from accepted records alone, so each key
    // stands for a real arrival.
    EXPECT_EQ(counts.size(), 6u);
    EXPECT_EQ(h.endpoint->Accepts(), 2);
    ExpectAllSigned(*h.endpoint);
    h.ExpectNoSecrets();
}

// The peer's certificate must name the host of the Url, even when no TLS
// setting asks for it.
TEST(DravikDelivery, TlsPeerWithAnotherNameIsRefused)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    // The certificate carries another name than the host the module connects to; the rest of the
    // setup matches the test above.
    Harness h(TlsEndpoint(c.wrongname_cert, c.wrongname_key));
    ASSERT_TRUE(h.StartTls("    Reconnect 1\n")) << h.Error();
    h.Feed(Numbered("w", 2));
    // A second accept shows that the module gave up the first connection and tried again, so the
    // checks below come after at least one completed refusal.
    ASSERT_TRUE(h.Pump([&] { return h.endpoint->Accepts() >= 2; }));
    // No request may get through, as the refusal has to come before any record or signature is
    // sent.
    EXPECT_TRUE(h.endpoint->Requests().empty());
    // The records stay queued for a peer that can prove its name.
    EXPECT_GT(h.QueueBytes(), 0u);
    EXPECT_NE(h.run.Log().find("hostname mismatch"), std::string::npos);
}

}  // namespace
}  // namespace dravik
