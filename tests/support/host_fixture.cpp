/*
 * Wraps the in-process host for tests. HostRun owns one qzhost_t from construction to destruction;
 * a test calls Load, then Start, then one of the pump methods, since the event loop advances only
 * while qzhost_run_once is being called. Log text and the assertion count outlive a single run, so
 * the constructor records where both stood and later results are taken relative to that. TempDir
 * and FreePort supply paths and ports for the configuration text.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace qztest {

namespace {
// Set at the end of HostRun's constructor and cleared by its destructor, so that the free function
// ExpectAssertionFailures can reach the current run.
HostRun *g_live = nullptr;
}  // namespace

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qztest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

const std::string &TempDir::path() const
{
    return path_;
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

HostRun::HostRun()
{
    qzhost_log_capture(1);
    // Whatever was captured before this point belongs to earlier code; Log() skips it.
    log_start_ = strlen(qzhost_log_captured());
    host_ = qzhost_new();
    if (host_ == nullptr)
        throw std::runtime_error("qzhost_new failed: is another HostRun alive?");
    qz_ctx_get()->loglevel = QZ_LOGLEVEL_DEBUG;
    assertions_at_start_ = qzhost_assertion_failures();
    g_live = this;
}

// The order matters: stopping first lets assertion failures and leftover events from the modules'
// shutdown be counted, and the queue must be read before the host is freed.
HostRun::~HostRun()
{
    qzhost_stop(host_);
    int assertions = qzhost_assertion_failures() - assertions_at_start_;
    if (assertions != 0)
        ADD_FAILURE() << assertions << " unexpected assertion failure(s) reported; the log:\n" << Log();
    int pending = qzhost_pending_events(host_, nullptr, 0);
    if (pending != 0)
        ADD_FAILURE() << pending << " event(s) still queued after the host stopped";
    qzhost_free(host_);
    g_live = nullptr;
}

// Raises the baseline instead of lowering the count. With a baseline of 2 and n = 1, a final total
// of 3 gives 3 - 3 = 0. If the expected failure never comes, the difference is -1, which fails the
// test too. Without a live HostRun the call does nothing.
void ExpectAssertionFailures(int n)
{
    if (g_live != nullptr)
        g_live->assertions_at_start_ += n;
}

bool HostRun::Load(const std::string &config_text)
{
    char err[2048] = "";
    if (qzhost_load_config_text(host_, config_text.c_str(), "test.conf", err, sizeof(err)) != 0) {
        error_ = err;
        return false;
    }
    error_.clear();
    return true;
}

bool HostRun::Start()
{
    char err[2048] = "";
    if (qzhost_start(host_, err, sizeof(err)) != 0) {
        error_ = err;
        return false;
    }
    error_.clear();
    return true;
}

const std::string &HostRun::Error() const
{
    return error_;
}

// cond is checked before the loop first runs, so a condition that already holds returns without
// handling events. It is looked at only between passes, hence the cap of 10000 µs on each: with 2
// s left a pass gets 10000, with 3.5 ms left 3500.
bool HostRun::PumpUntil(const std::function<bool()> &cond, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (cond())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return cond();
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
        qzhost_run_once(host_, left < 10000 ? left : 10000);
    }
}

void HostRun::PumpFor(std::chrono::milliseconds d)
{
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
        qzhost_run_once(host_, left < 10000 ? left : 10000);
    }
}

// Runs at least one pass even with a zero deadline. The due time is read afresh after each pass,
// so events that came due meanwhile keep it going.
bool HostRun::PumpUntilSettled(std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    do {
        // One microsecond still polls the sockets once, which brings the poll
        // event of a module with a ready socket forward.
        qzhost_run_once(host_, 1);
        if (qzhost_events_due(host_, nullptr, 0, apr_time_now()) == 0)
            return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

int HostRun::EventsDue(const char *module, int type, apr_time_t by)
{
    return qzhost_events_due(host_, module, type, by);
}

qz_module_t *HostRun::Module(const char *name)
{
    return qzhost_module(host_, name);
}

// Splits a copy of the sink's output. Empty lines are kept, and a last line without a line feed
// counts: "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a". Without output the list is
// empty.
std::vector<std::string> HostRun::SinkLines(const char *sink_name)
{
    std::vector<std::string> lines;
    const char *out = qzhost_sink_output(host_, sink_name);
    if (out == nullptr)
        return lines;
    std::string s(out);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(pos));
            break;
        }
        lines.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string HostRun::Log() const
{
    std::string all = qzhost_log_captured();
    // The captured text may have been cleared since construction. If it is now shorter than the
    // recorded offset, say 120 bytes against 500, all of it is returned.
    return log_start_ <= all.size() ? all.substr(log_start_) : all;
}

void HostRun::Stop()
{
    qzhost_stop(host_);
}

qzhost_t *HostRun::host()
{
    return host_;
}

uint16_t FreePort()
{
    // Process id and clock both enter the seed, so test processes running in parallel draw
    // different sequences.
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u +
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Probes by binding and closes the socket at once: the port is not reserved, and the caller
    // should bind it soon.
    auto bindable = [](int family, uint16_t port) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        int rc;
        if (family == AF_INET6) {
            int one = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        close(fd);
        return rc == 0;
    };
    // Both bounds are included. A port must bind on both loopback addresses to be returned; after
    // 200 failed draws the function throws.
    std::uniform_int_distribution<int> dist(20000, 32000);
    for (int attempt = 0; attempt < 200; attempt++) {
        auto port = static_cast<uint16_t>(dist(rng));
        if (bindable(AF_INET, port) && bindable(AF_INET6, port))
            return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace qztest
