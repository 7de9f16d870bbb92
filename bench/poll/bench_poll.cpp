// bench_poll: what the event loop costs when little happens, through the
// real im_lumbrix on an in-process host over loopback.
//
//   - 40 peers that each send one small batch per second: the loop thread's
//     CPU (goal: under 5 %);
//   - one peer that trickles its batches one byte every 20 ms: the same;
//   - 8,000 connected peers that send nothing: the loop's CPU while they idle
//     (goal: under 2 %), what each holds (resident memory per connection),
//     and the round trips per second of one sender beside them against the
//     rate alone (goal: at least 0.8);
//   - 2,000 TLS peers that send a ClientHello and nothing more: what each
//     holds.
//
// The loop's CPU is getrusage(RUSAGE_THREAD) of the thread running the host;
// the peers run on other threads.
//
//   bench_poll [SECONDS]   (default 10: the length of each CPU window)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certs.h"
#include "host_fixture.h"
#include "lumbrix_send.h"
#include "qz/host.h"
#include "qz/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "bench_poll: %s\n", what.c_str());
    std::exit(1);
}

double ThreadCpuSeconds()
{
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double StatusKiB(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::strlen(key));
    return 0;
}

void RaiseFileLimit()
{
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// A host with im_lumbrix listening on a port of its own choosing.
class Host {
public:
    explicit Host(const std::string &extra = "")
    {
        host_ = qzhost_new();
        port_ = qztest::FreePort();
        std::string conf = "LogLevel WARNING\n<Input lumbrix>\n    Module im_lumbrix\n    InputType line\n"
                           "    ListenAddr 127.0.0.1:" +
                           std::to_string(port_) + "\n" + extra + "</Input>\n";
        char err[1024];
        if (host_ == nullptr || qzhost_load_config_text(host_, conf.c_str(), "bench.conf", err, sizeof(err)) != 0 ||
            qzhost_start(host_, err, sizeof(err)) != 0)
            Die(std::string("host: ") + err);
    }
    ~Host()
    {
        qzhost_stop(host_);
        qzhost_free(host_);
    }
    qz_module_t *module() { return qzhost_module(host_, "lumbrix"); }
    uint16_t port() const { return port_; }
    lumbrix::Options options() const
    {
        lumbrix::Options o;
        o.host = "127.0.0.1";
        o.port = port_;
        return o;
    }

    // Runs the loop on this thread until work() (on another thread) returns.
    // The loop thread's CPU seconds between the two marks that work() sets.
    double Run(const std::function<void(std::atomic<int> &mark)> &work)
    {
        std::atomic<int> mark{0};
        std::atomic<bool> done{false};
        std::thread peer([&] {
            work(mark);
            done = true;
        });
        double cpu[2] = {0, 0};
        int seen = 0;
        while (!done) {
            qzhost_run_once(host_, 100 * 1000);
            while (seen < mark && seen < 2)
                cpu[seen++] = ThreadCpuSeconds();
        }
        peer.join();
        return cpu[1] - cpu[0];
    }

    // Runs the loop until cond() holds.
    void RunUntil(const std::function<bool()> &cond)
    {
        auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!cond()) {
            if (Clock::now() > deadline)
                Die("timed out");
            qzhost_run_once(host_, 10 * 1000);
        }
    }

private:
    qzhost_t *host_ = nullptr;
    uint16_t port_ = 0;
};

std::unique_ptr<lumbrix::Connection> OpenPeer(const Host &h)
{
    std::string error;
    auto peer = lumbrix::Connection::Open(h.options(), &error);
    if (!peer)
        Die(error);
    return peer;
}

std::string SmallBatch(uint32_t id)
{
    std::string lines;
    for (int i = 0; i < 10; ++i)
        lines += "2024-05-01T12:00:00Z web-01 nginx[42]: GET /index.html 200 " + std::to_string(i) + "\n";
    return lumbrix::Request(lines, id);
}

void SleepUntil(Clock::time_point t)
{
    std::this_thread::sleep_until(t);
}

void PrintCpu(const char *what, double cpu, double wall, double goal)
{
    double pct = 100 * cpu / wall;
    std::printf("%-52s %6.2f %% CPU (goal: under %.0f %%) %s\n", what, pct, goal, pct < goal ? "met" : "NOT MET");
}

void ManyPeers(double seconds)
{
    Host h;
    constexpr int kPeers = 40;
    double wall = 0;
    double cpu = h.Run([&](std::atomic<int> &mark) {
        std::vector<std::unique_ptr<lumbrix::Connection>> peers;
        std::string error;
        for (int i = 0; i < kPeers; ++i)
            peers.push_back(OpenPeer(h));
        auto start = Clock::now();
        mark = 1;
        uint32_t id = 1;
        // Each peer sends at its own phase within every second.
        for (int round = 0; round < static_cast<int>(seconds); ++round) {
            for (int i = 0; i < kPeers; ++i) {
                SleepUntil(start + std::chrono::milliseconds(round * 1000 + i * 1000 / kPeers));
                if (!peers[i]->Send(SmallBatch(id), &error) || !peers[i]->ReadAnswer().ok())
                    Die("batch not answered OK: " + error);
            }
            ++id;
        }
        SleepUntil(start + std::chrono::milliseconds(static_cast<int>(seconds) * 1000));
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        mark = 2;
    });
    PrintCpu("40 peers, one small batch per second each:", cpu, wall, 5);
}

