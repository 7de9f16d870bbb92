/*
 * Runs om_dravik in a host against a local endpoint, with an input module that does nothing itself
 * and serves as the entry for test records. Constructing a Harness registers that input and
 * creates the endpoint; Start writes a configuration joining the two and loads it, Feed pushes
 * records into the route, and Pump drives the host until a condition holds. Start has to come
 * before Feed and Pump, which look modules up by their configured names.
 */
#include "dravik_fixture.h"

#include <algorithm>
#include <mutex>

#include "certs.h"

namespace dravik {
namespace {

int feed_config(qz_module_t *)
{
    return TRUE;
}

void feed_event(qz_module_t *, qz_event_t *) {}

// Most callbacks are null because the module has no source of its own: records enter only when
// Feed adds them on its behalf.
const qz_module_descriptor_t g_feed = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = feed_config,
    .start = nullptr,
    .stop = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .init = nullptr,
    .shutdown = nullptr,
    .event = feed_event,
    .reserved = nullptr,
    .exports = nullptr,
};

}  // namespace

std::vector<FeedRecord> Numbered(const std::string &prefix, int n, const std::string &type)
{
    std::vector<FeedRecord> out;
    for (int i = 0; i < n; i++)
        out.push_back({prefix + "-" + std::to_string(i), {{"Type", type}}});
    return out;
}

const std::string &TestKey()
{
    static const std::string key = Base64("dravik test shared key, 48 bytes long 0123456");
    return key;
}

// Tests in one process build many harnesses, and call_once keeps the registration to a single one.
void RegisterFeed()
{
    static std::once_flag once;
    std::call_once(once, [] { qzhost_register_builtin("im_feed", &g_feed, nullptr); });
}

void Feed(qztest::HostRun &run, const std::vector<FeedRecord> &records, const char *input)
{
    qz_module_t *in = run.Module(input);
    for (const FeedRecord &f : records) {
        qz_record_t *r = qz_record_new();
        // The raw text goes in with its length, so it may contain NUL bytes; the fields below are
        // passed as C strings and end at the first one.
        qz_record_set_string_n(r, "raw_event", f.raw.data(), static_cast<int64_t>(f.raw.size()));
        for (const auto &[name, value] : f.fields)
            qz_record_set_string(r, name.c_str(), value.c_str());
        qz_module_add_record_input(in, &in->input, r);
    }
}

Harness::Harness(EndpointOptions options)
{
    RegisterFeed();
    // The endpoint must hold the same key that Start writes into the SharedKey directive, or
    // signatures would not match.
    if (options.key_b64.empty())
        options.key_b64 = TestKey();
    endpoint = std::make_unique<AnalyticsEndpoint>(options);
}

bool Harness::Start(const std::string &extra, const std::string &url, bool tls_ca)
{
    std::string u = url.empty() ? "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/" : url;
    std::string conf = "<Input in>\n    Module im_feed\n</Input>\n<Output out>\n    Module om_dravik\n    Url " + u +
                       "\n    WorkspaceID ws-test\n    SharedKey " + TestKey() + "\n";
    if (tls_ca)
        conf += "    HTTPSCAFile " + qztest::GetTestCerts().ca_cert + "\n";
    // The default is added only when extra does not mention TableName, so a test can set its own
    // without a duplicate.
    if (extra.find("TableName") == std::string::npos)
        conf += "    TableName \"Test\"\n";
    conf += extra + "\n</Output>\n<Route r>\n    Path in => out\n</Route>\n";
    return run.Load(conf) && run.Start();
}

EndpointOptions TlsEndpoint(const std::string &cert_file, const std::string &key_file)
{
    EndpointOptions o;
    o.tls = true;
    o.cert_file = cert_file;
    o.key_file = key_file;
    return o;
}

bool Harness::StartTls(const std::string &extra)
{
    return Start(extra, "https://localhost:" + std::to_string(endpoint->port()) + "/", true);
}

void Harness::Feed(const std::vector<FeedRecord> &records)
{
    dravik::Feed(run, records);
}

bool Harness::Pump(const std::function<bool()> &cond, std::chrono::milliseconds deadline)
{
    return run.PumpUntil(
        [&] {
            // Counted each time the condition is evaluated; the maximum is kept across calls for
            // MaxConnectionsSeen.
            int n = 0;
            for (qz_tcp_conn_t *c = out()->tcp->connections.first; c != nullptr; c = c->link.next)
                n++;
            max_connections_ = std::max(max_connections_, n);
            return cond();
        },
        deadline);
}

void Harness::ExpectNoSecrets()
{
    std::string log = run.Log();
    EXPECT_EQ(log.find(TestKey()), std::string::npos) << "the shared key is in the log";
    for (const Request &r : endpoint->Requests()) {
        // An empty signature would be found at position 0 of any log and fail the check.
        if (r.authorization.empty())
            continue;
        size_t colon = r.authorization.rfind(':');
        std::string signature = r.authorization.substr(colon + 1);
        EXPECT_EQ(log.find(signature), std::string::npos) << "an Authorization value is in the log";
    }
}

}  // namespace dravik
