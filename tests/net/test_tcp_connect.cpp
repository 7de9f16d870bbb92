// Client connect: a client module on the real event loop against loopback peers,
// plain and TLS (openssl s_server), refused and silent addresses, fail-over and back-off.
#include "tcp_internal.h"
#include "tcp_module.h"

#include "certs.h"

#include <algorithm>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// Drives a real client module through connecting, failing and reconnecting. A test fills a
// ClientState and builds a ClientHost, which publishes the state through client() so that the
// static hooks can reach it. The config hook turns the block into a transport, start connects,
// read collects bytes, and reconnect goes through start again. The state must be set before Start
// and outlive the host. Tests turn the event loop with PumpUntil and judge by the connection list,
// the log and the bytes at the peer.
extern char **environ;

using namespace tcptest;

namespace {

// Written by the hooks and read by the tests, except for connect_timeout, which goes the other way
// and is read once, in the config hook.
struct ClientState {
    apr_socket_t *sock = nullptr;  // what the last connect returned
    int reconnects = 0;
    std::string received;
    apr_interval_time_t connect_timeout = 0;  // 0: the transport's default
};

// Returns a reference to the pointer, so ClientHost can set it. The hooks are static functions
// with no object of their own, and this one slot serves them all: only one ClientHost may exist at
// a time, and outside its life the pointer is null.
ClientState *&client()
{
    static ClientState *c = nullptr;
    return c;
}

// The client module: connects at start and at each reconnect event, collects what it reads.
struct ClientHooks {
    static constexpr int32_t type = QZ_MODULE_TYPE_OUTPUT;

