// The transport over TLS: handshake, bulk data both ways, logging, failures.
#include "tcp_internal.h"
#include "tcp_module.h"

#include "certs.h"

#include <apr_allocator.h>

#include <thread>

using namespace tcptest;
using namespace std::chrono_literals;

namespace {

// Runs a module with a TLS listener on a loopback port in the test process and checks what clients
// and connection state show when sessions succeed, stall or break. Most tests set up a Behaviour,
// hand its address to a Host, start the Host with a configuration block, connect a client and call
// PumpUntil with a condition. The TLS clients advance through the step callback given to
// PumpUntil, so a test that leaves the callback out holds its client still on purpose. The
// Behaviour is shared by test and module: its flags may be switched mid-test and its received
// bytes are compared at the end, so it is declared before the Host and outlives it.
std::string TlsBlock(uint16_t port, const std::string &extra = "")
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    // The extra text is appended last and unchanged, so each option in it has to bring its own
    // indentation and closing newline.
    return "    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n    CertFile " + certs.server_cert +
           "\n    CertKeyFile " + certs.server_key + "\n    CAFile " + certs.ca_cert + "\n" + extra;
}

qz_tcp_conn_t *OnlyConn(Host &h)
{
    // The list holds exactly one connection when both ends are the same non-null node. An empty
    // list and a list of two or more both give nullptr, so a wait on this result also waits for
    // earlier connections to go.
    qz_tcp_conn_t *c = h.tcp()->connections.first;
    return c != nullptr && c == h.tcp()->connections.last ? c : nullptr;
}

// A small input buffer keeps most of every TLS record inside OpenSSL, so the
// echo only finishes when that held-back plaintext is drained.
TEST(TcpTls, OneMebibyteEachWayIntact)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(TlsBlock(port, "    BufferSize 4113\n")), "");
    // This block leaves RequireCert at its default, which turns away clients without a
    // certificate, so the client has to present one.
    TlsClient c("127.0.0.1", port, certs.ca_cert, certs.client_cert, certs.client_key);
    // 1 << 20 is 1048576 bytes, so with a 4113-byte input buffer the data needs at least 255 fills
    // if the buffer keeps its size. A full TLS record carries up to 16384 bytes, several times
    // what one fill takes.
    const std::string data = Pattern(1 << 20);
    c.outgoing = data;
    // Send all of it before reading any: the server's output backs up behind
    // a TLS write that has to be retried from a moved, grown buffer.
    ASSERT_TRUE(h.PumpUntil([&] { return c.failed || c.sent == data.size(); }, 30s, [&] { c.Step(); }));
    ASSERT_FALSE(c.failed);
    // The wait ends at "at least" the expected size, so surplus bytes also end it and are then
    // caught by the exact size check.
    EXPECT_TRUE(h.PumpUntil([&] { return c.failed || c.got.size() >= data.size(); }, 30s, [&] { c.Step(); }));
    EXPECT_FALSE(c.failed);
    EXPECT_EQ(c.got.size(), data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both megabyte strings.
    EXPECT_TRUE(c.got == data);
    EXPECT_TRUE(b.received == data);
    ASSERT_NE(OnlyConn(h), nullptr);
    EXPECT_TRUE(qz_tcp_conn_is_ssl_enabled(h.module(), OnlyConn(h)->sock));
    EXPECT_TRUE(qz_tcp_is_ssl_enabled(h.tcp()));
    // The peer's certificate names the input.
    ASSERT_NE(OnlyConn(h)->input->name, nullptr);
    EXPECT_STREQ(OnlyConn(h)->input->name, "test-client (127.0.0.1)");
}

TEST(TcpTls, HandshakeIsLoggedWithItsParameters)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(TlsBlock(port, "    TLSConnectLog TRUE\n    RequireCert FALSE\n")), "");
    // No client certificate is given here, which works only because the block sets RequireCert to
    // FALSE.
    TlsClient c("127.0.0.1", port, certs.ca_cert);
    c.outgoing = "ping";
    ASSERT_TRUE(h.PumpUntil([&] { return c.failed || c.got == "ping"; }, 10s, [&] { c.Step(); }));
    std::string log = h.Log();
    size_t at = log.find("SSL handshake successful");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one log line so that the tags must all stand in the same message. If no newline
    // follows, the count is larger than the rest of the log and substr stops at its end.
    std::string line = log.substr(at, log.find('\n', at) - at);
    for (const char *tag : {"RemoteIP", "RemotePort", "LocalPort", "Cipher", "Protocol"})
        EXPECT_NE(line.find(tag), std::string::npos) << line;
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
}

