// bench_lumbrix: the same batches of log-like lines (64 KiB to 1 MiB each,
// 64 MiB in all), once through im_lumbrix over loopback TCP into an
// in-process host, once through plain zlib inflate with line cutting; prints
// both throughputs (inflated bytes per second) and their ratio.
//
// im_lumbrix runs twice: with no route, so that the host drops each record
// it is handed, and routed to an output that counts and frees the records,
// which adds the host's queue work and checks that every record arrived.
//
// Then the same with 1000 connections stalled on a partial header, and the
// memory peers can make it hold: 100 connections that each announce
// 64 MiB and send some 65 KB of a stream of zeros, and 30 connections left
// idle after a 64 MiB batch each; prints the peak and resident memory.
//
//   bench_lumbrix [ROUNDS]   (default 3; the best round of each half counts)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <memory>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumbrix_send.h"
#include "qz/host.h"
#include <apr_portable.h>

#include "qz/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 64u << 20;
constexpr size_t kMinBatch = 64u << 10;
constexpr size_t kMaxBatch = 1u << 20;

struct Batch {
    std::string request;  // header and zlib stream
    size_t inflated = 0;
    size_t lines = 0;
};

const char *const kHosts[] = {"web-01", "web-02", "db-01", "cache-03", "auth-02", "edge-17"};
const char *const kApps[] = {"nginx", "postgres", "sshd", "cron", "kernel", "api-gateway"};
const char *const kLevels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
const char *const kWords[] = {"request", "completed", "user",   "session", "timeout", "upstream",   "cache",
                              "miss",    "hit",       "token",  "expired", "retry",   "connection", "closed",
                              "reset",   "accepted",  "denied", "path",    "query",   "latency"};

std::vector<Batch> MakeBatches()
{
    std::mt19937 rng(20240501);
    std::vector<Batch> batches;
    size_t total = 0;
    uint32_t id = 1;
    long t = 1714550400;
    char line[512];
    while (total < kTotal) {
        size_t target = std::min(kTotal - total, kMinBatch + rng() % (kMaxBatch - kMinBatch + 1));
        std::string payload;
        size_t lines = 0;
        while (payload.size() < target) {
            t += rng() % 3;
            int n = std::snprintf(line, sizeof(line), "%ld.%03u %s %s[%u]: %s", t, static_cast<unsigned>(rng() % 1000),
                                  kHosts[rng() % 6], kApps[rng() % 6], static_cast<unsigned>(rng() % 32768),
                                  kLevels[rng() % 6]);
            std::string text(line, static_cast<size_t>(n));
            for (unsigned w = 4 + rng() % 14; w > 0; --w) {
                text += ' ';
                text += kWords[rng() % 20];
                if (rng() % 4 == 0) {
                    text += '=';
                    text += std::to_string(rng() % 100000);
                }
            }
            text += '\n';
            payload += text;
            ++lines;
        }
        Batch b;
        b.request = lumbrix::Request(payload, id++);
        b.inflated = payload.size();
        b.lines = lines;
        total += payload.size();
        batches.push_back(std::move(b));
    }
    return batches;
}

// Plain inflate of every batch into a buffer of its announced size, then the
// lines cut from it. Returns the seconds taken.
double RunPlain(const std::vector<Batch> &batches, size_t *lines_out)
{
    std::vector<char> buf;
    size_t lines = 0;
    auto start = Clock::now();
    for (const Batch &b : batches) {
        buf.resize(b.inflated);
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK)
            std::abort();
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(b.request.data() + lumbrix::kHeaderLen));
        zs.avail_in = static_cast<uInt>(b.request.size() - lumbrix::kHeaderLen);
        zs.next_out = reinterpret_cast<Bytef *>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END)
            std::abort();
        inflateEnd(&zs);
        const char *p = buf.data(), *end = buf.data() + zs.total_out;
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl == nullptr)
                break;
            ++lines;
            p = nl + 1;
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    *lines_out = lines;
    return secs;
}

// A loopback port below the ephemeral range that nothing listens on.
uint16_t FreePort()
{
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto port = static_cast<uint16_t>(20000 + rng() % 12000);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
        if (fd >= 0)
            close(fd);
        if (ok)
            return port;
    }
    std::abort();
}

// Output that counts and drops what its queue receives.
size_t g_counted;
int CountConfig(qz_module_t *)
{
    return 0;
}
void CountNoop(qz_module_t *) {}
void CountEvent(qz_module_t *module, qz_event_t *event)
{
    if (event->type != QZ_EVENT_DATA_AVAILABLE)
        return;
    qz_record_t *r;
    while ((r = qz_module_logqueue_peek_batch_record(module, nullptr)) != nullptr) {
        qz_module_logqueue_remove(module, r);
        qz_record_free(r);
        ++g_counted;
    }
}
const qz_module_descriptor_t kCounter = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_OUTPUT,
    .capability = nullptr,
    .config = CountConfig,
    .start = CountNoop,
    .stop = CountNoop,
    .pause = CountNoop,
    .resume = CountNoop,
    .init = nullptr,
    .shutdown = nullptr,
    .event = CountEvent,
    .reserved = nullptr,
    .exports = nullptr,
};

