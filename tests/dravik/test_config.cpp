// Configuration of om_dravik's frame and of its Log Analytics service.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dravik_fixture.h"
#include "om_dravik_analytics.h"

namespace dravik {
namespace {

// The directives land directly before the closing tag, so a non-empty text must end in a newline.
// The section is named "out", the name the tests pass to run.Module() when they read the module's
// state.
std::string Block(const std::string &directives)
{
    return "<Output out>\n    Module om_dravik\n" + directives + "</Output>\n";
}

// A complete set that is accepted as it stands, so a case can append one directive and know that
// any refusal comes from that line. For example, Base() plus a second SharedKey line gives
// "'SharedKey' is already defined".
std::string Base()
{
    // The Url is plain http on the loopback address. No test in this file feeds a record, so
    // nothing has to answer on port 9.
    return "    Url http://127.0.0.1:9/\n    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName \"Test\"\n";
}

// Blob mode with the given Blob directive's text.
std::string BlobWith(const std::string &blob)
{
    // The Blob text is pasted in unquoted. A caller passes its own quotes for a constant, as in
    // "\"logs/app.log\"", and leaves them out for a field expression such as $Name.
    return "    Mode Blob\n    StorageName acct\n    SharedKey " + TestKey() + "\n    Blob " + blob + "\n";
}

struct ConfCase {
    // Doubles as the suffix of the generated test name, so it must be unique in the suite and made
    // of letters and digits.
    const char *name;
    // A std::string and not a literal, because most cases splice in TestKey() at run time.
    std::string directives;
    const char *error;  // nullptr: accepted
};

// gtest finds this overload through the argument's type, so it has to stay in the namespace of
// ConfCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const ConfCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigErrors : public ::testing::TestWithParam<ConfCase> {};

// One body serves both outcomes: a null error means the configuration must load and start,
// anything else is text that the reported error must contain.
TEST_P(ConfigErrors, EndsOrAccepts)
{
    const ConfCase &c = GetParam();
    qztest::HostRun run;
    // Start() runs only after Load() succeeded. A refusal may come from either stage, and the test
    // does not tell them apart.
    bool ok = run.Load(Block(c.directives)) && run.Start();
    if (c.error == nullptr) {
        EXPECT_TRUE(ok) << run.Error();
    } else {
        EXPECT_FALSE(ok);
        // A substring match, so the message may carry more text around the expected part.
        // Streaming the whole error shows what was reported instead.
        EXPECT_NE(run.Error().find(c.error), std::string::npos) << run.Error();
    }
}

// The name rules depend on the mode. Without a Mode line, "a_b" passes while 101 letters, a
// leading digit, a hyphen or a non-ASCII letter are refused. In Table mode "a_bc" fails too, as do
// "ab" (2 letters), 64 letters and the name "tables". A field expression such as $Type or $Name is
// accepted, since its value is known only per record. "mode analytics" passes but "Analyticsx"
// does not, so letter case is ignored and the whole word counts.
INSTANTIATE_TEST_SUITE_P(
    Dravik, ConfigErrors,
    ::testing::Values(
        ConfCase{"Empty", "", "Mandatory 'WorkspaceID' parameter missing"},
        ConfCase{"NoKey", "    WorkspaceID ws\n    TableName \"T\"\n",
                 "Mandatory 'SharedKey' parameter missing or misconfigured"},
        ConfCase{"NoTable", "    WorkspaceID ws\n    SharedKey " + TestKey() + "\n",
                 "Mandatory 'TableName' parameter missing"},
        ConfCase{"KeyNotBase64", "    WorkspaceID ws\n    SharedKey not*base64\n    TableName \"T\"\n",
                 "SharedKey decoding error: '"},
        ConfCase{"KeyTwice", Base() + "    SharedKey " + TestKey() + "\n", "'SharedKey' is already defined"},
        ConfCase{"WorkspaceTwice", Base() + "    WorkspaceID again\n", "'WorkspaceID' is already defined"},
        ConfCase{"TableTwice", Base() + "    TableName \"Again\"\n", "'TableName' is already defined"},
        ConfCase{"ModeLowerCase", "    mode analytics\n" + Base(), nullptr},
        ConfCase{"ModePrefixOnly", "    Mode Analyticsx\n" + Base(), "Invalid mode specified"},
        ConfCase{"ModeTwice", "    Mode Analytics\n    Mode Analytics\n" + Base(), "'Mode' is already defined"},
        ConfCase{"UnknownKeyword", Base() + "    Foo bar\n", "Invalid keyword: 'Foo'"},
        ConfCase{"BasicAuthConsumed", Base() + "    HttpBasicAuthUser someone\n", nullptr},
        ConfCase{"TlsDirectiveConsumed", Base() + "    HTTPSAllowUntrusted FALSE\n", nullptr},
        ConfCase{"TableNameTooLong",
                 "    Url http://127.0.0.1:9/\n    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName \"" +
                     std::string(101, 'a') + "\"\n",
                 "'TableName' value is invalid"},
        ConfCase{"TableNameDigitFirst", "    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName \"1abc\"\n",
                 "'TableName' value is invalid"},
        ConfCase{"TableNameHyphen", "    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName \"a-b\"\n",
                 "'TableName' value is invalid"},
        ConfCase{"TableNameNonAscii",
                 "    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName \"a\xc3\xa9\"\n",
                 "'TableName' value is invalid"},
        ConfCase{"TableNameUnderscore", "    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName \"a_b\"\n",
                 nullptr},
        ConfCase{"TableNameFieldExpression",
                 "    WorkspaceID ws\n    SharedKey " + TestKey() + "\n    TableName $Type\n", nullptr},
        ConfCase{"TableModeNoStorage", "    Mode Table\n    SharedKey " + TestKey() + "\n    TableName \"Abc\"\n",
                 "Mandatory 'StorageName' parameter missing"},
        ConfCase{"TableModeShortName",
                 "    Mode table\n    StorageName acct\n    SharedKey " + TestKey() + "\n    TableName \"ab\"\n",
                 "'TableName' contains invalid characters"},
        ConfCase{"TableModeLongName",
                 "    Mode Table\n    StorageName acct\n    SharedKey " + TestKey() + "\n    TableName \"" +
                     std::string(64, 'a') + "\"\n",
                 "'TableName' contains invalid characters"},
        ConfCase{"TableModeUnderscore",
                 "    Mode Table\n    StorageName acct\n    SharedKey " + TestKey() + "\n    TableName \"a_bc\"\n",
                 "'TableName' contains invalid characters"},
        ConfCase{"TableModeReservedName",
                 "    Mode Table\n    StorageName acct\n    SharedKey " + TestKey() + "\n    TableName \"tables\"\n",
                 "'TableName' contains invalid characters"},
        ConfCase{"TableModeWorkspaceRefused",
                 "    Mode Table\n    StorageName acct\n    WorkspaceID w\n    SharedKey " + TestKey() +
                     "\n    TableName \"Abc\"\n",
                 "Invalid keyword: 'WorkspaceID'"},
        ConfCase{"TableModeOk",
                 "    Mode Table\n    StorageName acct\n    SharedKey " + TestKey() + "\n    TableName \"Abc1\"\n",
                 nullptr},
        ConfCase{"BlobModeNoBlob", "    Mode Blob\n    StorageName acct\n    SharedKey " + TestKey() + "\n",
                 "Mandatory 'Blob' parameter missing"},
        ConfCase{"BlobModeUnknownKeyword",
                 "    Mode Blob\n    StorageName acct\n    SharedKey " + TestKey() +
                     "\n    Blob \"logs/b\"\n    TableName \"T\"\n",
                 "Invalid keyword : 'TableName'"},
        ConfCase{"BlobModeTwice",
                 "    Mode Blob\n    StorageName acct\n    SharedKey " + TestKey() +
                     "\n    Blob \"logs/b\"\n    Blob \"logs/d\"\n",
                 "'Blob' is already defined"},
        ConfCase{"BlobModeOk", BlobWith("\"logs/app.log\""), nullptr},
        ConfCase{"BlobModeFieldExpression", BlobWith("$Name"), nullptr},
        // A constant that no record could ever be appended under ends the configuration.
        ConfCase{"BlobModeNoContainer", BlobWith("\"nocontainer\""),
                 "'Blob' directive should contain the container and blob name"},
        ConfCase{"BlobModeInvalidContainer", BlobWith("\"Logs/app.log\""), "'Blob' names an invalid container: Logs"},
        ConfCase{"BlobModeInvalidBlob", BlobWith("\"logs/../x\""), "'Blob' names an invalid blob"},
        ConfCase{"BlobModeNameTheServiceChanges", BlobWith("\"logs/a\\\\b.log\""),
                 "'Blob' names a blob that the service would store under another name"},
        ConfCase{"AddHeaderHost", Base() + "    AddHeader Host: evil.example\n", "cannot set the 'Host' header"},
        ConfCase{"AddHeaderAuthorization", Base() + "    AddHeader authorization: x\n",
                 "cannot set the 'Authorization' header"},
        ConfCase{"AddHeaderLength", Base() + "    AddHeader Content-Length: 5\n",
                 "cannot set the 'Content-Length' header"},
        ConfCase{"AddHeaderBadName", Base() + "    AddHeader X(y): z\n",
                 "Invalid character (0x28) in HTTP header name"},
        ConfCase{"AddHeaderPlain", Base() + "    AddHeader X-Extra: yes\n", nullptr},
        ConfCase{"LocalPortTwice", Base() + "    LocalPort 40001\n    LocalPort 40002\n",
                 "'LocalPort' is already defined"},
        ConfCase{"ProxyTwice", Base() + "    Proxy 127.0.0.1:3128\n    Proxy 127.0.0.1:3129\n",
                 "'Proxy' is already defined"}),
    [](const ::testing::TestParamInfo<ConfCase> &p) { return std::string(p.param.name); });

// The value is kept as text because it is pasted into the configuration, which lets a case hold
// something that is no number at all.
struct TimeoutCase {
    const char *value;
    // What response_timeout must hold after the start, either the converted value or the fallback
    // of 60000000.
    int64_t microseconds;
    bool warned;
};

// This suite has no name generator, so its tests are only numbered; the printed value tells which
// case failed.
void PrintTo(const TimeoutCase &c, std::ostream *os)
{
    *os << c.value;
}

class ResponseTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// An unusable timeout must not end the configuration: each case has to start, and the bad ones
// differ only by the warning and the fallback value.
TEST_P(ResponseTimeout, ReadAsSeconds)
{
    const TimeoutCase &c = GetParam();
    qztest::HostRun run;
    // ASSERT and not EXPECT, because the module's config is read right after this and is of no use
    // if the start failed.
    ASSERT_TRUE(run.Load(Block(Base() + "    ResponseTimeout " + c.value + "\n")) && run.Start()) << run.Error();
    auto *conf = static_cast<om_dravik_conf *>(run.Module("out")->config);
    EXPECT_EQ(conf->response_timeout, c.microseconds);
    // Compares two booleans, so the test fails when a warning is missing and also when a good
    // value causes one.
    EXPECT_EQ(run.Log().find("Invalid, Zero or Negative 'ResponseTimeout'") != std::string::npos, c.warned);
}

// 12.5 becomes 12500000 microseconds, so fractions survive. 9.5 falls back to 60 s while 10 is
// taken, which puts the lower limit above 9.5 and no higher than 10. "nan" compares false with
// every bound, and 1e30 seconds would not fit into 64-bit microseconds, so a plain "too small"
// test would not catch either.
INSTANTIATE_TEST_SUITE_P(Dravik, ResponseTimeout,
                         ::testing::Values(TimeoutCase{"9.5", 60000000, true}, TimeoutCase{"10", 10000000, false},
                                           TimeoutCase{"12.5", 12500000, false}, TimeoutCase{"nan", 60000000, true},
                                           TimeoutCase{"1e30", 60000000, true}, TimeoutCase{"soon", 60000000, true}));

// Both messages are warnings only, as the start must still succeed. The zero is reported as
// invalid, yet the line after it still counts as a second definition.
TEST(DravikConfig, ReconnectWarnings)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(Block(Base() + "    Reconnect 0\n    Reconnect 5\n")) && run.Start()) << run.Error();
    EXPECT_NE(run.Log().find("Invalid, Zero or Negative 'Reconnect': 0"), std::string::npos);
    EXPECT_NE(run.Log().find("'Reconnect' is already defined"), std::string::npos);
}