TEST(TcpTls, FailedHandshakesCloseTheConnection)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const struct {
        const char *name;
        bool plain;      // a client that speaks no TLS
        bool with_cert;  // a client certificate (RequireCert is on)
    } cases[] = {{"plain text to a TLS port", true, false}, {"no client certificate", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(TlsBlock(port)), "");
        if (c.plain) {
            Client cl("127.0.0.1", port);
            cl.Send(std::string("GET / HTTP/1.0\r\n\r\n"));
            EXPECT_TRUE(h.PumpUntil([&] { return cl.eof; }, 10s, [&] { cl.Drain(); }));
        } else {
            TlsClient cl("127.0.0.1", port, certs.ca_cert);
            cl.outgoing = "x";
            // Under TLS 1.3 a client can finish its side of the handshake before the server turns
            // down the missing certificate, so the refusal may show as a failure or as an end of
            // stream. Either one ends the wait.
            EXPECT_TRUE(h.PumpUntil([&] { return cl.failed || cl.eof; }, 10s, [&] { cl.Step(); }));
        }
        // The client can see the end before the module has unlinked the connection, so the list is
        // waited on before the counter is read.
        EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
        EXPECT_EQ(h.tcp()->active_connections, 0u);
        // Neither the plain request nor the "x" may reach the module's user, because no session
        // was established.
        EXPECT_EQ(b.received, "");
    }
}

// A client after a failed one still gets its bytes echoed.
void ExpectServesTheNextClient(Host &h, uint16_t port)
{
    // This client brings no certificate, so callers must have started the Host with RequireCert
    // FALSE, and its Behaviour must be echoing again by now.
    TlsClient next("127.0.0.1", port, qztest::GetTestCerts().ca_cert);
    next.outgoing = "still here";
    EXPECT_TRUE(h.PumpUntil([&] { return next.failed || next.got == "still here"; }, 10s, [&] { next.Step(); }));
    EXPECT_EQ(next.got, "still here");
}

// The first bytes of a real ClientHello.
std::string ClientHello()
{
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both memory BIOs here, so they are not freed separately.
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());
    // The call cannot complete, since the read BIO is empty and no server answers. Its result is
    // ignored because the hello is already in the write BIO when it returns.
    SSL_do_handshake(ssl.get());
    char *data = nullptr;
    // The pointer refers to memory inside the write BIO, so the bytes are copied into the returned
    // string before the SSL object is destroyed.
    long n = BIO_get_mem_data(wbio, &data);
    return std::string(data, static_cast<size_t>(n));
}

