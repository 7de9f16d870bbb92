// bench_dravik: the same records (200 to 500 bytes, a few fields) once
// through om_dravik's Log Analytics service into a loopback endpoint that
// answers every request at once, once through the host's om_jsonl into
// /dev/null; prints records per second of both and their ratio. Everything
// runs on one core's event loop except the endpoint's thread.
//
//   bench_dravik [RECORDS [ROUNDS]]   (default 200000 records, 3 rounds; the best round counts)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qz/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// MakeSamples picks from this table, kApps and kLevels with rng() % 6, so the three need six
// entries apiece; a change of length has to change the modulus too.
const char *const kHosts[] = {"web-01", "web-02", "db-01", "cache-03", "auth-02", "edge-17"};
const char *const kApps[] = {"nginx", "postgres", "sshd", "cron", "kernel", "api-gateway"};
// INFO stands here three times, so about half of the records carry it.
const char *const kLevels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
// Twenty words, the bound of the rng() % 20 in MakeSamples.
const char *const kWords[] = {"request", "completed", "user",   "session", "timeout", "upstream",   "cache",
                              "miss",    "hit",       "token",  "expired", "retry",   "connection", "closed",
                              "reset",   "accepted",  "denied", "path",    "query",   "latency"};

// Plain strings made before any clock starts, so that Round times the building and delivery of
// records and not the making of their text.
struct Sample {
    std::string raw, host, app, level;
};

std::vector<Sample> MakeSamples(size_t n)
{
    // The fixed seed gives the same samples on every run, so results of separate runs can be
    // compared.
    std::mt19937 rng(20261227);
    std::vector<Sample> out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        // Braced initializers are evaluated left to right, which keeps the three draws in a fixed
        // order. raw starts empty because its text is put together from the other fields below.
        Sample s{"", kHosts[rng() % 6], kApps[rng() % 6], kLevels[rng() % 6]};
        // The target is 150 to 449 bytes. Whole words are added until it is reached, and the
        // longest step is a space plus "connection", 11 bytes, so raw ends at most 10 bytes past
        // it: a target of 449 gives 449 to 459.
        size_t target = 150 + rng() % 300;
        s.raw = "2026-12-27T10:00:" + std::to_string(i % 60) + "Z " + s.host + " " + s.app + "[" +
                std::to_string(rng() % 32768) + "]: " + s.level;
        while (s.raw.size() < target) {
            s.raw += ' ';
            s.raw += kWords[rng() % 20];
        }
        out.push_back(std::move(s));
    }
    return out;
}