    // Offers each directive first to the common keywords, then to the transport, which also takes
    // the TLS ones, and only then to the names below. The transport has to exist before the loop
    // because the directives are stored in it.
    static int config(qz_module_t *m)
    {
        m->tcp = qz_tcp_new(m->pool, QZ_TCP_PROTOCOL_TCP);
        uint16_t local_port = 0;
        for (qz_directive_t *d = m->directives; d != nullptr; d = d->next) {
            if (qz_module_common_keyword(d->directive) || qz_tcp_config_keyword(m, d, 1))
                continue;
            if (strcasecmp(d->directive, "Host") == 0 || strcasecmp(d->directive, "PlainHost") == 0) {
                const char *host = nullptr;
                size_t len = 0;
                // The host is a pointer with a length, so the length has to travel on to the call
                // that adds it.
                uint16_t port = qz_cfg_host_and_port(d, &host, &len);
                // The only difference between the two keywords: PlainHost marks its address as one
                // to be reached without TLS, even if the transport has a TLS context.
                int no_ssl = strcasecmp(d->directive, "PlainHost") == 0 ? 1 : 0;
                qz_tcp_add_host_ex(m->tcp, 0, nullptr, host, static_cast<int64_t>(len), port, no_ssl);
            } else if (strcasecmp(d->directive, "LocalPort") == 0) {
                local_port = qz_tcp_parse_port(d->args);
            } else if (strcasecmp(d->directive, "NoDelay") == 0) {
                qz_tcp_set_flags(m->tcp, QZ_TCP_FLAG_NODELAY);
            } else {
                QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
            }
        }
        // Zero can stand for "no LocalPort line" because the port parser refuses 0 as a value.
        if (local_port != 0)
            qz_tcp_set_local_port(m->tcp, local_port);
        if (client()->connect_timeout != 0)
            qz::net::set_connect_timeout(m->tcp, client()->connect_timeout);
        // A TLS directive in the block has created ssl_ctx by now, and mode 1 then insists on a
        // complete TLS set-up; otherwise mode 2 accepts the plain transport.
        return qz_tcp_config_check(m, 0, m->tcp->ssl_ctx != nullptr ? 1 : 2);
    }
    // The socket returned may still be connecting. The poll event is what lets the loop see the
    // connect finish and data arrive, so it is needed after every connect, including a reconnect.
    static void start(qz_module_t *m)
    {
        client()->sock = qz_tcp_connect(m);
        qz_tcp_add_poll_event(m);
    }
    // Takes all that was read and marks it as consumed. bufstart has to move before buflen is
    // cleared: with 13 bytes at offset 0 it becomes 13 and the length 0, whereas in the other
    // order the start would not move.
    static void read(qz_module_t *m, apr_socket_t *sock)
    {
        qz_module_input_t *in = qz_tcp_read(m, sock, 0);
        if (in != nullptr) {
            client()->received.append(in->buf + in->bufstart, in->buflen);
            in->bufstart += in->buflen;
            in->buflen = 0;
        }
    }
    // Goes through start, so the stored socket is replaced by the new connection's.
    static void reconnect(qz_module_t *m)
    {
        client()->reconnects++;
        start(m);
    }
};

// A host running the client module in a block named "c".
class ClientHost : public ModuleHost {
public:
    // The state is published here, before Start can run any hook.
    explicit ClientHost(ClientState *s)
        : ModuleHost("tcp_client_test", qztest::module_descriptor<ClientHooks>(), "Output", "c")
    {
        client() = s;
    }
    // Reset comes before the pointer is cleared, so a hook that runs while the host is taken down
    // still finds its state.
    ~ClientHost() override
    {
        Reset();
        client() = nullptr;
    }
    // The first connection in the transport's list, or null when there is none; the predicates
    // below test for null before they use it.
    qz_tcp_conn_t *conn() { return tcp()->connections.first; }
    // Queues bytes on the single connection and writes what the socket takes.
    void Send(const std::string &data)
    {
        qz_module_output_t *out = qz_tcp_get_output(module(), nullptr, data.size());
        ASSERT_NE(out, nullptr);
        // Appends behind bytes that may still be queued in the same buffer, hence the offset of
        // bufstart plus buflen. The room was asked for with data.size(). A failed assertion above
        // leaves only Send, not the calling test.
        memcpy(out->buf + out->bufstart + out->buflen, data.data(), data.size());
        out->buflen += data.size();
        qz_tcp_write(module(), nullptr, 0);
    }
};

// Writes an address the way the log does, with brackets around IPv6: "::1" and 514 give
// "[::1]:514".
std::string Endpoint(const std::string &ip, uint16_t port)
{
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// Meant for non-blocking sockets: it reads until recv has nothing more to give. Closing, an error
// and "nothing yet" all end the loop alike, so callers add up the results until they have the
// expected length.
std::string RecvAll(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// With peer set this is the port of the other end; on an accepted socket that is the port the
// client connected from.
uint16_t LocalPortOf(int fd, bool peer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (peer)
        getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    else
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

TEST(TcpConnect, ConnectsAndCarriesBytesBothWays)
{
    struct Case {
        const char *ip;
        bool v6;
        bool nodelay;
    };
    static const Case cases[] = {
        {"127.0.0.1", false, false},
        {"127.0.0.1", false, true},
        {"::1", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + (c.nodelay ? " nodelay" : ""));
        if (c.v6 && !HaveIpv6Loopback()) {
            std::printf("skipped %s: no IPv6 loopback here\n", c.ip);
            continue;
        }
        // Built before the host, because the configuration text needs its port.
        Peer server(c.v6);
        ClientState st;
        ClientHost h(&st);
        std::string host = c.v6 ? "[::1]" : c.ip;
        ASSERT_EQ(h.Start("    Host " + host + ":" + std::to_string(server.port()) + "\n" +
                          (c.nodelay ? "    NoDelay\n" : "")),
                  "");
        ASSERT_NE(st.sock, nullptr);
        // The peer accepts inside the predicate, so both ends advance in one thread. Both have to
        // be checked: the kernel can hand the peer its connection before the module has noticed
        // that its connect is complete.
        ASSERT_TRUE(h.PumpUntil([&] {
            server.Accept();
            return !server.accepted.empty() && h.conn() != nullptr && !qz::net::is_connecting(h.conn());
        }));
        EXPECT_TRUE(h.Logged("tcp connection established with " + Endpoint(c.ip, server.port())));
        EXPECT_EQ(h.tcp()->active_connections, 1u);

        // The options are read from the system socket itself, not from the transport's flags.
        // Keep-alive is expected in every row, TCP_NODELAY only with the directive.
        apr_os_sock_t fd = -1;
        apr_os_sock_get(&fd, st.sock);
        int nodelay = 0, keepalive = 0;
        socklen_t len = sizeof(int);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
        EXPECT_EQ(nodelay != 0, c.nodelay);
        EXPECT_NE(keepalive, 0);

        h.Send("to the server");
        std::string at_server;
        // TCP may deliver the 13 bytes in pieces, so the second lambda keeps collecting until the
        // first sees the full length.
        ASSERT_TRUE(h.PumpUntil([&] { return at_server.size() >= 13; }, std::chrono::seconds(10),
                                [&] { at_server += RecvAll(server.accepted[0]); }));
        EXPECT_EQ(at_server, "to the server");
        ASSERT_EQ(send(server.accepted[0], "to the client", 13, 0), 13);
        ASSERT_TRUE(h.PumpUntil([&] { return st.received.size() >= 13; }));
        EXPECT_EQ(st.received, "to the client");
    }
}

// A connection's generation outlives it: a later connection, even one whose socket takes the
// closed one's memory, never answers to it.
TEST(TcpConnect, GenerationNamesOneConnectionForGood)
{
    Peer server;
    ClientState st;
    ClientHost h(&st);
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(server.port()) + "\n"), "");
    // Generation 0 names no connection, and is also the answer when there is none to name.
    EXPECT_EQ(qz::net::conn_socket(h.tcp(), 0), nullptr);
    std::vector<uint64_t> seen;
    // Three rounds of closing and connecting again give the allocator a chance to reuse the memory
    // of a closed socket; the generations seen earlier must still find nothing.
    for (int round = 0; round < 3; round++) {
        ASSERT_NE(st.sock, nullptr);
        uint64_t gen = qz::net::conn_generation(h.tcp(), st.sock);
        ASSERT_NE(gen, 0u);
        EXPECT_EQ(qz::net::conn_generation(h.tcp(), nullptr), gen) << "the single connection";
        EXPECT_EQ(qz::net::conn_socket(h.tcp(), gen), st.sock);
        for (uint64_t old : seen)
            EXPECT_EQ(qz::net::conn_socket(h.tcp(), old), nullptr) << "round " << round;
        seen.push_back(gen);
        qz_tcp_socket_disconnect(h.module(), st.sock, 1);
        EXPECT_EQ(qz::net::conn_generation(h.tcp(), nullptr), 0u);
        EXPECT_EQ(qz::net::conn_socket(h.tcp(), gen), nullptr);
        // Drops the reconnect that the disconnect may have scheduled, so the call below is the
        // only one that makes a connection.
        qz_module_remove_events_by_type(h.module(), QZ_EVENT_RECONNECT);
        st.sock = qz_tcp_connect(h.module());
    }
    // std::unique only notices neighbours, so the values are sorted first. It returns the end of
    // the range exactly when no two are equal.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// A start event and a reconnect event that both connect must not make a second connection.
TEST(TcpConnect, ConnectWhileConnectedKeepsTheOneConnection)
{
    Peer server;
    ClientState st;
    ClientHost h(&st);
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(server.port()) + "\n"), "");
    ASSERT_NE(st.sock, nullptr);
    // The second call has to hand back the existing socket in both states, during the connect and
    // after it.
    EXPECT_EQ(qz_tcp_connect(h.module()), st.sock) << "while the connect is under way";
    ASSERT_TRUE(h.PumpUntil([&] {
        server.Accept();
        return !server.accepted.empty() && !qz::net::is_connecting(h.conn());
    }));
    EXPECT_EQ(qz_tcp_connect(h.module()), st.sock) << "once connected";
    EXPECT_EQ(qz_get_connection_count(h.tcp()), 1);
    EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 0);
    // Had a second connection been made, it would be waiting in the listener's queue; this call
    // would pick it up and the count would be 2.
    server.Accept();
    EXPECT_EQ(server.accepted.size(), 1u);
}