// A peer that goes in the middle of the handshake costs its connection only; the next one is served.
TEST(TcpTls, PeerThatClosesMidHandshakeEndsOnlyItsConnection)
{
    const std::string hello = ClientHello();
    // Makes sure the 5-byte cut below is a real prefix of the hello and not the whole of it.
    ASSERT_GT(hello.size(), 10u);
    const struct {
        const char *name;
        size_t bytes;
        bool reset;
    } cases[] = {
        {"nothing sent", 0, false},
        {"record header only", 5, false},
        {"half the hello", hello.size() / 2, false},
        {"whole hello, then reset", hello.size(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(TlsBlock(port, "    RequireCert FALSE\n")), "");
        // The count is taken before the client connects and compared afterwards, so only
        // assertions raised by this case matter.
        int asserts = qzhost_assertion_failures();
        {
            // The client lives only in this inner block. Leaving the block ends the peer's side in
            // the cases that do not reset.
            Client cl("127.0.0.1", port);
            ASSERT_TRUE(h.PumpUntil([&] { return OnlyConn(h) != nullptr; }));
            if (c.bytes > 0) {
                ASSERT_EQ(cl.Send(hello.substr(0, c.bytes)), c.bytes);
                // Waits until the module has taken the partial hello off the socket, so that the
                // peer leaves during a handshake already under way and not before its first bytes
                // are read.
                ASSERT_TRUE(h.PumpUntil([&] { return Unread(OnlyConn(h)->sock) == 0; }));
            }
            if (c.reset)
                cl.Reset();
        }
        EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
        EXPECT_EQ(h.tcp()->active_connections, 0u);
        EXPECT_EQ(qzhost_assertion_failures(), asserts);
        ExpectServesTheNextClient(h, port);
    }
}

// A read or write whose TLS session fails (or never starts) leaves the connection to its caller:
// it is still there for the calls that follow, moves nothing more, and goes at its disconnect event.
TEST(TcpTls, FailedSessionIsClosedByItsDisconnectNotUnderItsCaller)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const struct {
        const char *name;
        bool handshake_first;  // the session works before the garbage arrives
    } cases[] = {{"plain bytes instead of a ClientHello", false}, {"a corrupt record after the handshake", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(TlsBlock(port, "    RequireCert FALSE\n")), "");
        // A pool destroyed twice then shows as a heap fault.
        apr_allocator_max_free_set(apr_pool_allocator_get(h.module()->pool), 1);
        TlsClient cl("127.0.0.1", port, certs.ca_cert);
        if (c.handshake_first) {
            cl.outgoing = "ping";
            ASSERT_TRUE(h.PumpUntil([&] { return cl.failed || cl.got == "ping"; }, 10s, [&] { cl.Step(); }));
        } else {
            ASSERT_TRUE(h.PumpUntil([&] { return OnlyConn(h) != nullptr; }));
        }
        qz_tcp_conn_t *conn = OnlyConn(h);
        ASSERT_NE(conn, nullptr);
        apr_socket_t *sock = conn->sock;
        // From here the test makes the read and write calls itself. The flag is set before the
        // garbage is sent, so the Behaviour does not get to the failed session first.
        b.hands_off = true;
        const std::string garbage(64, '\x17');
        // Sends on the raw descriptor, past the client's TLS layer, so the server gets bytes that
        // are not a valid record even when the session is established.
        ASSERT_EQ(send(cl.fd(), garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
        auto deadline = Clock::now() + 10s;
        // Sleeps instead of pumping: the bytes must be waiting in the socket, still unprocessed,
        // so that the direct qz_tcp_read below is the call that meets the bad data.
        while (Unread(sock) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(Unread(sock), 0);

        qz_module_t *m = h.module();
        EXPECT_EQ(qz_tcp_read(m, sock, 0), nullptr);
        qz_module_output_t *out = qz_tcp_get_output(m, sock, 8);
        ASSERT_NE(out, nullptr);
        // Output is appended after the bytes already queued, at bufstart + buflen, and buflen then
        // grows by the 6 bytes copied. That stays within the 8 asked for.
        memcpy(out->buf + out->bufstart + out->buflen, "answer", 6);
        out->buflen += 6;
        EXPECT_EQ(qz_tcp_write(m, sock, 0), nullptr);
        // The same connection and the same output buffer must still be there after both failed
        // calls, because a caller may be holding these pointers.
        EXPECT_EQ(OnlyConn(h), conn);
        EXPECT_EQ(qz_tcp_get_output(m, sock, 0), out);
        EXPECT_EQ(qz_tcp_conn_is_read_eof(m, sock), 1);
        EXPECT_EQ(qz_tcp_conn_is_write_eof(m, sock), 1);
        // The failure has only queued a disconnect event so far. The connection is removed when
        // the pump below delivers it.
        EXPECT_GE(h.Pending(QZ_EVENT_DISCONNECT), 1);

        EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
        EXPECT_EQ(h.tcp()->active_connections, 0u);
        // The next client expects an echo, so the Behaviour has to take over again first.
        b.hands_off = false;
        ExpectServesTheNextClient(h, port);
    }
}

// A peer that starts a handshake and never finishes it holds its connection
// and TLS state only until the handshake timeout (the connect timeout); one
// whose handshake finished is not touched by it. A pause over the deadline
// does not make the stalled one stay.
TEST(TcpTls, StalledHandshakeIsClosedAtItsDeadline)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const std::string hello = ClientHello();
    const struct {
        const char *name;
        size_t bytes;
        bool paused;
    } cases[] = {
        {"nothing sent", 0, false},
        {"half the hello", hello.size() / 2, false},
        {"the whole hello", hello.size(), false},
        {"the whole hello, paused over the deadline", hello.size(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(TlsBlock(port, "    RequireCert FALSE\n")), "");
        // Set before either client connects, so that the 300 ms limit applies to both of them.
        qz::net::set_connect_timeout(h.tcp(), apr_time_from_msec(300));
        TlsClient done("127.0.0.1", port, certs.ca_cert);
        done.outgoing = "ping";
        ASSERT_TRUE(h.PumpUntil([&] { return done.failed || done.got == "ping"; }, 10s, [&] { done.Step(); }));
        Client stalled("127.0.0.1", port);
        // The finished client connected first, so the stalled one is the last in the list. The
        // wait below relies on that order when it looks at connections.last.
        ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 2; }));
        if (c.bytes > 0) {
            ASSERT_EQ(stalled.Send(hello.substr(0, c.bytes)), c.bytes);
            ASSERT_TRUE(h.PumpUntil([&] { return Unread(h.tcp()->connections.last->sock) == 0; }));
        }
        if (c.paused) {
            qzhost_pause_module(h.raw(), "t");
            // 600 ms is twice the 300 ms limit, so the deadline passes well inside the pause. The
            // pump's result is not checked because the call only lets that time go by.
            auto resume_at = Clock::now() + 600ms;
            h.PumpUntil([&] { return Clock::now() >= resume_at; });
            // While the module is paused the overdue connection is still counted. It goes only
            // after the resume.
            EXPECT_EQ(h.tcp()->active_connections, 2u);
            qzhost_resume_module(h.raw(), "t");
        }
        EXPECT_TRUE(h.PumpUntil([&] { return stalled.eof; }, 10s, [&] { stalled.Drain(); }));
        EXPECT_TRUE(h.Logged("not finished within"));
        EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 1; }));
        // Its own deadline has passed too: the finished one still answers.
        done.outgoing += "pong";
        // The client's received bytes accumulate, so the second echo makes "pingpong" out of the
        // earlier "ping".
        EXPECT_TRUE(h.PumpUntil([&] { return done.failed || done.got == "pingpong"; }, 10s, [&] { done.Step(); }));
        EXPECT_FALSE(done.eof);
    }
}