void Trickle(double seconds)
{
    Host h;
    double wall = 0;
    size_t batches = 0;
    double cpu = h.Run([&](std::atomic<int> &mark) {
        std::string error;
        auto peer = OpenPeer(h);
        auto start = Clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        mark = 1;
        auto next = start;
        for (uint32_t id = 1; Clock::now() < end; ++id) {
            std::string batch = SmallBatch(id);
            for (char c : batch) {
                next += std::chrono::milliseconds(20);
                SleepUntil(next);
                if (!peer->Send(std::string_view(&c, 1), &error))
                    Die(error);
            }
            if (!peer->ReadAnswer().ok())
                Die("trickled batch not answered OK");
            ++batches;
        }
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        mark = 2;
    });
    char what[128];
    std::snprintf(what, sizeof(what), "one peer, a byte every 20 ms (%zu batches):", batches);
    PrintCpu(what, cpu, wall, 5);
}

// Round trips of small batches per second over one connection.
double RoundTrips(Host &h, double seconds)
{
    double rate = 0;
    h.Run([&](std::atomic<int> &) {
        std::string error;
        auto peer = OpenPeer(h);
        auto start = Clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        long trips = 0;
        for (uint32_t id = 1; Clock::now() < end; ++id, ++trips)
            if (!peer->Send(SmallBatch(id), &error) || !peer->ReadAnswer().ok())
                Die("round trip failed: " + error);
        rate = trips / std::chrono::duration<double>(Clock::now() - start).count();
    });
    return rate;
}

int ConnectRaw(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
        Die(std::string("connect: ") + std::strerror(errno));
    return fd;
}

// Opens n raw connections (sending first, when given) while the loop accepts them.
std::vector<int> OpenStalled(Host &h, int n, const std::string &first)
{
    std::vector<int> fds;
    h.Run([&](std::atomic<int> &) {
        for (int i = 0; i < n; ++i) {
            int fd = ConnectRaw(h.port());
            if (!first.empty() &&
                send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))
                Die("send");
            fds.push_back(fd);
        }
    });
    h.RunUntil([&] { return h.module()->tcp->active_connections >= static_cast<unsigned>(n); });
    return fds;
}

void Stalled(double seconds)
{
    constexpr int kStalled = 8000;
    Host h;
    double alone = RoundTrips(h, 3);
    double before = StatusKiB("VmRSS:");
    std::vector<int> fds = OpenStalled(h, kStalled, "");
    double per_conn = (StatusKiB("VmRSS:") - before) / kStalled;
    double wall = 0;
    double cpu = h.Run([&](std::atomic<int> &mark) {
        auto start = Clock::now();
        mark = 1;
        SleepUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        mark = 2;
    });
    double beside = RoundTrips(h, 3);
    std::printf("%-52s %6.1f KiB each\n", "8000 stalled TCP peers: resident memory", per_conn);
    PrintCpu("8000 stalled TCP peers, idle:", cpu, wall, 2);
    std::printf("%-52s %6.2f (%.0f vs %.0f round trips/s; goal: at least 0.80) %s\n",
                "a sender beside 8000 stalled peers, of its rate alone:", beside / alone, beside, alone,
                beside / alone >= 0.8 ? "met" : "NOT MET");
    for (int fd : fds)
        close(fd);
}

// A ClientHello as a client would send it first.
std::string ClientHello()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *rbio = BIO_new(BIO_s_mem()), *wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char *data = nullptr;
    long len = BIO_get_mem_data(wbio, &data);
    std::string hello(data, static_cast<size_t>(len));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

void StalledTls()
{
    constexpr int kStalled = 2000;
    const qztest::TestCerts &c = qztest::GetTestCerts();
    Host h("    CertFile " + c.server_cert + "\n    CertKeyFile " + c.server_key + "\n    CAFile " + c.ca_cert +
           "\n    RequireCert FALSE\n");
    std::string hello = ClientHello();
    double before = StatusKiB("VmRSS:");
    std::vector<int> fds = OpenStalled(h, kStalled, hello);
    // Until every ClientHello has been read and answered.
    h.Run([&](std::atomic<int> &) { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    std::printf("%-52s %6.1f KiB each\n",
                "2000 TLS peers stalled after their ClientHello:", (StatusKiB("VmRSS:") - before) / kStalled);
    for (int fd : fds)
        close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    if (seconds < 1)
        seconds = 1;
    RaiseFileLimit();
    ManyPeers(seconds);
    Trickle(seconds);
    Stalled(seconds);
    StalledTls();
    return 0;
}
