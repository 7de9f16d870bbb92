// Round trips per second through a module on the host's event loop: a
// loopback client writes a request and waits for the answer, the module reads
// it on its socket's read event and writes the answer back. The module polls
// the way modules do (qz_module_pollset_poll, which re-arms after 20 ms when
// nothing was ready), so without the loop's sleep waiting on its socket a
// request waits for the next poll step.
//
//   bench_wake [SECONDS]    (default 2 per run)
#define QZ_LOGMODULE 3
#include "qz/host.h"
#include "qz/qz.h"

#include <apr_portable.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The module sends back as many bytes as it read, so the client waits for an answer of this same
// size.
constexpr size_t kRequest = 64;
// Set by connect_pair before the host starts; afterwards the echo module reads and writes it on
// the loop's thread.
int g_server_fd = -1;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "bench_wake: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Wraps the already connected descriptor in an APR socket instead of opening one, so connect_pair
// has to run first. The pollset must exist before the socket is added, and the poll event comes
// last because it starts the polling.
void echo_start(qz_module_t *m)
{
    apr_socket_t *sock = nullptr;
    apr_os_sock_t fd = g_server_fd;
    if (apr_os_sock_put(&sock, &fd, m->pool) != APR_SUCCESS)
        die("apr_os_sock_put");
    qz_module_pollset_init(m);
    qz_module_pollset_add_socket(m, sock, APR_POLLIN | APR_POLLHUP);
    qz_module_add_poll_event_ex(m, 0);
}

void echo_event(qz_module_t *m, qz_event_t *ev)
{
    if (ev->type == QZ_EVENT_POLL) {
        // The timeout of 0 keeps the poll from blocking the event loop; a socket with data leads
        // to the read event handled below.
        qz_module_pollset_poll(m, 0);
        return;
    }
    if (ev->type != QZ_EVENT_READ)
        return;
    char buf[4096];
    // With MSG_DONTWAIT a read event without data returns -1 and is ignored, where a blocking recv
    // would stall the whole loop. A request that arrives in parts is echoed in parts, and the
    // client adds them up.
    ssize_t n = recv(g_server_fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0 && send(g_server_fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        die("send");
}

const qz_module_descriptor_t g_echo = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = nullptr,
    .start = echo_start,
    .stop = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .init = nullptr,
    .shutdown = nullptr,
    .event = echo_event,
    .reserved = nullptr,
    .exports = nullptr,
};

// A connected loopback pair: the client's descriptor; the server's in g_server_fd.
int connect_pair()
{
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is left at zero for the kernel to choose, and getsockname writes the choice into a,
    // which the connect below then uses.
    if (lsn < 0 || bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lsn, 1) != 0 ||
        getsockname(lsn, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        die("listen");
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake through the listen backlog, so connect returns before
    // accept is called and one thread can make both ends.
    if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        die("connect");
    g_server_fd = accept(lsn, nullptr, nullptr);
    if (g_server_fd < 0)
        die("accept");
    close(lsn);
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and that delay would blur the one being measured.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(g_server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return client;
}

double round_trips_per_second(bool socket_wake, double seconds)
{
    // The variable is set before the host is created, so the host can see it however early it
    // looks. Both branches are needed: the first run leaves "0" behind, which the second has to
    // remove.
    if (socket_wake)
        unsetenv("QZ_SOCKET_WAKE");
    else
        setenv("QZ_SOCKET_WAKE", "0", 1);
    int client = connect_pair();
    qzhost_register_builtin("bench_echo", &g_echo, nullptr);
    qzhost_t *host = qzhost_new();
    char err[512];
    if (host == nullptr ||
        qzhost_load_config_text(host, "LogLevel WARNING\n<Input echo>\n Module bench_echo\n</Input>\n", "bench.conf",
                                err, sizeof(err)) != 0 ||
        qzhost_start(host, err, sizeof(err)) != 0)
        die("host start");

    // The loop below polls done while the peer runs, hence atomic. trips and elapsed are plain
    // variables, because this thread reads them only after join.
    std::atomic<bool> done{false};
    long trips = 0;
    double elapsed = 0;
    // The client gets a thread of its own, since its blocking recv would otherwise stop the loop
    // that has to answer it.
    std::thread peer([&] {
        char req[kRequest], ans[kRequest];
        std::memset(req, 'q', sizeof(req));
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (send(client, req, sizeof(req), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req)))
                die("client send");
            // TCP may deliver the 64 bytes in pieces, so a trip counts once all of them are back.
            size_t got = 0;
            while (got < sizeof(ans)) {
                ssize_t n = recv(client, ans + got, sizeof(ans) - got, 0);
                if (n <= 0)
                    die("client recv");
                got += static_cast<size_t>(n);
            }
            ++trips;
        }
        // Measured again instead of taken from seconds, because the last trip can end after the
        // limit: 2.0 s asked for may be 2.01 s run.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Set before the stop request, so that the loop finds it true when the request wakes it.
        // In the other order it could see false and go back to sleep for another timeout.
        done = true;
        qzhost_request_stop(host);
    });
    while (!done)
        qzhost_run_once(host, 100 * 1000);
    peer.join();
    // The host goes first, because its module still polls g_server_fd; the descriptors are closed
    // once nothing uses them.
    qzhost_stop(host);
    qzhost_free(host);
    close(client);
    close(g_server_fd);
    return static_cast<double>(trips) / elapsed;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // atof returns 0 for text that is no number, so such an argument also gives the default.
    if (seconds <= 0)
        seconds = 2.0;
    double before = round_trips_per_second(false, seconds);
    double after = round_trips_per_second(true, seconds);
    std::printf("round trips per second through a module, %zu-byte requests, %.1f s each:\n", kRequest, seconds);
    std::printf("  before (sleep ignores sockets, QZ_SOCKET_WAKE=0): %10.0f\n", before);
    std::printf("  after  (sleep waits on polled sockets):           %10.0f\n", after);
    return 0;
}
