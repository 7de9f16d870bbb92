// om_dravik's procedures add_http_header and reconnect, from statements.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dravik_fixture.h"

namespace dravik {
namespace {

// Returns the value of the first header with this exact spelling, or an empty string when there is
// none. The leading line break ties the match to the start of a line, so asking for X-A does not
// find Other-X-A.
std::string HeaderOf(const Request &r, const std::string &name)
{
    std::string want = "\r\n" + name + ": ";
    size_t at = r.head.find(want);
    if (at == std::string::npos)
        return "";
    size_t start = at + want.size();
    return r.head.substr(start, r.head.find("\r\n", start) - start);
}

TEST(DravikProcs, HeaderFromEachRecordStartsANewRequest)
{
    Harness h;
    ASSERT_TRUE(h.Start("    Exec add_http_header(\"X-Batch\", $Batch);\n")) << h.Error();
    // b1 and b2 carry the same value and may share a request; b3 changes it from one to two, so it
    // has to open the second request.
    h.Feed({{"b1", {{"Batch", "one"}}}, {"b2", {{"Batch", "one"}}}, {"b3", {{"Batch", "two"}}}});
    ASSERT_TRUE(h.WaitSettled());
    auto requests = h.endpoint->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].records, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(HeaderOf(requests[0], "X-Batch"), "one");
    EXPECT_EQ(requests[1].records, (std::vector<std::string>{"b3"}));
    EXPECT_EQ(HeaderOf(requests[1], "X-Batch"), "two");
    for (const Request &r : requests)
        EXPECT_TRUE(r.signature_ok);
}

TEST(DravikProcs, FromASchedule)
{
    Harness h;
    ASSERT_TRUE(h.Start("    <Schedule>\n        Every 50 msec\n        Exec add_http_header(\"X-Sched\", \"yes\");\n"
                        "    </Schedule>\n"))
        << h.Error();
    // The header must be in place before the record is fed, or the request could leave without it.
    ASSERT_TRUE(h.Pump([&] { return h.conf()->headers_changed == 1; }));
    h.Feed(Numbered("s", 1));
    ASSERT_TRUE(h.WaitSettled());
    EXPECT_EQ(HeaderOf(h.endpoint->Requests().at(0), "X-Sched"), "yes");
}

// One statement that must be refused: instance names the module it runs in, result is the expected
// return of the call and logged a piece of the message it must leave.
struct RefusedCase {
    const char *name;
    const char *instance;
    const char *text;
    int result;  // of qzhost_exec
    const char *logged;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedHeader : public ::testing::TestWithParam<RefusedCase> {};

// Takes the header list as text before and after the statement, in list order, so an added,
// altered, removed or moved header would make the two differ.
TEST_P(RefusedHeader, ChangesNothing)
{
    const RefusedCase &c = GetParam();
    Harness h;
    ASSERT_TRUE(h.Start()) << h.Error();
    std::string before;
    for (qz_http_header_t *x = h.conf()->headers.first; x != nullptr; x = x->link.next)
        before += std::string(x->shared->name->buf) + ":" + x->shared->value->buf + "\n";
    EXPECT_EQ(qzhost_exec(h.run.host(), c.instance, c.text), c.result);
    EXPECT_NE(h.run.Log().find(c.logged), std::string::npos) << h.run.Log();
    std::string after;
    for (qz_http_header_t *x = h.conf()->headers.first; x != nullptr; x = x->link.next)
        after += std::string(x->shared->name->buf) + ":" + x->shared->value->buf + "\n";
    EXPECT_EQ(after, before);
    // The list could be unchanged and still be marked as changed, so the mark is checked on its
    // own.
    EXPECT_EQ(h.conf()->headers_changed, 0);
}

// The first case runs in another module and fails on the caller; the rest run in out itself, so
// they get as far as the checks on name and value. The doubled backslashes leave the escapes for
// the statement's own parser, which makes the 0x0D that the message reports. In BadName, 0x20 is
// the space inside the name.
INSTANTIATE_TEST_SUITE_P(
    Dravik, RefusedHeader,
    ::testing::Values(RefusedCase{"FromAnotherModule", "in", "out->add_http_header(\"X-A\", \"1\");", 1,
                                  "private procedure out->add_http_header() called from in"},
                      RefusedCase{"Authorization", "out", "add_http_header(\"Authorization\", \"Basic eA==\");", 1,
                                  "'Authorization' is signed by out itself"},
                      RefusedCase{"Date", "out", "add_http_header(\"X-MS-Date\", \"now\");", 1,
                                  "'x-ms-date' is signed by out itself"},
                      RefusedCase{"Host", "out", "add_http_header(\"Host\", \"evil.example\");", 1,
                                  "'Host' is written by the HTTP layer"},
                      RefusedCase{"SplitValue", "out", "add_http_header(\"X-A\", \"1\\r\\nX-B: 2\");", 1,
                                  "Invalid character (0x0D) in HTTP header value"},
                      RefusedCase{"BadName", "out", "add_http_header(\"X A\", \"1\");", 1,
                                  "Invalid character (0x20) in HTTP header name"}),
    [](const ::testing::TestParamInfo<RefusedCase> &p) { return std::string(p.param.name); });

TEST(DravikProcs, SameValueIsNoChange)
{
    Harness h;
    ASSERT_TRUE(h.Start()) << h.Error();
    EXPECT_EQ(qzhost_exec(h.run.host(), "out", "add_http_header(\"X-A\", \"1\");"), 0);
    EXPECT_EQ(h.conf()->headers_changed, 1);
    // Cleared so that the 0 expected below speaks for the second call alone. That call spells the
    // name in lower case, so it also shows that names are matched without regard to case.
    h.conf()->headers_changed = 0;
    EXPECT_EQ(qzhost_exec(h.run.host(), "out", "add_http_header(\"x-a\", \"1\");"), 0);
    EXPECT_EQ(h.conf()->headers_changed, 0);
}

// reconnect() from any module: the unanswered requests go out again on the
// next connection, signed anew.
TEST(DravikProcs, ReconnectResendsWhatWasUnanswered)
{
    Harness h;
    ASSERT_TRUE(h.Start("    Reconnect 1\n")) << h.Error();
    // The first request gets no answer, which leaves its three records outstanding when reconnect
    // is called.
    h.endpoint->Script({Answer::Silent});
    auto records = Numbered("c", 3);
    h.Feed(records);
    // Reconnecting before the endpoint has the request would leave nothing unanswered to send
    // again.
    ASSERT_TRUE(h.Pump([&] { return h.endpoint->Requests().size() == 1; }));
    EXPECT_EQ(qzhost_exec(h.run.host(), "in", "out->reconnect();"), 0);
    ASSERT_TRUE(h.WaitSettled());
    auto requests = h.endpoint->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection, 2);
    // The second request must hold the same records in the same order. Three accepted records in
    // total then show that the unanswered attempt did not count as a delivery.
    EXPECT_EQ(requests[1].records, requests[0].records);
    EXPECT_TRUE(requests[1].signature_ok);
    EXPECT_EQ(h.endpoint->Accepted().size(), 3u);
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
}

}  // namespace
}  // namespace dravik