int feed_config(qz_module_t *)
{
    return TRUE;
}
void feed_event(qz_module_t *, qz_event_t *) {}
// An input that produces nothing by itself: its event handler is empty, and Round puts the records
// into its input queue directly. That leaves the output as the part that differs between the two
// measurements.
const qz_module_descriptor_t kFeed = {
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

// Answers 200 to every request as soon as its body is in; counts them.
class Endpoint {
public:
    // The thread is started last, because Run uses fd_ as soon as it begins. A failed bind or
    // listen ends the program, as there would be nothing to deliver to.
    Endpoint()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero from the initializer, so the kernel chooses a free port and the
        // benchmark can't collide with a fixed one.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0) {
            std::perror("bench_dravik: listen");
            std::exit(1);
        }
        socklen_t len = sizeof(a);
        // Reads back the port the kernel chose; main needs it for the Url of the om_dravik block.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // On Linux the shutdown makes the blocked accept in Run fail, which ends the thread so that
    // join returns; a close alone would leave it waiting. It acts on the listening socket and not
    // on an accepted connection, so the client has to be gone before this runs.
    ~Endpoint()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    size_t requests() const { return requests_.load(); }

private:
    // Serves one connection at a time. A client that connects meanwhile waits in the listen
    // backlog until the current one closes, as happens from one round's host to the next.
    void Run()
    {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            Serve(c);
            close(c);
        }
    }
    // The variable in collects received bytes across recv calls, since one call may bring part of
    // a request or several at once. The inner loop takes out the complete ones and gathers their
    // answers, which then go out in a single send.
    void Serve(int c)
    {
        static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        std::string in;
        std::vector<char> buf(1 << 20);
        size_t need = 0;  // bytes of the current request still to come
        for (;;) {
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            in.append(buf.data(), static_cast<size_t>(n));
            std::string answers;
            for (;;) {
                if (need == 0) {
                    size_t end = in.find("\r\n\r\n");
                    if (end == std::string::npos)
                        break;
                    // The name is matched in exactly this spelling, and 15 is its length with the
                    // colon. A match beyond the end of the header belongs to a body or a later
                    // request, so it counts as length 0, as does no match at all.
                    size_t cl = in.find("Content-Length:");
                    size_t length = cl < end ? std::strtoul(in.c_str() + cl + 15, nullptr, 10) : 0;
                    // Counted from the start of in, header included: a blank line found at 200
                    // with a length of 5000 gives 200 + 4 + 5000 = 5204. If fewer bytes are there,
                    // need keeps its value, and the next recv goes on without searching the header
                    // again.
                    need = end + 4 + length;
                }
                if (in.size() < need)
                    break;
                // Dropping the finished request puts the next pipelined one at offset 0, which the
                // header search and need both count from.
                in.erase(0, need);
                need = 0;
                answers += ok;
                requests_++;
            }
            if (!answers.empty() && send(c, answers.data(), answers.size(), MSG_NOSIGNAL) < 0)
                return;
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    // Counted on the endpoint's thread and read from main's, hence atomic.
    std::atomic<size_t> requests_{0};
    std::thread thread_;
};

// Seconds from handing the records over until the output's queue is empty.
double Round(const std::vector<Sample> &samples, const std::string &output_block)
{
    // A new host for each round, so that no queue or connection carries over. The given block has
    // to name its output "out", because the route and the lookup below use that name.
    qzhost_t *host = qzhost_new();
    std::string conf = "LogLevel WARNING\nModuleDir " QZ_BENCH_MODULE_DIR
                       "\n<Input in>\n    Module bench_feed\n</Input>\n" +
                       output_block + "<Route r>\n    Path in => out\n</Route>\n";
    char err[1024];
    if (qzhost_load_config_text(host, conf.c_str(), "bench.conf", err, sizeof(err)) != 0 ||
        qzhost_start(host, err, sizeof(err)) != 0) {
        std::fprintf(stderr, "bench_dravik: host: %s\n", err);
        std::exit(1);
    }
    qz_module_t *in = qzhost_module(host, "in");
    qz_module_t *out = qzhost_module(host, "out");
    // Connected first, so that the round measures delivery rather than the connect.
    for (int i = 0; i < 100; i++)
        qzhost_run_once(host, 1000);
    auto t0 = Clock::now();
    // The event loop isn't run between these records; the whole set is handed over first, and the
    // time this takes is part of the result.
    for (const Sample &s : samples) {
        qz_record_t *r = qz_record_new();
        qz_record_set_string_n(r, "raw_event", s.raw.data(), static_cast<int64_t>(s.raw.size()));
        qz_record_set_string(r, "Hostname", s.host.c_str());
        qz_record_set_string(r, "SourceName", s.app.c_str());
        qz_record_set_string(r, "Severity", s.level.c_str());
        qz_module_add_record_input(in, &in->input, r);
    }
    auto deadline = t0 + std::chrono::seconds(120);
    while (qz_logqueue_size_bytes(out->queue) > 0 && Clock::now() < deadline)
        qzhost_run_once(host, 10000);
    // Taken before the host is stopped, so that shutting down doesn't count.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // A queue that still holds bytes means the deadline passed. The run ends here, since a rate
    // over undelivered records would mean nothing.
    if (qz_logqueue_size_bytes(out->queue) > 0) {
        std::fprintf(stderr, "bench_dravik: records left in the queue after 120 s\n");
        std::exit(1);
    }
    qzhost_stop(host);
    qzhost_free(host);
    return secs;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<Sample> samples = MakeSamples(n);
    size_t bytes = 0;
    for (const Sample &s : samples)
        bytes += s.raw.size() + s.host.size() + s.app.size() + s.level.size();
    std::printf("%zu records, %.0f bytes each on average, BatchSize 2000\n", n, static_cast<double>(bytes) / n);
    // Has to come before the first Round, whose configuration loads bench_feed by this name.
    qzhost_register_builtin("bench_feed", &kFeed, nullptr);
    Endpoint ep;
    std::string dravik = "<Output out>\n    Module om_dravik\n    Url http://127.0.0.1:" + std::to_string(ep.port()) +
                         "/\n    WorkspaceID bench\n    SharedKey YmVuY2ggc2hhcmVkIGtleQ==\n    TableName \"Bench\"\n"
                         "    BatchSize 2000\n</Output>\n";
    std::string jsonl = "<Output out>\n    Module om_jsonl\n    File /dev/null\n    BatchSize 2000\n</Output>\n";
    // Larger than any time Round can return, as its wait is cut off at 120 s, so the first round
    // replaces it.
    double best_dravik = 1e9, best_jsonl = 1e9;
    for (int i = 0; i < rounds; i++) {
        // The two outputs take turns within a round, so a slow phase of the machine tends to touch
        // both and not just one.
        best_dravik = std::min(best_dravik, Round(samples, dravik));
        best_jsonl = std::min(best_jsonl, Round(samples, jsonl));
    }
    // Rates use the best round, while the request count printed next to them is the sum over all
    // rounds.
    double rd = n / best_dravik, rj = n / best_jsonl;
    std::printf("om_dravik into a loopback endpoint: %10.0f records/s (%.3f s, %zu requests answered)\n", rd,
                best_dravik, ep.requests());
    std::printf("om_jsonl into /dev/null:           %10.0f records/s (%.3f s)\n", rj, best_jsonl);
    std::printf("ratio (om_dravik / om_jsonl):      %10.2f (goals: at least 100000 records/s and 0.50)\n", rd / rj);
    return 0;
}