// The Url as configured and the request path that must result from it, query string included.
struct PathCase {
    const char *url;
    const char *path;
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.url;
}

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, FromUrl)
{
    qztest::HostRun run;
    // Base() brings its own Url, and a second one would add a host instead of replacing the first,
    // so the directives are written out here.
    std::string d = std::string("    Url ") + GetParam().url + "\n    WorkspaceID ws\n    SharedKey " + TestKey() +
                    "\n    TableName \"T\"\n";
    ASSERT_TRUE(run.Load(Block(d)) && run.Start()) << run.Error();
    auto *conf = static_cast<om_dravik_conf *>(run.Module("out")->config);
    // config_data holds this type only under the Log Analytics service, which is what runs when no
    // Mode is given. A Mode line in these directives would make the cast wrong.
    auto *ac = static_cast<om_dravik_analytics_conf *>(conf->service->config_data);
    // Built from buf and len, so a wrong stored length shows up as well as wrong text.
    EXPECT_EQ(std::string(ac->path->str->buf, ac->path->str->len), GetParam().path);
}

// No path and a lone "/" both give the default path. A Url that already ends in the default path
// keeps it once, while any other path becomes a prefix: "/collect" turns into
// "/collect/api/logs?api-version=2016-04-01".
INSTANTIATE_TEST_SUITE_P(Dravik, RequestPath,
                         ::testing::Values(PathCase{"http://127.0.0.1:9", "/api/logs?api-version=2016-04-01"},
                                           PathCase{"http://127.0.0.1:9/", "/api/logs?api-version=2016-04-01"},
                                           PathCase{"http://127.0.0.1:9/api/logs?api-version=2016-04-01",
                                                    "/api/logs?api-version=2016-04-01"},
                                           PathCase{"http://127.0.0.1:9/collect",
                                                    "/collect/api/logs?api-version=2016-04-01"}));