TEST(TcpConnect, BytesQueuedWhileTheConnectIsUnderWayGoOutOnceItCompletes)
{
    Peer server;
    ClientState st;
    ClientHost h(&st);
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(server.port()) + "\n"), "");
    // On the loopback a connect may finish before Start returns, and then there is no pending
    // state to test.
    if (h.conn() == nullptr || !qz::net::is_connecting(h.conn()))
        GTEST_SKIP() << "the connect completed at once here; nothing was under way to queue behind";
    // The peer has not accepted yet and the module still counts as connecting, so the bytes have
    // to wait in the output queue and must not be lost or reported as a write error.
    h.Send("early");
    std::string at_server;
    ASSERT_TRUE(h.PumpUntil([&] { return at_server.size() >= 5; }, std::chrono::seconds(10),
                            [&] {
                                server.Accept();
                                if (!server.accepted.empty())
                                    at_server += RecvAll(server.accepted[0]);
                            }));
    EXPECT_EQ(at_server, "early");
}

TEST(TcpConnect, RefusedPortLogsAndBacksOffOneTwoFourSeconds)
{
    // A Peer built with nullopt supplies a port on which connects are refused.
    Peer refuser(false, std::nullopt);
    ClientState st;
    ClientHost h(&st);
    std::string peer = Endpoint("127.0.0.1", refuser.port());
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(refuser.port()) + "\n"), "");
    // Refused at once or on the first writability: either way the same message and schedule.
    ASSERT_TRUE(h.PumpUntil([&] { return h.Logged("couldn't connect to " + peer); }));
    // The failed connection goes at its disconnect event, which schedules the reconnect.
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
    EXPECT_TRUE(h.Logged("adding reconnect event to " + peer + " to happen in 1 sec"));
    EXPECT_EQ(h.tcp()->active_connections, 0u);

    // The event fires and the module reconnects; that attempt fails in turn and doubles the delay.
    auto failed_at = Clock::now();
    ASSERT_TRUE(h.PumpUntil([&] { return st.reconnects == 1; }));
    EXPECT_GE(Clock::now() - failed_at, std::chrono::milliseconds(900));
    ASSERT_TRUE(h.PumpUntil([&] { return h.Logged("to happen in 2 sec"); }));

    // Further attempts, made at once instead of waiting: 4, 8 seconds.
    for (int expected : {4, 8}) {
        SCOPED_TRACE(expected);
        // The waiting event is removed before one due now takes its place. Left in, it would make
        // two pending events and the count below would be wrong.
        qz_module_remove_events_by_type(h.module(), QZ_EVENT_RECONNECT);
        qz_event_t *ev = qz_event_new();
        ev->module = h.module();
        ev->type = QZ_EVENT_RECONNECT;
        ev->time = apr_time_now();
        qz_event_add(ev);
        std::string text = "adding reconnect event to " + peer + " to happen in " + std::to_string(expected) + " sec";
        ASSERT_TRUE(h.PumpUntil([&] { return h.Logged(text); }));
        EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 1);
    }
}

