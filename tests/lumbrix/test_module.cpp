// The im_lumbrix module frame: descriptor, directives, input buffer size,
// pause, resume and stop, the event dispatch, and its memory bound.
#include <dlfcn.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <fstream>
#include <thread>

#include "certs.h"
#include "lumbrix_fixture.h"

using lumbrix::Answer;
using lumbrixtest::Framed;
using lumbrixtest::Readable;
using lumbrixtest::Receiver;

#if defined(__SANITIZE_ADDRESS__)
#define LUMBRIX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMBRIX_UNDER_ASAN 1
#endif
#endif

namespace {

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

std::string Block(const std::string &directives)
{
    return "LogLevel INFO\n<Input in>\n    Module im_lumbrix\n" + directives + "</Input>\n";
}

const char kDeprecated[] = "The 'Port' directive is deprecated in favor of the the new 'host:port' syntax from "
                           "'ListenAddr', and will be removed in a future version";

TEST(LumbrixModule, DescriptorHasTheDaemonsLayout)
{
    void *so = dlopen(QZ_TEST_MODULE_DIR "/im_lumbrix.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << dlerror();
    auto *d = static_cast<const qz_module_descriptor_t *>(dlsym(so, "qz_im_lumbrix_module"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->api_version, 5);
    EXPECT_EQ(d->type, QZ_MODULE_TYPE_INPUT);
    EXPECT_STREQ(d->capability, "CAP_NET_BIND_SERVICE");
    EXPECT_NE(d->config, nullptr);
    EXPECT_NE(d->start, nullptr);
    EXPECT_NE(d->stop, nullptr);
    EXPECT_NE(d->pause, nullptr);
    EXPECT_NE(d->resume, nullptr);
    EXPECT_NE(d->init, nullptr);
    EXPECT_EQ(d->shutdown, nullptr);
    EXPECT_NE(d->event, nullptr);
    EXPECT_EQ(d->reserved, nullptr);
    EXPECT_EQ(d->exports, nullptr);
    // The idle-detection handler that the daemon routes event 20 to.
    EXPECT_NE(dlsym(so, "qz_event_tcp_idle_detect"), nullptr);
    dlclose(so);
}

struct Listen {
    std::string host;
    unsigned port;
    bool operator==(const Listen &o) const { return host == o.host && port == o.port; }
};

std::ostream &operator<<(std::ostream &os, const Listen &l)
{
    return os << l.host << ":" << l.port;
}

TEST(LumbrixModule, ListenAddrAndPortChooseWhereToListen)
{
    const struct {
        const char *directives;
        std::vector<Listen> hosts;
        size_t deprecations;
    } cases[] = {
        {"", {{"localhost", 2514}}, 0},
        {"ListenAddr 127.0.0.1\nPort 1514\n", {{"127.0.0.1", 1514}}, 1},
        {"Port 1514\nListenAddr 127.0.0.1\n", {{"127.0.0.1", 1514}}, 1},
        {"ListenAddr 127.0.0.1:3000\nListenAddr [::1]\n", {{"127.0.0.1", 3000}, {"::1", 2514}}, 0},
        {"listenaddr 127.0.0.1:3000\nMaxConnections 4\nBufferSize 9000\n", {{"127.0.0.1", 3000}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.directives);
        qztest::HostRun run;
        ASSERT_TRUE(run.Load(Block(c.directives))) << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        qz_tcp_t *tcp = run.Module("in")->tcp;
        ASSERT_NE(tcp, nullptr);
        std::vector<Listen> hosts;
        for (qz_tcp_host_t *h = tcp->hostlists.first->active_hosts.first; h != nullptr; h = h->link.next)
            hosts.push_back({h->hostname, h->port});
        EXPECT_EQ(hosts, c.hosts);
        EXPECT_EQ(Count(run.Log(), kDeprecated), c.deprecations);
    }
}

TEST(LumbrixModule, BadDirectivesFailTheConfiguration)
{
    const struct {
        const char *directives;
        const char *error;
        size_t deprecations;
    } cases[] = {
        {"Port 1514\nPort 1515\n", "test.conf:5: 'Port' is already defined", 2},
        {"ListenAddress 127.0.0.1\n", "test.conf:4: Invalid keyword: 'ListenAddress'", 0},
        {"ListenAddr 127.0.0.1\nSendBatches 5\n", "test.conf:5: Invalid keyword: 'SendBatches'", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.directives);
        qztest::HostRun run;
        ASSERT_TRUE(run.Load(Block(c.directives))) << run.Error();
        EXPECT_FALSE(run.Start());
        EXPECT_NE(run.Error().find(c.error), std::string::npos) << run.Error();
        EXPECT_EQ(Count(run.Log(), kDeprecated), c.deprecations);
    }
}

// TLS settings are checked when the module starts, not at the first handshake.
TEST(LumbrixModule, BadTlsSettingsFailTheStartWithTheReason)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    const std::string good = "CertFile " + c.server_cert + "\nCertKeyFile " + c.server_key + "\n";
    const struct {
        const char *name;
        std::string directives;
        const char *error;  // nullptr: starts
    } cases[] = {
        {"certificate, key and CA", good + "CAFile " + c.ca_cert + "\n", nullptr},
        {"encrypted key with its pass phrase",
         "CertFile " + c.server_cert + "\nCertKeyFile " + c.encrypted_key + "\nKeyPass " + qztest::kTestPassPhrase +
             "\nCAFile " + c.ca_cert + "\n",
         nullptr},
        {"missing CertFile", "CertFile " + c.dir + "/none.crt\nCertKeyFile " + c.server_key + "\n",
         "Failed to open certfile: "},
        {"CertFile that is no certificate", "CertFile " + c.dir + "\nCertKeyFile " + c.server_key + "\n",
         "couldn't read cert"},
        {"key of another certificate", "CertFile " + c.server_cert + "\nCertKeyFile " + c.client_key + "\n",
         "key values mismatch"},
        {"missing CAFile", good + "CAFile " + c.dir + "/none-ca.crt\n", "failed to load ca cert from '"},
        {"missing CRLFile", good + "CAFile " + c.ca_cert + "\nCRLFile " + c.dir + "/none.crl\n",
         "failed to load crl from '"},
        {"wrong KeyPass",
         "CertFile " + c.server_cert + "\nCertKeyFile " + c.encrypted_key + "\nKeyPass not-the-phrase\n",
         "invalid certificate key passphrase"},
        {"no certificate at all", "RequireCert FALSE\nCAFile " + c.ca_cert + "\n",
         "'CertFile' and 'CertKeyFile' are required for SSL"},
        // Client certificates are never checked against the system's bundle.
        {"client certificates required (the default) with no CA to check them", good,
         "'CAFile' or 'CADir' is required for SSL when 'RequireCert' is TRUE"},
        {"client certificates required with no CA, said so", good + "RequireCert TRUE\n",
         "'CAFile' or 'CADir' is required for SSL when 'RequireCert' is TRUE"},
        {"client certificates not required, no CA", good + "RequireCert FALSE\n", nullptr},
        {"any client certificate taken, no CA", good + "AllowUntrusted TRUE\n", nullptr},
        {"CA directory", good + "CADir " + c.dir + "\n", nullptr},
        {"CA directory that does not exist", good + "CADir " + c.dir + "/none-dir\n", "failed to load ca cert from '"},
        {"CA directory that is a file", good + "CADir " + c.ca_cert + "\n", "failed to load ca cert from '"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        qztest::HostRun run;
        ASSERT_TRUE(run.Load(Block("ListenAddr 127.0.0.1:" + std::to_string(qztest::FreePort()) + "\n" + t.directives)))
            << run.Error();
        bool started = run.Start();
        if (t.error == nullptr) {
            EXPECT_TRUE(started) << run.Error();
        } else {
            EXPECT_FALSE(started);
            EXPECT_NE(run.Error().find(t.error), std::string::npos) << run.Error();
        }
        EXPECT_EQ(run.Log().find(qztest::kTestPassPhrase), std::string::npos);
    }
}

TEST(LumbrixModule, InputBufferIsRaisedToHoldAnAnswerAndAHeader)
{
    const struct {
        unsigned configured, expected;
    } cases[] = {{100, 4113}, {4112, 4113}, {4113, 4113}, {70000, 70000}};
    // A batch many times the smallest buffer, so it is inflated over many reads.
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i)
        lines.push_back("record " + std::to_string(i) + " with some text to make it longer");
    std::string req = lumbrix::Request(Framed(lines), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configured);
        int failures = qzhost_assertion_failures();
        Receiver rx("    BufferSize " + std::to_string(c.configured) + "\n");
        ASSERT_TRUE(rx.ok()) << rx.error();
        EXPECT_EQ(rx.module()->input.bufsize, c.expected);
        Answer a;
        ASSERT_TRUE(rx.WithPeer([&] {
            std::string err;
            auto conn = lumbrix::Connection::Open(rx.options(), &err);
            ASSERT_TRUE(conn) << err;
            conn->Send(req);
            a = conn->ReadAnswer();
        }));
        EXPECT_TRUE(a.ok()) << a.Describe();
        EXPECT_EQ(rx.Settled(), lines.size());
        EXPECT_EQ(qzhost_assertion_failures(), failures);
    }
}

TEST(LumbrixModule, PausedModuleReadsNothingUntilResumed)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    qz_module_t *m = rx.module();
    ASSERT_TRUE(rx.run().PumpUntil([&] { return m->empty_poll_start != 0; }));  // idle, polling
    qzhost_pause_module(rx.run().host(), "in");
    std::string err;
    auto conn = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(conn) << err;
    ASSERT_TRUE(conn->Send(lumbrix::Request(Framed({"while paused"}), 1)));
    // A poll step while paused clears the idle mark and looks at no socket.
    ASSERT_TRUE(rx.run().PumpUntil([&] { return m->empty_poll_start == 0; }));
    ASSERT_TRUE(rx.run().PumpUntilSettled());
    EXPECT_EQ(qzhost_pending_events(rx.run().host(), "in", QZ_EVENT_READ), 0);
    EXPECT_FALSE(Readable(conn->fd()));
    EXPECT_EQ(rx.Settled(), 0u);

    qzhost_resume_module(rx.run().host(), "in");
    ASSERT_TRUE(rx.run().PumpUntil([&] { return Readable(conn->fd()); }));
    EXPECT_TRUE(conn->ReadAnswer().ok());
    EXPECT_EQ(rx.Settled(), 1u);
    EXPECT_EQ(rx.delivered().back(), "while paused");
}

TEST(LumbrixModule, StopClosesListenersAndConnections)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::string err;
    auto conn = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(conn) << err;
    ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 1; }));
    rx.run().Stop();
    EXPECT_EQ(rx.tcp()->connections.first, nullptr);
    EXPECT_EQ(rx.tcp()->listeners.first, nullptr);
    EXPECT_TRUE(conn->WaitClosed());
    EXPECT_FALSE(lumbrix::Connection::Open(rx.options(), &err));
}