// Without a Url the host is built from the WorkspaceID, so "ws1" gives
// ws1.ods.opinsights.azure.com on port 443.
TEST(DravikConfig, DefaultEndpointIsTheWorkspaceOverTls)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(Block("    WorkspaceID ws1\n    SharedKey " + TestKey() + "\n    TableName \"T\"\n")) &&
                run.Start())
        << run.Error();
    qz_module_t *m = run.Module("out");
    qz_tcp_host_t *host = m->tcp->hostlists.first->active_hosts.first;
    // The checks below dereference host, so the test has to stop here if the list is empty.
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->hostname, "ws1.ods.opinsights.azure.com");
    EXPECT_EQ(host->port, 443);
    // The derived endpoint must be the sole host in the list.
    EXPECT_EQ(host->link.next, nullptr);
    // No TLS directive is given here, so the context has to come from the default endpoint alone.
    EXPECT_NE(m->tcp->ssl_ctx, nullptr);
    auto *conf = static_cast<om_dravik_conf *>(m->config);
    auto *ac = static_cast<om_dravik_analytics_conf *>(conf->service->config_data);
    EXPECT_STREQ(ac->path->str->buf, "/api/logs?api-version=2016-04-01");
}

// Each Url adds a host in the order written. The same configuration also checks how AddHeader
// works on the default headers.
TEST(DravikConfig, TwoUrlsTwoHostsAndTheDefaultHeaders)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(Block("    Url http://127.0.0.1:9/\n    Url http://127.0.0.1:10/x\n    WorkspaceID ws\n"
                               "    SharedKey " +
                               TestKey() +
                               "\n    TableName \"T\"\n    AddHeader User-Agent: mine\n"
                               "    AddHeader X-Gone: 1\n    AddHeader X-Gone:\n")) &&
                run.Start())
        << run.Error();
    qz_module_t *m = run.Module("out");
    qz_tcp_host_t *first = m->tcp->hostlists.first->active_hosts.first;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->link.next, nullptr);
    EXPECT_EQ(first->port, 9);
    EXPECT_EQ(first->link.next->port, 10);
    // Both Urls are plain http, so no TLS context may exist.
    EXPECT_EQ(m->tcp->ssl_ctx, nullptr);
    auto *conf = static_cast<om_dravik_conf *>(m->config);
    std::string headers;
    // Joining the whole list into one string lets a single comparison cover names, values, order
    // and the absence of extra headers.
    for (qz_http_header_t *h = conf->headers.first; h != nullptr; h = h->link.next)
        headers += std::string(h->shared->name->buf) + ": " + h->shared->value->buf + "\n";
    // User-Agent appears once with the configured value. X-Gone is missing because its second
    // AddHeader has an empty value, which takes the header out again.
    EXPECT_EQ(headers, "Connection: keep-alive\nKeep-Alive: timeout=300\nContent-Type: application/json\n"
                       "User-Agent: mine\n");
    // The path meant is the "/x" of the second Url; it is worth a log line but does not stop the
    // start.
    EXPECT_NE(run.Log().find("Non-empty path given in 'Url'"), std::string::npos);
}

}  // namespace
}  // namespace dravik