TEST(TcpConnect, FailsOverToTheNextAddressAtOnce)
{
    Peer refuser(false, std::nullopt);
    Peer server;
    ClientState st;
    ClientHost h(&st);
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(refuser.port()) +
                      "\n    Host 127.0.0.1:" + std::to_string(server.port()) + "\n"),
              "");
    // The first address refuses, and the reconnect to the second comes without a delay: one
    // reconnect is counted and no waiting time is logged for the second address.
    ASSERT_TRUE(h.PumpUntil([&] {
        server.Accept();
        return !server.accepted.empty() && h.conn() != nullptr && !qz::net::is_connecting(h.conn());
    }));
    EXPECT_EQ(st.reconnects, 1);
    EXPECT_TRUE(h.Logged("couldn't connect to " + Endpoint("127.0.0.1", refuser.port())));
    EXPECT_FALSE(h.Logged("adding reconnect event to " + Endpoint("127.0.0.1", server.port()) + " to happen"));
    EXPECT_TRUE(qz_tcp_check_failed_over(h.module()));
}

TEST(TcpConnect, ConnectsFromTheConfiguredLocalPort)
{
    Peer server;
    // Picked by the test so that the port seen by the peer can be compared with a known number.
    uint16_t local = qztest::FreePort();
    ClientState st;
    ClientHost h(&st);
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(server.port()) + "\n    LocalPort " +
                      std::to_string(local) + "\n"),
              "");
    ASSERT_TRUE(h.PumpUntil([&] {
        server.Accept();
        return !server.accepted.empty();
    }));
    // Asked from the accepted socket, where the peer's port is the client's local one.
    EXPECT_EQ(LocalPortOf(server.accepted[0], true), local);
}