// In discard mode the bytes read are gone for good; the connection stays, and what comes after
// the switch back arrives as usual.
TEST(TcpTls, DiscardModeDropsWhatArrivesAndKeepsTheConnection)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const std::string dropped = Pattern(5000);  // several discard chunks, and a TLS record over them
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Behaviour b;
        b.mode = Mode::Collect;
        b.discard = true;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(tls ? TlsBlock(port, "    RequireCert FALSE\n")
                              : "    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n"),
                  "");
        std::unique_ptr<Client> plain;
        std::unique_ptr<TlsClient> secure;
        // The plain and TLS clients send in different ways. These three callables hide the
        // difference, so one sequence of checks serves both.
        std::function<void()> step;
        std::function<void(const std::string &)> send;
        std::function<bool()> all_sent;
        if (tls) {
            secure = std::make_unique<TlsClient>("127.0.0.1", port, certs.ca_cert);
            step = [&] { secure->Step(); };
            send = [&](const std::string &d) { secure->outgoing += d; };
            // The TLS client only queues data in outgoing and sends it while stepping, so its
            // progress has to be compared with the total queued.
            all_sent = [&] { return secure->sent == secure->outgoing.size(); };
        } else {
            plain = std::make_unique<Client>("127.0.0.1", port);
            step = [] {};
            send = [&](const std::string &d) { ASSERT_EQ(plain->Send(d), d.size()); };
            all_sent = [] { return true; };
        }
        send(dropped);
        ASSERT_TRUE(h.PumpUntil(
            [&] {
                // An empty socket alone proves little, since it is also empty before anything
                // arrives. At least one read event must have happened and, under TLS, no decrypted
                // bytes may be left in OpenSSL, or they would be delivered after discard is
                // switched off.
                qz_tcp_conn_t *conn = OnlyConn(h);
                return all_sent() && conn != nullptr && b.read_events > 0 && Unread(conn->sock) == 0 &&
                       (conn->ssl == nullptr || SSL_pending(conn->ssl) == 0);
            },
            10s, step));
        EXPECT_EQ(b.received, "");
        qz_tcp_conn_t *conn = OnlyConn(h);
        ASSERT_NE(conn, nullptr);
        // Throwing the bytes away must not be taken for the peer's end of stream.
        EXPECT_EQ(conn->read_eof, 0);
        // Discarding may leave the connection without an input buffer at all, so a null one is
        // accepted as well as an empty one.
        EXPECT_TRUE(conn->input == nullptr || conn->input->buflen == 0);
        b.discard = false;
        send("kept");
        EXPECT_TRUE(h.PumpUntil([&] { return b.received.size() >= 4; }, 10s, step));
        EXPECT_EQ(b.received, "kept");
    }
}

