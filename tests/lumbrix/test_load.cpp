// What idle, stalled and hostile peers cost the event loop: the module is
// linked into this test and run under its plug-in name through a wrapper
// that counts the events the host dispatches to it.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lumbrix_fixture.h"

extern "C" const qz_module_descriptor_t qz_im_lumbrix_module;

using lumbrix::Request;
using lumbrixtest::Framed;
using lumbrixtest::Receiver;

namespace {

struct Dispatches {
    long polls = 0, reads = 0, writes = 0;
    long reads_behind_output = 0; /* read events while the connection's answers wait to go out */
    long idle_writes = 0;         /* write events that sent nothing of what waits */
    apr_time_t last_poll = 0;
};
Dispatches g_counted;

// Unsent bytes of the event's connection (-1: none such).
long Unsent(qz_module_t *module, void *sock)
{
    for (qz_tcp_conn_t *c = module->tcp->connections.first; c != nullptr; c = c->link.next)
        if (c->sock == sock)
            return c->output != nullptr ? static_cast<long>(c->output->buflen) : 0;
    return -1;
}

void CountingEvent(qz_module_t *module, qz_event_t *event)
{
    long unsent = Unsent(module, event->data);
    switch (event->type) {
    case QZ_EVENT_POLL:
        ++g_counted.polls;
        g_counted.last_poll = apr_time_now();
        break;
    case QZ_EVENT_READ:
        ++g_counted.reads;
        g_counted.reads_behind_output += unsent > 0;
        break;
    case QZ_EVENT_WRITE:
        ++g_counted.writes;
        break;
    default:
        break;
    }
    qz_im_lumbrix_module.event(module, event);
    if (event->type == QZ_EVENT_WRITE && unsent > 0 && Unsent(module, event->data) == unsent)
        ++g_counted.idle_writes;
}

const qz_module_descriptor_t kCounting = [] {
    qz_module_descriptor_t d = qz_im_lumbrix_module;
    d.event = CountingEvent;
    return d;
}();

class LumbrixLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qzhost_register_builtin("im_lumbrix", &kCounting, nullptr);
        struct rlimit rl {};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
};

// A loopback client socket connected to the receiver, not read from.
int RawConnect(uint16_t port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the host dispatches over the given number of poll steps, counted from
// when the fast polling after activity is over.
Dispatches CountIdlePollSteps(Receiver &rx, long steps)
{
    qz_module_t *m = rx.module();
    EXPECT_TRUE(rx.run().PumpUntil(
        [&] { return m->empty_poll_start != 0 && apr_time_now() - m->empty_poll_start > apr_time_from_msec(30); }));
    g_counted = {};
    EXPECT_TRUE(rx.run().PumpUntil([&] { return g_counted.polls >= steps; }, std::chrono::seconds(60)));
    return g_counted;
}

// Connections that each hold a partial header: once they are stalled, the
// loop dispatches nothing for them, however many there are.
TEST_F(LumbrixLoad, StalledConnectionsCostNoDispatchesPerPollStep)
{
    for (size_t n : {1, 100, 1000}) {
        SCOPED_TRACE(std::to_string(n) + " stalled connections");
        Receiver rx;
        ASSERT_TRUE(rx.ok()) << rx.error();
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            int fd = RawConnect(rx.port());
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(send(fd, "\0QZ", 3, MSG_NOSIGNAL), 3);
            fds.push_back(fd);
            if (i % 64 == 63)
                rx.run().PumpUntil([&] { return rx.connections() >= i / 2; });
        }
        ASSERT_TRUE(rx.run().PumpUntil(
            [&] {
                if (rx.connections() != n)
                    return false;
                for (qz_tcp_conn_t *c = rx.tcp()->connections.first; c != nullptr; c = c->link.next)
                    if (c->input == nullptr || c->input->buflen != 3 || !c->input->stalled)
                        return false;
                return true;
            },
            std::chrono::seconds(60)));
        Dispatches d = CountIdlePollSteps(rx, 20);
        EXPECT_EQ(d.reads, 0);
        EXPECT_EQ(d.writes, 0);
        // The poll steps themselves do not multiply with the connections: one
        // chain, at the slow pace (50 ms) of a loop with nothing to do.
        EXPECT_EQ(qzhost_pending_events(rx.run().host(), "in", QZ_EVENT_POLL), 1);
        EXPECT_EQ(rx.run().EventsDue("in", QZ_EVENT_POLL, d.last_poll + apr_time_from_msec(25)), 0);
        EXPECT_EQ(rx.connections(), n);
        for (int fd : fds)
            close(fd);
    }
}