struct Host {
    qzhost_t *host = nullptr;
    uint16_t port = 0;
};

Host StartHost(bool routed)
{
    Host h;
    h.port = FreePort();
    h.host = qzhost_new();
    std::string conf = "LogLevel WARNING\n"
                       "<Input lumbrix>\n"
                       "    Module im_lumbrix\n"
                       "    InputType line\n"
                       "    ListenAddr 127.0.0.1:" +
                       std::to_string(h.port) +
                       "\n</Input>\n"
                       "<Output count>\n    Module bench_count\n</Output>\n";
    if (routed)
        conf += "<Route r>\n    Path lumbrix => count\n</Route>\n";
    char err[1024];
    if (qzhost_load_config_text(h.host, conf.c_str(), "bench.conf", err, sizeof(err)) != 0 ||
        qzhost_start(h.host, err, sizeof(err)) != 0) {
        std::fprintf(stderr, "bench_lumbrix: host: %s\n", err);
        std::exit(1);
    }
    return h;
}

// Sends every batch over one connection, each after the answer to the one
// before, while this thread runs the host. Returns the seconds from the first
// byte sent to the last answer and, when routed, to the last record counted.
double RunModule(Host &h, const std::vector<Batch> &batches, size_t lines, bool routed)
{
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    Clock::time_point start, end;
    g_counted = 0;
    std::thread sender([&] {
        lumbrix::Options opt;
        opt.host = "127.0.0.1";
        opt.port = h.port;
        std::string error;
        auto conn = lumbrix::Connection::Open(opt, &error);
        start = Clock::now();
        for (size_t i = 0; conn && i < batches.size() && !failed; ++i) {
            if (!conn->Send(batches[i].request, &error)) {
                std::fprintf(stderr, "bench_lumbrix: send: %s\n", error.c_str());
                failed = true;
            } else if (lumbrix::Answer a = conn->ReadAnswer(); !a.ok()) {
                std::fprintf(stderr, "bench_lumbrix: batch %zu: %s\n", i, a.Describe().c_str());
                failed = true;
            }
        }
        if (!conn) {
            std::fprintf(stderr, "bench_lumbrix: %s\n", error.c_str());
            failed = true;
        }
        done = true;
    });
    while (!failed && (!done || (routed && g_counted < lines)))
        qzhost_run_once(h.host, 1000);
    end = Clock::now();
    sender.join();
    if (failed || (routed && g_counted != lines)) {
        std::fprintf(stderr, "bench_lumbrix: %zu of %zu records arrived\n", g_counted, lines);
        std::exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

// A line of /proc/self/status, in MiB.
double StatusMiB(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    return 0;
}

// Runs the host until every byte the peers sent has been read by the module
// or their connections are gone.
void PumpUntilRead(Host &h, const std::vector<std::unique_ptr<lumbrix::Connection>> &peers)
{
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    for (;;) {
        qzhost_run_once(h.host, 100);
        bool quiet = true;
        for (const auto &p : peers) {
            int outq = 0;
            ioctl(p->fd(), SIOCOUTQ, &outq);
            quiet = quiet && outq == 0;
        }
        for (qz_tcp_conn_t *c = m->tcp->connections.first; quiet && c != nullptr; c = c->link.next) {
            int inq = 0;
            apr_os_sock_t fd = -1;
            apr_os_sock_get(&fd, c->sock);
            ioctl(fd, FIONREAD, &inq);
            quiet = inq == 0 && (c->input == nullptr || c->input->buflen == 0 || c->input->stalled);
        }
        if (quiet)
            return;
    }
}

// The ingest rate while 1000 other connections sit on a partial header:
// they should cost the loop nothing.
void RunWithStalled(const std::vector<Batch> &batches, size_t lines, double alone)
{
    Host h = StartHost(false);
    std::vector<int> stalled;
    for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(h.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            send(fd, "\0QZ", 3, MSG_NOSIGNAL) != 3) {
            std::fprintf(stderr, "bench_lumbrix: stalled peer %d: %s\n", i, std::strerror(errno));
            std::exit(1);
        }
        stalled.push_back(fd);
        qzhost_run_once(h.host, 0);
    }
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    while (m->tcp->active_connections < stalled.size())
        qzhost_run_once(h.host, 1000);
    double secs = RunModule(h, batches, lines, false);
    double mb = 0;
    for (const Batch &b : batches)
        mb += b.inflated / 1e6;
    std::printf("im_lumbrix with 1000 stalled peers:   %7.1f MB/s (%.3f s), %.2f of the rate alone\n", mb / secs, secs,
                alone / secs);
    for (int fd : stalled)
        close(fd);
    qzhost_stop(h.host);
    qzhost_free(h.host);
}

void RunMemory()
{
    // Refusals past the memory bound are logged as errors, expected here:
    // captured rather than printed.
    qzhost_log_capture(1);
    Host h = StartHost(false);
    lumbrix::Options opt;
    opt.host = "127.0.0.1";
    opt.port = h.port;
    const std::string zeros = lumbrix::Compress(std::string(64u << 20, '\0'), 9);
    const std::string part = lumbrix::Header(static_cast<uint32_t>(17 + zeros.size()), 64 << 20, 1) +
                             zeros.substr(0, std::min<size_t>(65000, zeros.size() - 64));
    std::ofstream("/proc/self/clear_refs") << "5";
    double base = StatusMiB("VmRSS:");
    std::vector<std::unique_ptr<lumbrix::Connection>> peers;
    std::string error;
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) {
        peers.push_back(lumbrix::Connection::Open(opt, &error));
        if (!peers.back() || !peers.back()->Send(part, &error)) {
            std::fprintf(stderr, "bench_lumbrix: %s\n", error.c_str());
            std::exit(1);
        }
        qzhost_run_once(h.host, 0);
    }
    PumpUntilRead(h, peers);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("100 connections, 64 MiB announced, %zu bytes of zeros each: peak RSS +%.0f MiB, now +%.0f MiB "
                "(%.2f s)\n",
                part.size() - lumbrix::kHeaderLen, StatusMiB("VmHWM:") - base, StatusMiB("VmRSS:") - base, secs);
    peers.clear();
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    while (m->tcp->connections.first != nullptr)
        qzhost_run_once(h.host, 100);

    // Batches of lines, each answered "OK", then the connections stay idle.
    std::string lines;
    while (lines.size() < (64u << 20) - 1024)
        lines += std::string(1000, 'x') + "\n";
    const std::string batch = lumbrix::Request(lines, 1);
    base = StatusMiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 30; ++i) {
            peers.push_back(lumbrix::Connection::Open(opt, &error));
            if (!peers.back() || !peers.back()->Send(batch, &error) || !peers.back()->ReadAnswer().ok()) {
                std::fprintf(stderr, "bench_lumbrix: idle peer %d failed: %s\n", i, error.c_str());
                std::exit(1);
            }
        }
        done = true;
    });
    while (!done)
        qzhost_run_once(h.host, 100);
    sender.join();
    std::printf("30 connections idle after a 64 MiB batch each:  peak RSS +%.0f MiB, now +%.0f MiB\n",
                StatusMiB("VmHWM:") - base, StatusMiB("VmRSS:") - base);
    peers.clear();
    qzhost_stop(h.host);
    qzhost_free(h.host);
    qzhost_log_capture(0);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds < 1)
        rounds = 1;
    std::vector<Batch> batches = MakeBatches();
    size_t inflated = 0, compressed = 0, lines = 0;
    for (const Batch &b : batches) {
        inflated += b.inflated;
        compressed += b.request.size();
        lines += b.lines;
    }
    std::printf("%zu batches, %zu lines, %.1f MiB inflated, %.1f MiB on the wire\n", batches.size(), lines,
                inflated / 1048576.0, compressed / 1048576.0);

    double plain = 1e30, dropped = 1e30, routed = 1e30;
    for (int i = 0; i < rounds; ++i) {
        size_t cut = 0;
        plain = std::min(plain, RunPlain(batches, &cut));
        if (cut != lines)
            std::abort();
    }
    qzhost_register_builtin("bench_count", &kCounter, nullptr);
    for (bool route : {false, true}) {
        Host h = StartHost(route);
        double &best = route ? routed : dropped;
        for (int i = 0; i < rounds; ++i)
            best = std::min(best, RunModule(h, batches, lines, route));
        qzhost_stop(h.host);
        qzhost_free(h.host);
    }

    double mb = inflated / 1e6;
    std::printf("plain inflate + line cutting:        %8.1f MB/s (%.3f s)\n", mb / plain, plain);
    std::printf("im_lumbrix into the host:            %8.1f MB/s (%.3f s)\n", mb / dropped, dropped);
    std::printf("ratio (im_lumbrix / plain):          %8.2f (goal: at least 0.80)\n", plain / dropped);
    std::printf("im_lumbrix routed to a counting sink: %7.1f MB/s (%.3f s), ratio %.2f\n", mb / routed, routed,
                plain / routed);
    RunWithStalled(batches, lines, dropped);
    RunMemory();
    return 0;
}
