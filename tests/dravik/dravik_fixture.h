// om_dravik through the host with the real plug-in, fed by a test input that
// hands over records made by the test, delivering to the tests' own
// Log Analytics endpoint.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics_endpoint.h"
#include "host_fixture.h"
#include "om_dravik.h"

namespace dravik {

struct FeedRecord {
    std::string raw;                                          // raw_event
    std::vector<std::pair<std::string, std::string>> fields;  // string fields
};

// n records "prefix-0" ... with the field Type set to type.
std::vector<FeedRecord> Numbered(const std::string &prefix, int n, const std::string &type = "Test");

// Makes the test input "im_feed" known to the host; records reach it through Feed.
void RegisterFeed();
// Hands records to the host through an im_feed instance ("in" unless named).
void Feed(qztest::HostRun &run, const std::vector<FeedRecord> &records, const char *input = "in");

// The shared key of the tests, as the SharedKey directive takes it.
const std::string &TestKey();

// An endpoint that speaks TLS with the given certificate and key.
EndpointOptions TlsEndpoint(const std::string &cert_file, const std::string &key_file);

class Harness {
public:
    explicit Harness(EndpointOptions options = {});

    // extra: more directives of the om_dravik block; url: its Url (default
    // the endpoint over http); tls_ca: an HTTPSCAFile directive is added.
    bool Start(const std::string &extra = "", const std::string &url = "", bool tls_ca = false);
    // Start with the Url https://localhost:PORT/ of the endpoint and the test CA.
    bool StartTls(const std::string &extra = "");
    const std::string &Error() const { return run.Error(); }

    qz_module_t *out() { return run.Module("out"); }
    om_dravik_conf *conf() { return static_cast<om_dravik_conf *>(out()->config); }
    void Feed(const std::vector<FeedRecord> &records);

    // Pumps until cond() holds, checking on every round that the module
    // never holds more than one connection.
    bool Pump(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    bool WaitAccepted(size_t n)
    {
        return Pump([&] { return endpoint->Accepted().size() >= n; });
    }
    bool WaitSettled()
    {
        return Pump([&] { return QueueBytes() == 0 && conf()->in_flight == 0; });
    }
    uint64_t QueueBytes() { return qz_logqueue_size_bytes(out()->queue); }
    int MaxConnectionsSeen() const { return max_connections_; }

    // No shared key and no Authorization value the endpoint saw is in the log.
    void ExpectNoSecrets();

    std::unique_ptr<AnalyticsEndpoint> endpoint;
    qztest::TempDir dir;
    qztest::HostRun run;

private:
    int max_connections_ = 0;
};

}  // namespace dravik