TEST(LumbrixModuleDeathTest, UnknownEventTypeEndsTheProcess)
{
    for (int type : {2, 7}) {
        Receiver rx;
        ASSERT_TRUE(rx.ok()) << rx.error();
        qz_module_t *m = rx.module();
        qz_event_t ev{};
        ev.module = m;
        ev.type = type;
        EXPECT_DEATH(m->descriptor->event(m, &ev), "invalid event type: " + std::to_string(type));
    }
}

// A peer sends the largest batch allowed while the process cannot get the
// memory for it: that connection gets the failure as its answer, the next one
// works.
TEST(LumbrixModuleDeathTest, FailedAllocationEndsOnlyThatConnection)
{
#ifdef LUMBRIX_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
#endif
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    const std::string one = Framed({"one"});
    const std::string zeros = lumbrix::Compress(std::string(64u << 20, '\0'), 9);
    const std::string big = lumbrix::Header(static_cast<uint32_t>(17 + zeros.size()), 64 << 20, 1) + zeros;
    const std::string small = lumbrix::Request(one, 1);
    auto child = [&] {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        std::string err;
        auto first = lumbrix::Connection::Open(rx.options(), &err);
        first->Send(big);
        rx.run().PumpUntil([&] { return Readable(first->fd()); });
        Answer a = first->ReadAnswer();
        auto second = lumbrix::Connection::Open(rx.options(), &err);
        second->Send(small);
        rx.run().PumpUntil([&] { return Readable(second->fd()); });
        Answer b = second->ReadAnswer();
        const std::string tail = " bytes for the decompressed batch";
        bool ok = a.kind == Answer::kError && a.text.rfind("couldn't allocate ", 0) == 0 &&
                  a.text.size() > tail.size() && a.text.compare(a.text.size() - tail.size(), tail.size(), tail) == 0 &&
                  b.ok();
        std::fprintf(stderr, "first: %s; second: %s\n", a.Describe().c_str(), b.Describe().c_str());
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// An output that stops writing lets its queue grow only so far: past its
// limit the host pauses im_lumbrix, which then answers nothing more, and
// resumes it once the output has caught up; nothing is lost on the way.
TEST(LumbrixModule, FullOutputQueuePausesTheInputUntilItCatchesUp)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    qzhost_pause_module(rx.run().host(), "out");
    std::vector<std::string> records;
    for (int i = 0; i < 120000; ++i)
        records.push_back(Framed({"held " + std::to_string(i)}));
    std::string err;
    auto conn = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(conn) << err;
    std::atomic<size_t> acked{0};
    std::thread sender([&] {
        for (const auto &r : lumbrix::SendBatches(*conn, records, 1000, 1)) {
            if (!r.answer.ok())
                break;
            acked += r.records;
        }
    });
    ASSERT_TRUE(rx.run().PumpUntil([&] { return qz_module_get_status(rx.module()) == QZ_MODULE_STATUS_PAUSED; },
                                   std::chrono::seconds(60)));
    EXPECT_NE(rx.run().Log().find("inputs are paused until it catches up"), std::string::npos);
    const size_t held_at = acked;
    EXPECT_LT(held_at, records.size());
    qzhost_resume_module(rx.run().host(), "out");
    ASSERT_TRUE(rx.run().PumpUntil([&] { return acked == records.size(); }, std::chrono::seconds(60)));
    sender.join();
    EXPECT_EQ(qz_module_get_status(rx.module()), QZ_MODULE_STATUS_RUNNING);
    EXPECT_EQ(rx.Settled(), records.size());
}

}  // namespace