// Bytes that arrive wake the loop in the host's poll; once they are taken up
// the module waits there again, a few poll steps later, rather than polling
// without pause for the rest of the window after traffic. Whole batches and
// batches trickled a byte at a time alike.
TEST_F(LumbrixLoad, TrafficCostsAFewPollStepsNotASpin)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    qz_module_t *m = rx.module();
    int fd = RawConnect(rx.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connection() != nullptr; }));
    int server = lumbrixtest::ServerFd(rx.connection());
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const struct {
        const char *name;
        size_t piece;
    } cases[] = {{"whole batches", 0}, {"a byte at a time", 1}};
    uint32_t id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string req = Request(Framed({"a line"}), id++);
        size_t piece = c.piece == 0 ? req.size() : c.piece;
        long most = 0;
        for (size_t off = 0; off < req.size(); off += piece) {
            size_t n = std::min(piece, req.size() - off);
            ASSERT_EQ(send(fd, req.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            g_counted = {};
            // Until the bytes are read and the window after them is over.
            ASSERT_TRUE(rx.run().PumpUntil([&] {
                int outq = 0, inq = 0;
                ioctl(fd, SIOCOUTQ, &outq);
                ioctl(server, FIONREAD, &inq);
                return outq == 0 && inq == 0 && m->empty_poll_start != 0 &&
                       apr_time_now() - m->empty_poll_start > apr_time_from_msec(30);
            }));
            most = std::max(most, g_counted.polls);
        }
        EXPECT_LE(most, 5);
        std::string answer;
        ASSERT_TRUE(rx.run().PumpUntil([&] {
            char buf[16];
            ssize_t got = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (got > 0)
                answer.append(buf, static_cast<size_t>(got));
            return answer.size() >= 3;
        }));
        EXPECT_EQ(answer, std::string("OK\0", 3));
    }
    close(fd);
}

// A peer that sends batch after batch and never reads its answers: once the
// answers back up, the connection waits for writability only, so the loop no
// longer gets a read event at every poll step for bytes it cannot take up.
TEST_F(LumbrixLoad, PeerThatNeverReadsGetsNoEventPerPollStep)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    int fd = RawConnect(rx.port(), 2048);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connection() != nullptr; }));
    int server = lumbrixtest::ServerFd(rx.connection());
    int small = 2048;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string req = Request(Framed({"unread"}), 1);
    std::string stream;
    for (int i = 0; i < 64; ++i)
        stream += req;
    // Send until the answers back up and requests wait in the kernel behind them.
    size_t off = 0;
    auto backed_up = [&] {
        qz_tcp_conn_t *c = rx.connection();
        int inq = 0;
        ioctl(server, FIONREAD, &inq);
        return c != nullptr && c->output != nullptr && c->output->buflen > 0 && inq > 0;
    };
    ASSERT_TRUE(rx.run().PumpUntil(
        [&] {
            if (backed_up())
                return true;
            ssize_t sent = send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                off = (off + static_cast<size_t>(sent)) % stream.size();
            return false;
        },
        std::chrono::seconds(60)));
    // The kernel still lets answers out now and then, and the next requests
    // are then taken up: events for that progress, never a read for bytes
    // that cannot be taken up, nor a write that finds the socket full, at
    // each poll step while the answers wait.
    g_counted = {};
    ASSERT_TRUE(rx.run().PumpUntil([&] { return g_counted.polls >= 100; }, std::chrono::seconds(60)));
    const Dispatches d = g_counted;
    std::printf("reader that never reads: %ld reads (%ld behind waiting answers), %ld writes (%ld sending nothing) "
                "in %ld poll steps\n",
                d.reads, d.reads_behind_output, d.writes, d.idle_writes, d.polls);
    EXPECT_LE(10 * d.reads_behind_output, d.polls);
    EXPECT_LE(10 * d.idle_writes, d.polls);
    close(fd);
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// At the descriptor limit accept fails: the listener pauses, for longer each
// time, logging one line per pause, and accepts again once descriptors are
// free. In a child process, whose descriptor limit is lowered.
TEST_F(LumbrixLoad, ListenerAtTheDescriptorLimitBacksOff)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    auto child = [&] {
        std::vector<int> waiting;
        for (int i = 0; i < 3; ++i)
            waiting.push_back(RawConnect(rx.port()));
        // The lowest free descriptor becomes the limit: no new one can be had.
        int probe = dup(0);
        close(probe);
        rlim_t limit = static_cast<rlim_t>(probe);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_NOFILE, &rl);
        const std::string failed = "couldn't accept connection on ";
        const size_t before = Count(rx.run().Log(), failed);
        auto start = std::chrono::steady_clock::now();
        bool three = rx.run().PumpUntil([&] { return Count(rx.run().Log(), failed) >= before + 3; });
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::string log = rx.run().Log();
        bool paused = log.find("not accepting for 100 ms") != std::string::npos &&
                      log.find("not accepting for 200 ms") != std::string::npos;
        // Pauses of 100 and 200 ms lie between the three failures.
        bool spaced = ms >= 300;
        // A free descriptor lets the waiting peers in.
        close(waiting.back());
        waiting.pop_back();
        bool accepted = rx.run().PumpUntil([&] { return rx.connections() >= 1; });
        std::fprintf(stderr, "three failures: %d, paused: %d, %.0f ms, accepted: %d\n", three, paused, ms, accepted);
        std::_Exit(three && paused && spaced && accepted ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