// A listener whose accept queue is full drops further SYNs: the connect hangs until its timeout.
TEST(TcpConnect, PeerThatNeverAnswersCostsTheModuleItsTimeoutNotTheLoop)
{
    Peer silent(false, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; i++) {
        // Non-blocking, so that a filler whose SYN is dropped does not hold up the test; for the
        // same reason the result of connect is not looked at.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(silent.port());
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(fd);
    }
    // The first filler completes and fills the queue of a zero backlog.
    pollfd p{fillers[0], POLLOUT, 0};
    // The client must not start before the queue is full, or it would take the free place itself
    // and connect.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // Closes the fillers on every way out, including the early returns of assertions and skips. It
    // is declared before the host and so destroyed after it, which keeps the queue full for as
    // long as the client runs.
    struct Closer {
        std::vector<int> &fds;
        ~Closer()
        {
            for (int fd : fds)
                close(fd);
        }
    } closer{fillers};

    ClientState st;
    // In microseconds, so 300 milliseconds. It has to be set before Start, where the config hook
    // reads it.
    st.connect_timeout = 300 * 1000;
    ClientHost h(&st);
    std::string peer = Endpoint("127.0.0.1", silent.port());
    ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(silent.port()) + "\n"), "");
    if (h.Logged("tcp connection established") || h.conn() == nullptr)
        GTEST_SKIP() << "this kernel answered a SYN to a full backlog; no silent peer to test with";
    // The connect returned while the peer still had not answered.
    ASSERT_NE(st.sock, nullptr);
    // Start has returned with the connect still open, which shows that the loop was not held up.
    // The timeout is later reported with the same message as a refusal.
    EXPECT_TRUE(qz::net::is_connecting(h.conn()));
    ASSERT_TRUE(h.PumpUntil([&] { return h.Logged("couldn't connect to " + peer); }));
    if (h.Logged("tcp connection established"))
        GTEST_SKIP() << "this kernel completed the connect to a full backlog";
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
    EXPECT_TRUE(h.Logged("adding reconnect event to " + peer + " to happen in 1 sec"));
}

