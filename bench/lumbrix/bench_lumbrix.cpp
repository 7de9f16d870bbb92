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
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <memory>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "im_lumbrix.h"
#include "lumbrix_send.h"
#include "qz/host.h"
#include <apr_portable.h>

#include "qz/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

// The inflated total is 67108864 bytes, cut into batches of 65536 to 1048576 bytes.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kMinBatch = 64u << 10;
constexpr size_t kMaxBatch = 1u << 20;

// inflated and lines are what the receiving side must reproduce: RunPlain sizes its output buffer
// from the first, and the sum of the second is checked against the lines cut and the records
// counted.
struct Batch {
    std::string request;  // header and zlib stream
    size_t inflated = 0;
    size_t lines = 0;
};

// MakeBatches picks from these tables with fixed moduli, 6 for the first three and 20 for the
// words, so a change in a table's length needs the matching change there. INFO fills three of the
// six level slots and so comes up about half the time.
const char *const kHosts[] = {"web-01", "web-02", "db-01", "cache-03", "auth-02", "edge-17"};
const char *const kApps[] = {"nginx", "postgres", "sshd", "cron", "kernel", "api-gateway"};
const char *const kLevels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
const char *const kWords[] = {"request", "completed", "user",   "session", "timeout", "upstream",   "cache",
                              "miss",    "hit",       "token",  "expired", "retry",   "connection", "closed",
                              "reset",   "accepted",  "denied", "path",    "query",   "latency"};

// Builds the input once for all rounds. The seed and the start time are constants, so each run of
// the program sends the same lines.
std::vector<Batch> MakeBatches()
{
    std::mt19937 rng(20240501);
    std::vector<Batch> batches;
    size_t total = 0;
    uint32_t id = 1;
    long t = 1714550400;
    char line[512];
    while (total < kTotal) {
        // The modulus 983041 makes both limits reachable, 65536 and 1048576. The remaining total
        // caps the pick, so the last batch can be smaller than the minimum.
        size_t target = std::min(kTotal - total, kMinBatch + rng() % (kMaxBatch - kMinBatch + 1));
        std::string payload;
        size_t lines = 0;
        // Only whole lines are appended, so a payload may pass its target by part of one line, and
        // it always ends in a newline.
        while (payload.size() < target) {
            t += rng() % 3;
            int n = std::snprintf(line, sizeof(line), "%ld.%03u %s %s[%u]: %s", t, static_cast<unsigned>(rng() % 1000),
                                  kHosts[rng() % 6], kApps[rng() % 6], static_cast<unsigned>(rng() % 32768),
                                  kLevels[rng() % 6]);
            std::string text(line, static_cast<size_t>(n));
            // Gives 4 to 17 words per line; about a quarter of them get a number attached.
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

// CPU seconds of the calling thread: what the work itself cost, whatever
// else the machine runs meanwhile.
double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The start values lie above any real measurement, so the first call of Best replaces them. The
// two minima are kept apart and may come from different rounds.
struct Took {
    double wall = 1e30, cpu = 1e30;
    void Best(const Took &t)
    {
        wall = std::min(wall, t.wall);
        cpu = std::min(cpu, t.cpu);
    }
};

// Plain inflate of every batch into a buffer of its announced size, then the
// lines cut from it. Returns the seconds taken.
Took RunPlain(const std::vector<Batch> &batches, size_t *lines_out)
{
    // The buffer is shared by all batches and keeps its capacity, so after the largest batch has
    // been seen no further allocation is needed.
    std::vector<char> buf;
    size_t lines = 0;
    auto start = Clock::now();
    double cpu = ThreadCpu();
    for (const Batch &b : batches) {
        buf.resize(b.inflated);
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK)
            std::abort();
        // The stream starts right behind the protocol header, which plain zlib would reject. The
        // cast is needed because next_in is not const by default; inflate does not write to its
        // input.
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(b.request.data() + lumbrix::kHeaderLen));
        zs.avail_in = static_cast<uInt>(b.request.size() - lumbrix::kHeaderLen);
        zs.next_out = reinterpret_cast<Bytef *>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        // The output buffer has exactly the inflated size, so a single call with Z_FINISH must
        // reach the end of the stream; any other result means that the batch and its recorded size
        // disagree.
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END)
            std::abort();
        inflateEnd(&zs);
        // Only newlines are counted and no line is copied. Text after the last newline would not
        // count, but each payload ends in one.
        const char *p = buf.data(), *end = buf.data() + zs.total_out;
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl == nullptr)
                break;
            ++lines;
            p = nl + 1;
        }
    }
    Took took{std::chrono::duration<double>(Clock::now() - start).count(), ThreadCpu() - cpu};
    *lines_out = lines;
    return took;
}