// A TLS reader that stops reading behind a small send buffer: the module's TLS writes meet
// WANT_WRITE, are retried from a buffer that moved and grew meanwhile, and all arrives intact.
TEST(TcpTls, ReaderBehindASmallSendBufferGetsEverythingOnceItReads)
{
    const qztest::TestCerts &certs = qztest::GetTestCerts();
    const size_t total = 4 << 20;
    const std::string data = Pattern(total);
    Behaviour b;
    apr_socket_t *conn_sock = nullptr;
    // Replaces the echo: it consumes the whole input by moving bufstart past it and zeroing
    // buflen, and keeps the socket for the test's own writes. A non-null conn_sock also tells the
    // wait below that "go" has arrived.
    b.on_input = [&](qz_module_t *, apr_socket_t *s, qz_module_input_t *in) {
        in->bufstart += in->buflen;
        in->buflen = 0;
        conn_sock = s;
    };
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(TlsBlock(port, "    RequireCert FALSE\n    TcpSendStallDetect TRUE\n    BufferSize 4113\n")), "");
    TlsClient c("127.0.0.1", port, certs.ca_cert);
    c.outgoing = "go";
    ASSERT_TRUE(h.PumpUntil([&] { return c.failed || conn_sock != nullptr; }, 10s, [&] { c.Step(); }));
    ASSERT_FALSE(c.failed);
    apr_os_sock_t fd = -1;
    apr_os_sock_get(&fd, conn_sock);
    int small = 4096;
    // The send buffer is shrunk only after the handshake and the first input, so it constrains
    // just the bulk write that follows.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // The client is not stepped during this call, so it reads nothing while 4194304 bytes are
    // queued and the socket fills up.
    QueueAndWrite(h.module(), conn_sock, data);
    ASSERT_NE(OnlyConn(h), nullptr);
    EXPECT_GT(OnlyConn(h)->output->buflen, 0u) << "the reader has not read: output waits";
    EXPECT_TRUE(h.Logged("WANT_WRITE during SSL write"));
    EXPECT_TRUE(h.Logged("TCP send buffer full for 127.0.0.1:"));
    EXPECT_TRUE(h.PumpUntil([&] { return c.failed || c.got.size() >= total; }, 60s, [&] { c.Step(); }));
    EXPECT_FALSE(c.failed);
    EXPECT_TRUE(c.got == data);
    EXPECT_EQ(OnlyConn(h)->output->buflen, 0u);
    // Each blocked write must be matched by one resume. Equal counts show that no stall was left
    // open or reported as ended twice.
    EXPECT_EQ(h.Count(" - write resumed after "), h.Count("- write blocked"));
    // WANT_WRITE is a request to retry, so it must not be logged as a failed write.
    EXPECT_FALSE(h.Logged("couldn't write to SSL socket"));
}

TEST(TcpTls, ProbeRecognisesATlsRecordAtTheFirstUnconsumedByte)
{
    Behaviour b;
    // The callback consumes nothing, so all 7 bytes stay in the input buffer for the probe.
    b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start("    ListenAddr 127.0.0.1:" + std::to_string(port) + "\n"), "");
    Client c("127.0.0.1", port);
    // The length is given explicitly because the data contains a zero byte, where a plain C string
    // would end. It is two ordinary bytes and a 5-byte TLS record header, 7 in all.
    c.Send(std::string("xx\x16\x03\x01\x00\x05", 7));
    ASSERT_TRUE(h.PumpUntil(
        [&] { return OnlyConn(h) != nullptr && OnlyConn(h)->input != nullptr && OnlyConn(h)->input->buflen == 7; }));
    apr_socket_t *sock = OnlyConn(h)->sock;
    EXPECT_FALSE(qz_tcp_probe_input_protocol(h.module(), sock));
    // Consumes the two leading bytes: bufstart moves on by 2 and buflen drops from 7 to 5, so the
    // end of the data stays put. The first unconsumed byte is now the start of the record header,
    // and the probe's answer changes from false to true.
    OnlyConn(h)->input->bufstart += 2;
    OnlyConn(h)->input->buflen -= 2;
    EXPECT_TRUE(qz_tcp_probe_input_protocol(h.module(), sock));
}

}  // namespace