// openssl s_server with -rev answers each line reversed.
class SServer {
public:
    // Starts the server on port 0, lets the system choose a free one and reads the choice from the
    // server's output. If anything fails the port stays 0, which the test checks for.
    SServer(const std::string &cert, const std::string &key)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard output and error share one pipe, so the line with the port is found on either.
        // The child closes its copy of the read end.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                         "-key",    key,        "-rev",    "-naccept",    "1"};
        // Holds pointers into args, which therefore has to live until the spawn. The list ends
        // with a null pointer, as posix_spawnp requires.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its copy of the write end. Otherwise read would not report the
        // end of the output if the server died early, and the loop would run to its deadline.
        close(out[1]);
        if (rc != 0) {
            // Makes the destructor skip kill and waitpid.
            pid_ = -1;
            close(out[0]);
            return;
        }
        out_ = out[0];
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (port_ == 0 && Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waits at most 100 milliseconds at a time, so the deadline is looked at even if the
            // server stays silent.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof(buf));
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            size_t at = text.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 17)));
        }
    }
    // waitpid collects the ended child so that no zombie remains. The pipe is closed only
    // afterwards, since the server may write to it for as long as it lives.
    ~SServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
};

// CAFile gives the transport a TLS context, yet the address marked by PlainHost must get a
// connection without a TLS object, and its bytes must reach the peer as they are.
TEST(TcpConnect, HostWithoutTlsConnectsPlainUnderATlsContext)
{
    Peer server;
    ClientState st;
    ClientHost h(&st);
    ASSERT_EQ(h.Start("    PlainHost 127.0.0.1:" + std::to_string(server.port()) + "\n    CAFile " +
                      qztest::GetTestCerts().ca_cert + "\n"),
              "");
    ASSERT_NE(h.tcp()->ssl_ctx, nullptr);
    ASSERT_TRUE(h.PumpUntil([&] {
        server.Accept();
        return !server.accepted.empty() && h.conn() != nullptr && !qz::net::is_connecting(h.conn());
    }));
    EXPECT_EQ(h.conn()->ssl, nullptr);
    h.Send("plain");
    std::string at_server;
    ASSERT_TRUE(h.PumpUntil([&] { return at_server.size() >= 5; }, std::chrono::seconds(10),
                            [&] { at_server += RecvAll(server.accepted[0]); }));
    EXPECT_EQ(at_server, "plain");
}

// The CA file is the same in every row, and each certificate is tried with a host name and with an
// address, since the two are matched against different entries of a certificate.
TEST(TcpConnect, TlsChecksTheServerNameOrAddress)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    struct Case {
        const char *host;
        bool right_cert;
        bool passes;
    };
    static const Case cases[] = {
        {"localhost", true, true},
        {"127.0.0.1", true, true},
        {"localhost", false, false},
        {"127.0.0.1", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.right_cert ? " right certificate" : " wrong name"));
        SServer server(c.right_cert ? certs.server_cert : certs.wrongname_cert,
                       c.right_cert ? certs.server_key : certs.wrongname_key);
        ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
        ClientState st;
        ClientHost h(&st);
        ASSERT_EQ(h.Start(std::string("    Host ") + c.host + ":" + std::to_string(server.port()) + "\n    CAFile " +
                          certs.ca_cert + "\n"),
                  "");
        if (c.passes) {
            // Waits for the TLS handshake, not just the TCP connect: ssl may still be null or
            // unfinished when the socket is already up.
            ASSERT_TRUE(h.PumpUntil([&] {
                return h.conn() != nullptr && h.conn()->ssl != nullptr && SSL_is_init_finished(h.conn()->ssl);
            }));
            // The newline completes the line for -rev, which turns "olleh" into "hello"; with the
            // newline that makes the six bytes awaited.
            h.Send("olleh\n");
            ASSERT_TRUE(h.PumpUntil([&] { return st.received.size() >= 6; }));
            EXPECT_EQ(st.received, "hello\n");
        } else {
            // A pending reconnect shows that the failed connection has been dealt with. By then it
            // must be gone from the list, and nothing may have reached the read hook's buffer.
            ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->hostlists.first->reconnect_pending != 0; }));
            EXPECT_EQ(h.tcp()->connections.first, nullptr);
            EXPECT_TRUE(h.Logged("SSL certificate verification failed"));
            EXPECT_EQ(st.received, "");
        }
    }
}

}  // namespace