// A loopback port below the ephemeral range that nothing listens on.
uint16_t FreePort()
{
    // Seeding with the process id makes runs side by side try different port sequences.
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Yields ports 20000 to 31999, below 32768, where the ephemeral range of Linux starts by
        // default.
        auto port = static_cast<uint16_t>(20000 + rng() % 12000);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        // A successful bind shows that the port is free at this moment. The probe socket is closed
        // again either way, so that the host can bind the port itself.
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
// Empties the whole queue on each data event and ignores other events. A record is taken off the
// queue before it is freed, so the queue never refers to freed memory.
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

// The plug-in, loaded here and run under another name through a wrapper
// that times each event it is dispatched: the longest is how long one batch
// held the loop.
double g_longest_event_ms;
// A global copy of the plug-in's descriptor; it is registered by address, so it has to stay in
// place as long as hosts use it.
qz_module_descriptor_t g_timed;
qz_module_event_func_t g_timed_inner;

double g_longest_event_cpu_ms;

// Passes the event on unchanged and keeps the longest wall and CPU times seen. They only grow
// until PumpTimed sets them back to zero.
void TimedEvent(qz_module_t *module, qz_event_t *event)
{
    auto t0 = Clock::now();
    double cpu = ThreadCpu();
    g_timed_inner(module, event);
    g_longest_event_ms =
        std::max(g_longest_event_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    g_longest_event_cpu_ms = std::max(g_longest_event_cpu_ms, (ThreadCpu() - cpu) * 1000);
}

// The directory from the environment takes precedence over the path compiled in. The library
// handle is never closed, because the copied descriptor keeps pointing to functions inside the
// library.
void RegisterTimedPlugin()
{
    const char *dir = std::getenv("QZ_MODULEDIR");
    std::string path = dir != nullptr ? std::string(dir) + "/im_lumbrix.so" : LUMBRIX_PLUGIN;
    void *so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto *d =
        so != nullptr ? static_cast<const qz_module_descriptor_t *>(dlsym(so, "qz_im_lumbrix_module")) : nullptr;
    // Reached when the library does not load and when it lacks the symbol; dlerror describes
    // whichever happened last.
    if (d == nullptr) {
        std::fprintf(stderr, "bench_lumbrix: %s: %s\n", path.c_str(), dlerror());
        std::exit(1);
    }
    // Only the event function is replaced in the copy, so configuration, start and stop still run
    // the plug-in's own code. The original must be saved for TimedEvent to call.
    g_timed = *d;
    g_timed_inner = d->event;
    g_timed.event = TimedEvent;
    qzhost_register_builtin("bench_lumbrix_timed", &g_timed, nullptr);
}

struct Host {
    qzhost_t *host = nullptr;
    uint16_t port = 0;
};

// The configuration refers to both modules by their registered names, so main has to register them
// before the first call. The output always exists; without the route, nothing leads to it.
Host StartHost(bool routed)
{
    Host h;
    h.port = FreePort();
    h.host = qzhost_new();
    std::string conf = "LogLevel WARNING\n"
                       "<Input lumbrix>\n"
                       "    Module bench_lumbrix_timed\n"
                       "    InputType line\n"
                       "    ListenAddr 127.0.0.1:" +
                       std::to_string(h.port) +
                       "\n</Input>\n"
                       "<Output count>\n    Module bench_count\n</Output>\n";
    if (routed)
        conf += "<Route r>\n    Path lumbrix => count\n</Route>\n";
    char err[1024];
    // Starting is tried only if loading succeeded, so err holds the message of the step that
    // failed.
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
Took RunModule(Host &h, const std::vector<Batch> &batches, size_t lines, bool routed)
{
    // This clock covers only the calling thread, which runs the host. The sender's work is left
    // out of the CPU figure but does affect the wall time.
    double cpu = ThreadCpu();
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    // start is written by the sender and read only after the join, which is what makes a plain
    // variable enough.
    Clock::time_point start, end;
    g_counted = 0;
    std::thread sender([&] {
        lumbrix::Options opt;
        opt.host = "127.0.0.1";
        opt.port = h.port;
        std::string error;
        auto conn = lumbrix::Connection::Open(opt, &error);
        start = Clock::now();
        // Waiting for each answer keeps at most one batch in flight, so the figure includes a
        // round trip per batch.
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
    // An answer can arrive while records are still queued for the output, so a routed run goes on
    // until the count is reached as well. A failure ends the loop at once, since the count might
    // then never be reached.
    while (!failed && (!done || (routed && g_counted < lines)))
        qzhost_run_once(h.host, 1000);
    // Taken before the join, so that the end of the sender thread is not measured.
    end = Clock::now();
    sender.join();
    // The comparison is for equality, so surplus records fail the run just as missing ones do.
    if (failed || (routed && g_counted != lines)) {
        std::fprintf(stderr, "bench_lumbrix: %zu of %zu records arrived\n", g_counted, lines);
        std::exit(1);
    }
    return Took{std::chrono::duration<double>(end - start).count(), ThreadCpu() - cpu};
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
    // Bytes can wait in three places: the peer's send queue, the receiving socket and the module's
    // input buffer. All must be empty in the same pass before the function returns.
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    for (;;) {
        qzhost_run_once(h.host, 100);
        bool quiet = true;
        for (const auto &p : peers) {
            int outq = 0;
            // SIOCOUTQ reports what the peer has sent but the other end has not yet acknowledged.
            ioctl(p->fd(), SIOCOUTQ, &outq);
            quiet = quiet && outq == 0;
        }
        for (qz_tcp_conn_t *c = m->tcp->connections.first; quiet && c != nullptr; c = c->link.next) {
            int inq = 0;
            apr_os_sock_t fd = -1;
            apr_os_sock_get(&fd, c->sock);
            ioctl(fd, FIONREAD, &inq);
            // Input marked as stalled counts as quiet even with bytes in its buffer; otherwise a
            // connection that is held back would keep this loop running. A connection without an
            // input buffer has nothing left to read.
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
        // The length is given explicitly because the data starts with a zero byte. MSG_NOSIGNAL
        // turns a connection closed by the other side into an error return instead of a signal
        // that ends the process.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            send(fd, "\0QZ", 3, MSG_NOSIGNAL) != 3) {
            std::fprintf(stderr, "bench_lumbrix: stalled peer %d: %s\n", i, std::strerror(errno));
            std::exit(1);
        }
        stalled.push_back(fd);
        // One host pass per connection lets it accept peers as they come, so they do not pile up
        // in the listen backlog.
        qzhost_run_once(h.host, 0);
    }
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    // Measuring starts only when the module counts all the stalled peers as active; otherwise
    // accepting them would fall into the timed run.
    while (m->tcp->active_connections < stalled.size())
        qzhost_run_once(h.host, 1000);
    double secs = RunModule(h, batches, lines, false).wall;
    double mb = 0;
    for (const Batch &b : batches)
        mb += b.inflated / 1e6;
    // Both runs carry the same bytes, so the rates compare as the inverse of the times: 1.0 s
    // alone and 1.25 s here print 0.80.
    std::printf("im_lumbrix with 1000 stalled peers:   %7.1f MB/s (%.3f s), %.2f of the rate alone\n", mb / secs, secs,
                alone / secs);
    for (int fd : stalled)
        close(fd);
    qzhost_stop(h.host);
    qzhost_free(h.host);
}

// Runs the host until done() holds; returns the longest event of the
// module meanwhile, in milliseconds: how long one batch held the loop.
double PumpTimed(Host &h, const std::function<bool()> &done)
{
    // Both maxima are cleared, so they cover this pump alone. Only the wall time is returned;
    // callers read the CPU maximum from the global afterwards.
    g_longest_event_ms = 0;
    g_longest_event_cpu_ms = 0;
    while (!done())
        qzhost_run_once(h.host, 10000);
    return g_longest_event_ms;
}

// Peer threads call this too; exit then ends the whole process and not just their thread.
void Fail(const std::string &what)
{
    std::fprintf(stderr, "bench_lumbrix: %s\n", what.c_str());
    std::exit(1);
}

lumbrix::Options PeerOptions(const Host &h)
{
    lumbrix::Options opt;
    opt.host = "127.0.0.1";
    opt.port = h.port;
    // Five minutes, so that an answer delayed by a heavily loaded host is not taken for a failure.
    opt.timeout_ms = 300000;
    return opt;
}

// 65 KB that inflate to 64 MiB of "a\n": 33.5 M records from one batch.
void RunAmplification(bool routed)
{
    Host h = StartHost(routed);
    std::string payload;
    payload.reserve(64u << 20);
    while (payload.size() < (64u << 20))
        payload += "a\n";
    const std::string request = lumbrix::Request(payload, 1);
    // Each record is a letter and a newline, so 67108864 bytes make 33554432 records.
    const size_t records = payload.size() / 2;
    // The payload is released before the baseline is read, or its 64 MiB would hide growth in the
    // host. clear alone would keep the capacity.
    payload.clear();
    payload.shrink_to_fit();
    // Writing 5 to clear_refs resets the peak VmHWM to the current resident size, so the peak read
    // later belongs to this run. The temporary stream is flushed and closed at the end of the
    // statement, before the baseline is taken.
    std::ofstream("/proc/self/clear_refs") << "5";
    double base = StatusMiB("VmRSS:");
    g_counted = 0;
    std::atomic<bool> done{false};
    std::string answer;
    auto start = Clock::now();
    std::thread peer([&] {
        std::string error;
        auto conn = lumbrix::Connection::Open(PeerOptions(h), &error);
        if (!conn || !conn->Send(request, &error))
            Fail(error);
        answer = conn->ReadAnswer().Describe();
        done = true;
    });
    // Without a route the answer ends the run; with one, the sink must also have counted all the
    // records, which may take longer than the answer.
    double longest = PumpTimed(h, [&] { return done && (!routed || g_counted >= records); });
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    // The peer thread lives in this process, so its memory is part of the growth along with the
    // host's.
    double peak = StatusMiB("VmHWM:") - base;
    std::printf("64 MiB of \"a\\n\" in one batch of %zu bytes (%s): %s, %zu records%s in %.1f s;\n"
                "    peak RSS +%.0f MiB (goal: within %.0f MiB, 1.5x the %d MiB bound: %s); "
                "longest loop hold %.1f ms, %.1f ms CPU (goal: a slice, ~50 ms: %s)\n",
                request.size(), routed ? "routed to a counting sink" : "no route", answer.c_str(), records,
                routed ? (g_counted == records ? " counted" : " NOT all counted") : "", secs, peak,
                1.5 * QZ_LUMBRIX_MAX_MEMORY / 1048576.0, QZ_LUMBRIX_MAX_MEMORY >> 20,
                peak <= 1.5 * QZ_LUMBRIX_MAX_MEMORY / 1048576.0 ? "met" : "NOT met", longest, g_longest_event_cpu_ms,
                longest <= 50 ? "met" : "NOT met");
    qzhost_stop(h.host);
    qzhost_free(h.host);
}

// 40 peers that each hold a 64 MiB batch half-inflated, then a fresh client
// with a small batch.
void RunLockOut()
{
    // Log capture covers the host's whole life here: it is switched on before the start and off
    // after the host is freed.
    qzhost_log_capture(1);
    Host h = StartHost(false);
    const std::string zeros = lumbrix::Compress(std::string(64u << 20, '\0'), 9);
    // The header announces the complete stream but only half of it follows, so the module keeps
    // waiting with the batch partly inflated. Forty such peers announce 2560 MiB between them.
    const std::string half =
        lumbrix::Header(static_cast<uint32_t>(17 + zeros.size()), 64 << 20, 1) + zeros.substr(0, zeros.size() / 2);
    std::ofstream("/proc/self/clear_refs") << "5";
    double base = StatusMiB("VmRSS:");
    std::vector<std::unique_ptr<lumbrix::Connection>> peers;
    std::string error;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(lumbrix::Connection::Open(PeerOptions(h), &error));
        // This thread also runs the host, so the send has to finish while nobody reads. Half a
        // stream of zeros is some 32 KB, which the socket buffers can take.
        if (!peers.back() || !peers.back()->Send(half, &error))
            Fail(error);
        qzhost_run_once(h.host, 0);
    }
    // The fresh client may start only after the module has read what the peers sent; otherwise it
    // would not compete with batches already held.
    PumpUntilRead(h, peers);
    std::atomic<bool> done{false};
    std::string answer;
    Clock::time_point sent;
    double latency = 0;
    std::thread fresh([&] {
        std::string err;
        auto conn = lumbrix::Connection::Open(PeerOptions(h), &err);
        // The clock starts once the connection is open, so the latency covers sending the batch
        // and getting its answer, but not connecting.
        sent = Clock::now();
        if (!conn || !conn->Send(lumbrix::Request("fresh\n", 1), &err))
            Fail(err);
        answer = conn->ReadAnswer().Describe();
        latency = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        done = true;
    });
    PumpTimed(h, [&] { return done.load(); });
    // answer and latency are plain variables written by the thread; the join makes them readable
    // here.
    fresh.join();
    std::printf("a fresh client beside 40 peers holding half-inflated 64 MiB batches: %s in %.1f ms "
                "(goal: within 1 s: %s); peak RSS +%.0f MiB\n",
                answer.c_str(), latency, answer == "OK" && latency < 1000 ? "met" : "NOT met",
                StatusMiB("VmHWM:") - base);
    // Clearing the list closes the peers' sockets. The host then runs until the module has let go
    // of its last connection, so that the stop finds none open.
    peers.clear();
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    while (m->tcp->connections.first != nullptr)
        qzhost_run_once(h.host, 100);
    qzhost_stop(h.host);
    qzhost_free(h.host);
    qzhost_log_capture(0);
}

// Six senders of one 63 MB batch of lines each, all at once; then the
// connections stay idle.
void RunSixLarge()
{
    Host h = StartHost(false);
    std::string lines;
    // Lines of 1000 bytes are added up to exactly 63000000 bytes, or 63000 lines, which stays
    // below 64 MiB.
    while (lines.size() + 1000 <= 63000000)
        lines += std::string(999, 'x') + "\n";
    const std::string batch = lumbrix::Request(lines, 1);
    std::ofstream("/proc/self/clear_refs") << "5";
    double base = StatusMiB("VmRSS:");
    std::atomic<int> ok{0}, finished{0};
    // The vector has its full size from the start, so each thread writes only its own slot and
    // nothing moves while the others run.
    std::vector<std::unique_ptr<lumbrix::Connection>> peers(6);
    std::vector<std::thread> senders;
    auto start = Clock::now();
    for (int i = 0; i < 6; ++i)
        senders.emplace_back([&, i] {
            std::string error;
            peers[i] = lumbrix::Connection::Open(PeerOptions(h), &error);
            if (peers[i] && peers[i]->Send(batch, &error) && peers[i]->ReadAnswer().ok())
                ++ok;
            // Counted on failure as well, since the pump waits for six finished senders and would
            // otherwise never return.
            ++finished;
        });
    double longest = PumpTimed(h, [&] { return finished == 6; });
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto &t : senders)
        t.join();
    std::printf("six 63 MB batches at once: %d of 6 answered OK (goal: 6: %s) in %.1f s; peak RSS +%.0f MiB, "
                "longest loop hold %.1f ms, %.1f ms CPU\n",
                ok.load(), ok == 6 ? "met" : "NOT met", secs, StatusMiB("VmHWM:") - base, longest,
                g_longest_event_cpu_ms);
    // The connections are still held in peers at this point, so the figure shows what they keep
    // once their work is done.
    std::printf("those six connections idle after their batch: RSS +%.0f MiB\n", StatusMiB("VmRSS:") - base);
    peers.clear();
    qzhost_stop(h.host);
    qzhost_free(h.host);
}

// What an idle connection costs before it sends anything.
void RunIdle()
{
    Host h = StartHost(false);
    constexpr int kIdle = 2000;
    // Read after the host has started, so that only the growth caused by the connections is
    // divided among them.
    double base = StatusMiB("VmRSS:");
    std::vector<int> fds;
    qz_module_t *m = qzhost_module(h.host, "lumbrix");
    for (int i = 0; i < kIdle; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(h.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
            Fail(std::string("idle peer: ") + std::strerror(errno));
        fds.push_back(fd);
        qzhost_run_once(h.host, 0);
    }
    // Connections that are not accepted yet cost the module nothing, so the memory is read only
    // when all 2000 are active.
    while (m->tcp->active_connections < static_cast<unsigned>(kIdle))
        qzhost_run_once(h.host, 100);
    // Converts MiB to KiB per connection: a growth of 10 MiB over 2000 connections prints 5.1.
    // Socket buffers in the kernel are not part of the resident size.
    std::printf("%d idle TCP connections: RSS +%.1f KiB each\n", kIdle, (StatusMiB("VmRSS:") - base) * 1024 / kIdle);
    for (int fd : fds)
        close(fd);
    qzhost_stop(h.host);
    qzhost_free(h.host);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    // With ingest as the second argument the program stops after the throughput figures and skips
    // the stalled-peer and memory runs.
    bool ingest_only = argc > 2 && std::strcmp(argv[2], "ingest") == 0;
    // An argument that is not a number gives 0 and so becomes one round; with no round at all, the
    // best times would keep their start values.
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

    Took plain, dropped, routed;
    for (int i = 0; i < rounds; ++i) {
        size_t cut = 0;
        plain.Best(RunPlain(batches, &cut));
        if (cut != lines)
            std::abort();
    }
    // Both names must be known to the host library before StartHost loads a configuration that
    // uses them.
    qzhost_register_builtin("bench_count", &kCounter, nullptr);
    RegisterTimedPlugin();
    // One host serves all rounds of a setting, so later rounds run against a module that is
    // already warmed up.
    for (bool route : {false, true}) {
        Host h = StartHost(route);
        Took &best = route ? routed : dropped;
        for (int i = 0; i < rounds; ++i)
            best.Best(RunModule(h, batches, lines, route));
        qzhost_stop(h.host);
        qzhost_free(h.host);
    }

    double mb = inflated / 1e6;
    std::printf("plain inflate + line cutting:        %8.1f MB/s (%.3f s, %.3f s CPU)\n", mb / plain.wall, plain.wall,
                plain.cpu);
    std::printf("im_lumbrix into the host:            %8.1f MB/s (%.3f s, %.3f s CPU of the host's thread)\n",
                mb / dropped.wall, dropped.wall, dropped.cpu);
    // Rates compare as the inverse of times: 0.20 s plain and 0.25 s through the module give 0.80,
    // which just meets the goal.
    std::printf("ratio (im_lumbrix / plain):          %8.2f wall clock, %.2f CPU time (goal: at least 0.80)\n",
                plain.wall / dropped.wall, plain.cpu / dropped.cpu);
    std::printf("im_lumbrix routed to a counting sink: %7.1f MB/s (%.3f s), ratio %.2f wall clock, %.2f CPU time\n",
                mb / routed.wall, routed.wall, plain.wall / routed.wall, plain.cpu / routed.cpu);
    if (ingest_only)
        return 0;
    RunWithStalled(batches, lines, dropped.wall);
    // The stalled run was the last to use the batches. They are released before the memory runs,
    // which build their own payloads.
    batches.clear();
    RunAmplification(false);
    RunAmplification(true);
    RunLockOut();
    RunSixLarge();
    RunIdle();
    return 0;
}
