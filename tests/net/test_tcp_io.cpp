// Listening, accepting, reads, writes, disconnects and idle detection on the
// real event loop, with clients on loopback.
#include "tcp_module.h"

#include <netdb.h>

using namespace tcptest;
using namespace std::chrono_literals;

namespace {

// Builds one directive line of the module configuration. The extra text is appended as it is, so
// each directive in it brings its own indentation and newline, and results can be joined to listen
// on several addresses.
std::string Listen(const std::string &addr, uint16_t port, const std::string &extra = "")
{
    return "    ListenAddr " + addr + ":" + std::to_string(port) + "\n" + extra;
}

// Returns null both for no connection and for more than one. That lets it serve as a wait
// condition and guards tests that would otherwise pick an arbitrary connection.
qz_tcp_conn_t *OnlyConn(Host &h)
{
    qz_tcp_conn_t *c = h.tcp()->connections.first;
    return c != nullptr && c == h.tcp()->connections.last ? c : nullptr;
}

TEST(TcpIo, EchoesOverBothLoopbackFamilies)
{
    const struct {
        const char *listen, *ip;
        bool v6;
    } cases[] = {{"127.0.0.1", "127.0.0.1", false}, {"[::1]", "::1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        if (c.v6 && !HaveIpv6Loopback()) {
            std::printf("IPv6 case skipped: no IPv6 loopback here\n");
            continue;
        }
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(Listen(c.listen, port)), "");
        Client cl(c.ip, port, c.v6);
        // The kernel completes the handshake from the listen queue, so the client is connected
        // before the event loop has run and accepted it.
        ASSERT_TRUE(cl.connected());
        cl.Send("hello transport");
        // The server runs only while the host is pumped, and the client must read in the same loop
        // to see the echo. The text is 15 bytes long.
        EXPECT_TRUE(h.PumpUntil([&] { return cl.got.size() >= 15; }, 10s, [&] { cl.Drain(); }));
        EXPECT_EQ(cl.got, "hello transport");
        ASSERT_NE(OnlyConn(h), nullptr);
        apr_socket_t *sock = OnlyConn(h)->sock;
        // An accepted peer is named by its own address.
        sockaddr_storage local{};
        socklen_t len = sizeof(local);
        // The client's local address is the server's remote one. The kernel chose the port, so it
        // has to be asked for.
        getsockname(cl.fd(), reinterpret_cast<sockaddr *>(&local), &len);
        unsigned cport = ntohs(c.v6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                    : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        // IPv6 addresses are put in brackets so that the colon before the port stays distinct from
        // those in the address.
        std::string expected = c.v6 ? "[::1]:" + std::to_string(cport) : "127.0.0.1:" + std::to_string(cport);
        EXPECT_EQ(qz_tcp_get_remote_conn_str(h.module(), sock), expected);
        qz_module_input_t *in = qz_tcp_get_input(h.module(), sock);
        ASSERT_NE(in, nullptr);
        // The string stored with the input is the bare address, without the port and brackets of
        // the connection name.
        EXPECT_STREQ(static_cast<const char *>(qz_module_input_data_get(in, "qz_module_recv_from_str")), c.ip);
        EXPECT_EQ(in->inputfunc, h.module()->input.inputfunc);
    }
}

TEST(TcpIo, ListensOnEveryAddressOfTheHost)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("localhost", port)), "");
    addrinfo hints{}, *res = nullptr;
    // Without a socket type getaddrinfo lists each address once per type, and the count would no
    // longer match the listeners.
    hints.ai_socktype = SOCK_STREAM;
    ASSERT_EQ(getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &res), 0);
    int addresses = 0;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next)
        addresses++;
    freeaddrinfo(res);
    int listeners = 0;
    // A null start gives the first listener and null ends the walk. Each listener carries the
    // configured name and port, and only its ip differs.
    for (qz_tcp_lsnr_t *l = qz_tcp_get_next_listener(h.module(), nullptr); l != nullptr;
         l = qz_tcp_get_next_listener(h.module(), l)) {
        listeners++;
        EXPECT_STREQ(l->hostname, "localhost");
        EXPECT_EQ(l->port, port);
        EXPECT_EQ(qz_socket_get_type(qz_get_listener_socket(l)), QZ_SOCKET_TYPE_LISTENER);
        if (strchr(l->ip, ':') != nullptr) {
            apr_int32_t on = 0;
            apr_socket_opt_get(l->sock, APR_IPV6_V6ONLY, &on);
            // An IPv6 wildcard or dual-stack socket could otherwise claim the IPv4 side of the
            // port as well, and the listeners of the two families would collide.
            EXPECT_EQ(on, 1);
        }
    }
    EXPECT_EQ(listeners, addresses);
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_tcp_status_t *st = qz_tcp_get_status_report(pool, h.tcp());
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->listener_count, listeners);
    EXPECT_STREQ(st->listeners[0].hostname, "localhost");
    EXPECT_EQ(st->connection_count, 0);
    // Without a MaxConnections directive the limit is the largest 32-bit unsigned value.
    EXPECT_EQ(st->max_connections, 4294967295u);
    // The report lives in this pool, so the pool goes only after the last look at st.
    apr_pool_destroy(pool);
}

// A socket that keeps the port busy on one address.
int Occupy(const char *ip, uint16_t port, bool v6)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
        int one = 1;
        // Restricts the socket to IPv6, so the IPv4 side of the same port stays free.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        a.sin6_port = htons(port);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        a.sin_port = htons(port);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    EXPECT_EQ(rc, 0);
    // On Linux a listening socket holds its port even against a bind that sets SO_REUSEADDR. The
    // caller owns the returned descriptor and closes it.
    listen(fd, 1);
    return fd;
}

TEST(TcpIo, BusyAddressIsSkippedAndNoAddressAtAllRelistensAfterASecond)
{
    uint16_t port = FreePort();
    if (!HaveIpv6Loopback()) {
        std::printf("IPv6 fall-back case skipped: no IPv6 loopback here\n");
    } else {
        Behaviour b;
        Host h(&b);
        int busy = Occupy("127.0.0.1", port, false);
        ASSERT_EQ(h.Start(Listen("127.0.0.1", port) + Listen("[::1]", port)), "");
        EXPECT_EQ(qz_get_connection_count(h.tcp()), 0);
        ASSERT_NE(h.tcp()->listeners.first, nullptr);
        // First and last being the same non-null record means exactly one listener was made.
        EXPECT_EQ(h.tcp()->listeners.first, h.tcp()->listeners.last);
        EXPECT_STREQ(h.tcp()->listeners.first->ip, "::1");
        EXPECT_TRUE(h.Logged("couldn't bind listening socket to 127.0.0.1:" + std::to_string(port)));
        // One working address is enough: the busy one is logged and left out, and no retry is
        // queued for it.
        EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 0);
        close(busy);
    }
    {
        Behaviour b;
        Host h(&b);
        int busy = Occupy("127.0.0.1", port, false);
        ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
        EXPECT_EQ(h.tcp()->listeners.first, nullptr);
        EXPECT_TRUE(h.Logged("couldn't listen on any of the configured hosts!"));
        EXPECT_TRUE(h.Logged("retrying in 1 sec"));
        EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 1);
        // Freeing the port lets the queued retry succeed.
        close(busy);
        auto t0 = Clock::now();
        EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->listeners.first != nullptr; }, 5s));
        // The retry was scheduled inside Start, a little before t0 was taken, so slightly less
        // than its full second remains. The 900 ms bound allows for that and still rules out an
        // immediate retry.
        EXPECT_GE(Clock::now() - t0, 900ms);
        EXPECT_EQ(b.reconnect_events, 1);
    }
}

TEST(TcpIo, PeerSendingOneByteAtATime)
{
    Behaviour b;
    // A record is complete at 8 bytes; fewer mark the input stalled.
    b.on_input = [&](qz_module_t *, apr_socket_t *, qz_module_input_t *in) {
        // Takes whole records only and moves start and length together, so that bufstart keeps
        // pointing at the first unread byte.
        while (in->buflen >= 8) {
            b.received.append(in->buf + in->bufstart, 8);
            in->bufstart += 8;
            in->buflen -= 8;
        }
        // Recomputed on each call, so the mark goes away once the remaining bytes complete a
        // record.
        in->stalled = in->buflen > 0;
    };
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c("127.0.0.1", port);
    std::string data = Pattern(256);
    for (size_t i = 0; i < data.size(); i++) {
        ASSERT_EQ(c.Send(data.substr(i, 1)), 1u);
        // Integer division rounds down to whole records: after 8 bytes want is 8, after 13 it is
        // still 8, after 16 it is 16.
        size_t want = (i + 1) / 8 * 8;
        // The loop is pumped only when a record is due. No further byte is sent until it has
        // arrived, so waiting for an exact size cannot overshoot. 256 bytes make 32 records and
        // leave no remainder.
        if (want > b.received.size()) {
            ASSERT_TRUE(h.PumpUntil([&] { return b.received.size() == want; })) << i;
        }
    }
    EXPECT_EQ(b.received, data);
}

// The same 7 bytes end in two ways: a handler that takes them leaves nothing to warn about, while
// bytes held in a stalled input are dropped with a warning that gives their number.
TEST(TcpIo, PeerClosingMidMessage)
{
    const struct {
        const char *name;
        bool stall;
        bool discard_warning;
    } cases[] = {{"complete input is worked on, then closed", false, false},
                 {"a stalled partial record is discarded", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        b.mode = c.stall ? Mode::Hold : Mode::Collect;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
        Client cl("127.0.0.1", port);
        cl.Send("partial");
        cl.Close();
        // The total is part of the condition because the active count is also 0 before the
        // connection is accepted, and the wait would end too early.
        ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->total_connections == 1 && h.tcp()->active_connections == 0; }));
        EXPECT_EQ(h.tcp()->connections.first, nullptr);
        EXPECT_EQ(b.received, c.stall ? "" : "partial");
        EXPECT_EQ(h.Logged("Discarding '7' bytes from 127.0.0.1:"), c.discard_warning);
    }
}

TEST(TcpIo, PeerResetIsLoggedAndBytesReadBeforeStayAvailable)
{
    Behaviour b;
    bool saw_eof_with_bytes = false;
    b.on_input = [&](qz_module_t *m, apr_socket_t *s, qz_module_input_t *in) {
        // Work on the bytes only once the reset was seen.
        if (qz_tcp_conn_is_read_eof(m, s) == 1) {
            // The buffer must still hold all five bytes when the handler first sees the end of
            // input. Taking them here lets the connection close.
            saw_eof_with_bytes = in->buflen == 5;
            b.received.append(in->buf + in->bufstart, in->buflen);
            in->bufstart += in->buflen;
            in->buflen = 0;
        }
    };
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c("127.0.0.1", port);
    c.Send("hello");
    // The bytes have to be in the module's buffer before the reset is sent, because a reset can
    // discard data still waiting in the kernel.
    ASSERT_TRUE(h.PumpUntil(
        [&] { return OnlyConn(h) != nullptr && OnlyConn(h)->input != nullptr && OnlyConn(h)->input->buflen == 5; }));
    c.Reset();
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
    EXPECT_TRUE(h.Logged("TCP connection closed from 127.0.0.1:"));
    EXPECT_TRUE(saw_eof_with_bytes);
    EXPECT_EQ(b.received, "hello");
}

TEST(TcpIo, InputIsCompactedOnlyWhenLessThanThirtyPercentIsFree)
{
    // With a buffer of 1000, start 800 and length 100 leave 100 bytes at the end, 10 percent, so
    // the data moves to the front. 500 and 100 leave 400 and nothing moves. With 700 and 0 exactly
    // 30 percent is left, yet the start goes back to 0 because there is nothing to keep.
    const struct {
        uint32_t start, len;
        uint32_t start_after;
    } cases[] = {{800, 100, 0}, {500, 100, 500}, {700, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        Behaviour b;
        // The empty handler leaves all input in the buffer, so its layout changes only through the
        // test and the transport.
        b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start("    BufferSize 1000\n" + Listen("127.0.0.1", port)), "");
        Client cl("127.0.0.1", port);
        cl.Send("x");
        // The first byte brings the input record into being; until then the connection may have
        // none to arrange.
        ASSERT_TRUE(h.PumpUntil([&] {
            return OnlyConn(h) != nullptr && OnlyConn(h)->input != nullptr && OnlyConn(h)->input->buflen == 1;
        }));
        qz_module_input_t *in = OnlyConn(h)->input;
        // The offsets written below assume this size, hence the fatal check before the copy.
        ASSERT_EQ(in->bufsize, 1000u);
        std::string kept = Pattern(c.len);
        memcpy(in->buf + c.start, kept.data(), c.len);
        in->bufstart = c.start;
        in->buflen = c.len;
        cl.Send("y");
        // The read that fetches this byte is what may compact the buffer. The handler takes
        // nothing, so the length grows by exactly one.
        ASSERT_TRUE(h.PumpUntil([&] { return in->buflen == c.len + 1; }));
        EXPECT_EQ(in->bufstart, c.start_after);
        // Checks the content as well as the offsets: the pattern must survive the move and the new
        // byte must follow it directly.
        EXPECT_EQ(std::string(in->buf + in->bufstart, in->buflen), kept + "y");
    }
}

TEST(TcpIo, OutputRoomIsMadeByMovingOrByGrowingInWholeSteps)
{
    // In the third case 3000 + 1000 + 3000 is 7000 and too much, but without the consumed front
    // 1000 + 3000 is 4000 and fits in 4113. In the last, 4113 + 8226 is 12339, exactly three
    // steps, and one more is added to make four.
    const struct {
        size_t start, len, size;
        size_t bufsize_after;
    } cases[] = {
        {0, 4100, 100, 2 * 4113},  // (4100 + 100) / 4113 + 1 steps
        {0, 0, 5000, 2 * 4113},
        {3000, 1000, 3000, 4113},   // fits once moved to the front
        {0, 4113, 8226, 4 * 4113},  // a whole step more, even when the need is a multiple
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Behaviour b;
        b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start("    BufferSize 4113\n" + Listen("127.0.0.1", port)), "");
        Client cl("127.0.0.1", port);
        ASSERT_TRUE(h.PumpUntil([&] { return OnlyConn(h) != nullptr; }));
        apr_socket_t *sock = OnlyConn(h)->sock;
        qz_module_output_t *out = qz_tcp_get_output(h.module(), sock, 0);
        ASSERT_EQ(out->bufsize, 4113u);
        std::string pending = Pattern(c.len);
        // The pending bytes are placed by hand at the wanted offset, so they fit the first buffer
        // in every case, and no write to the socket takes part.
        memcpy(out->buf + c.start, pending.data(), c.len);
        out->bufstart = c.start;
        out->buflen = c.len;
        // The returned pointer replaces the old one, since growing may give the connection another
        // record. Callers must not go on using the pointer they had before the call.
        out = qz_tcp_get_output(h.module(), sock, c.size);
        EXPECT_EQ(out->bufsize, c.bufsize_after);
        EXPECT_EQ(out->bufstart, 0u);
        EXPECT_GE(QZ_BUFFER_AVAIL(out), c.size);
        EXPECT_EQ(std::string(out->buf, out->buflen), pending);
        EXPECT_EQ(OnlyConn(h)->output, out);
        // A size that cannot be had is an error, not a wrapped small buffer.
        std::string error;
        // With 4100 bytes pending, the sum with this size would wrap round in 64 bits to 4089,
        // which looks as if it fitted into 4113.
        QZ_TRY
        {
            qz_tcp_get_output(h.module(), sock, UINT64_MAX - 10);
        }
        QZ_CATCH(e)
        {
            error = qz_exception_get_message(e, 0);
        }
        QZ_END_TRY;
        EXPECT_NE(error, "");
        // The failed request must leave the connection with the record it had.
        EXPECT_EQ(OnlyConn(h)->output, out);
    }
}

// A failed check is reported with the expression that names what was wrong.
TEST(TcpIo, FailedChecksNameTheirExpression)
{
    Behaviour b;
    b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start("    BufferSize 4113\n" + Listen("127.0.0.1", port)), "");
    Client cl("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return OnlyConn(h) != nullptr; }));
    qz_module_t *module = h.module();
    apr_socket_t *sock = OnlyConn(h)->sock;
    // Each call breaks exactly one check. The expression is compared as text, so renaming a
    // variable inside a checked condition changes what this table has to say.
    const struct {
        const char *expression;
        std::function<void()> call;
    } cases[] = {
        {"increment > 0",
         [&] {
             // The configured buffer size is the growth step. The request of 100000 is far beyond
             // the 4113 bytes at hand, so growth is needed and the step of 0 is noticed. The old
             // value is put back at once for the cases that follow.
             uint32_t keep = module->input.bufsize;
             module->input.bufsize = 0;
             EXPECT_EQ(qz_tcp_get_output(module, sock, 100000), nullptr);
             module->input.bufsize = keep;
         }},
        {"idx < tcp->conn_opaque_size",
         [&] { qz_tcp_set_conn_opaque_ptr(module, sock, h.tcp()->conn_opaque_size, &b); }},
        {"idx < tcp->host_opaque_size",
         [&] {
             // An index equal to the size is the first one out of range, so this tests the edge
             // itself.
             qz_tcp_host_t *host = h.tcp()->hostlists.first->active_hosts.first;
             EXPECT_EQ(qz_tcp_get_host_opaque_ptr(h.tcp(), host, h.tcp()->host_opaque_size), nullptr);
         }},
        {"module->tcp->ssl_ctx == NULL",
         [&] {
             // The first call fills the empty slot and passes; the second finds it taken and is
             // the one failure counted.
             qz_tcp_set_ssl_ctx(module, qz_ssl_ctx_init(module, 0));
             qz_tcp_set_ssl_ctx(module, qz_ssl_ctx_init(module, 0));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        // The counter runs on through the process, so each case compares with its value just
        // before the call.
        int failures = qzhost_assertion_failures();
        c.call();
        EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
        qztest::ExpectAssertionFailures(1);
        // The text before and the newline after the expression make sure the whole expression is
        // matched and not just a part of it.
        EXPECT_TRUE(h.Logged(std::string("(): ") + c.expression + "\n")) << h.Log();
    }
}

TEST(TcpIo, PeerThatStopsReadingStallsTheSendAndTheOutputGrows)
{
    // 8 MiB is meant to exceed what the loopback socket buffers take in while the client is not
    // reading.
    const size_t total = 8 << 20;
    const std::string data = Pattern(total);
    Behaviour b;
    apr_socket_t *conn_sock = nullptr;
    // Consumes the request so that no input is left over, and keeps the socket the test writes to
    // later.
    b.on_input = [&](qz_module_t *, apr_socket_t *s, qz_module_input_t *in) {
        in->bufstart += in->buflen;
        in->buflen = 0;
        conn_sock = s;
    };
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port, "    TcpSendStallDetect TRUE\n    BufferSize 4113\n")), "");
    Client c("127.0.0.1", port);
    c.Send("go");
    ASSERT_TRUE(h.PumpUntil([&] { return conn_sock != nullptr; }));
    // Queue everything at once: the output record has to grow.
    QueueAndWrite(h.module(), conn_sock, data);
    qz_module_output_t *out = OnlyConn(h)->output;
    EXPECT_EQ(out->bufsize % 4113, 0u) << "grown in whole steps";
    // The kernel took only part of the data, and the rest waits in the output record.
    EXPECT_GT(out->buflen, 0u);
    // The client must not drain yet; reading now could free the send buffer before the stall is
    // noticed.
    ASSERT_TRUE(h.PumpUntil([&] { return h.Logged("TCP send buffer full for 127.0.0.1:"); }));
    size_t blocked = h.Count("- write blocked");
    EXPECT_TRUE(h.PumpUntil([&] { return c.got.size() >= total; }, 30s, [&] { c.Drain(); }));
    // A plain comparison, so a mismatch does not print two strings of 8 MiB.
    EXPECT_TRUE(c.got == data);
    // Every block is followed by one resume line.
    EXPECT_GE(blocked, 1u);
    // Counted again after the drain, since further blocks may have happened during it; each needs
    // its own resume line.
    EXPECT_EQ(h.Count(" - write resumed after "), h.Count("- write blocked"));
    EXPECT_TRUE(h.Logged(" seconds"));
    EXPECT_EQ(OnlyConn(h)->output->buflen, 0u);
}

TEST(TcpIo, WriteToAResetPeerEndsTheConnectionNotTheProcess)
{
    Behaviour b;
    b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c("127.0.0.1", port);
    c.Send("x");
    ASSERT_TRUE(h.PumpUntil(
        [&] { return OnlyConn(h) != nullptr && OnlyConn(h)->input != nullptr && OnlyConn(h)->input->buflen == 1; }));
    apr_socket_t *sock = OnlyConn(h)->sock;
    // Once the read has taken the reset, a write meets a broken pipe.
    c.Reset();
    // The byte x is never taken by the handler, so the connection is not closed yet and sock can
    // still be used after the end of input was seen.
    ASSERT_TRUE(h.PumpUntil([&] { return qz_tcp_conn_is_read_eof(h.module(), sock) == 1; }));
    const std::string chunk = Pattern(65536);
    // Stops as soon as the write side is marked as ended. The bound of 50 turns a missing error
    // into a failed check instead of an endless loop.
    for (int i = 0; i < 50 && qz_tcp_conn_is_write_eof(h.module(), sock) == 0; i++) {
        // Room is asked for before each copy and the pointer fetched anew, as the output record
        // may have grown or moved.
        qz_module_output_t *out = qz_tcp_get_output(h.module(), sock, chunk.size());
        memcpy(out->buf + out->bufstart + out->buflen, chunk.data(), chunk.size());
        out->buflen += chunk.size();
        qz_tcp_write(h.module(), sock, 0);
    }
    EXPECT_EQ(qz_tcp_conn_is_write_eof(h.module(), sock), 1);
    EXPECT_TRUE(h.Logged("send failed: Broken pipe"));
    // Nobody will ever consume the byte in the input, so marking it stalled is what lets the
    // waiting disconnect finish.
    OnlyConn(h)->input->stalled = 1;
    EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
}

TEST(TcpIo, MaxConnectionsRefusesAndReportsAPeerOnlyOnce)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port, "    MaxConnections 2\n")), "");
    Client c1("127.0.0.1", port), c2("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 2; }));
    Client c3("127.0.0.1", port);
    // A refused peer is accepted and then closed, so it sees an end of file at once and does not
    // wait in the listen queue.
    EXPECT_TRUE(h.PumpUntil([&] { return c3.eof; }, 10s, [&] { c3.Drain(); }));
    EXPECT_TRUE(h.Logged("Number of allowed active connections(2) reached: 2. Refusing connection from 127.0.0.1"));
    Client c4("127.0.0.1", port);
    EXPECT_TRUE(h.PumpUntil([&] { return c4.eof; }, 10s, [&] { c4.Drain(); }));
    // The second refused client has another port but the same address, and the message is still
    // logged once. The address alone therefore decides whether a refusal is reported.
    EXPECT_EQ(h.Count("Refusing connection from"), 1u) << "a refused peer cannot flood the log";
    EXPECT_EQ(h.tcp()->active_connections, 2u);
    // A connection that closes makes room again.
    c1.Close();
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 1; }));
    Client c5("127.0.0.1", port);
    c5.Send("ok");
    // An echo proves more than a connect would, because the kernel completes the connect for a
    // peer that is refused afterwards too.
    EXPECT_TRUE(h.PumpUntil([&] { return c5.got == "ok"; }, 10s, [&] { c5.Drain(); }));
}

TEST(TcpIo, AllowAndBlockListsForBothFamilies)
{
    const struct {
        const char *listen, *client;
        bool v6;
        // An allow list that does not match refuses, and several AllowIp lines add up. A block
        // list that does not match lets the peer in, and a matching block wins over a matching
        // allow. Networks may be given as a prefix length or as a netmask.
        const char *filters;
        bool refused;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false, "    BlockIP 127.0.0.0/8\n", true},
        {"127.0.0.1", "127.0.0.1", false, "    AllowIp 10.0.0.0/8\n", true},
        {"127.0.0.1", "127.0.0.1", false, "    AllowIp 10.0.0.0/8\n    AllowIp 127.0.0.1\n", false},
        {"127.0.0.1", "127.0.0.1", false, "    BlockIP 127.0.0.1\n    AllowIp 127.0.0.0/255.0.0.0\n", true},
        {"127.0.0.1", "127.0.0.1", false, "    BlockIP 10.0.0.0/8\n", false},
        {"[::1]", "::1", true, "    BlockIP ::1/128\n", true},
        {"[::1]", "::1", true, "    AllowIp fe80::/10\n", true},
        {"[::1]", "::1", true, "    AllowIp ::1\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " with " + c.filters);
        if (c.v6 && !HaveIpv6Loopback()) {
            std::printf("IPv6 case skipped: no IPv6 loopback here\n");
            continue;
        }
        Behaviour b;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(Listen(c.listen, port, c.filters)), "");
        Client cl(c.client, port, c.v6);
        cl.Send("hi");
        if (c.refused) {
            // Both outcomes are seen from the client's side: an end of file means refused, the
            // echo means admitted.
            EXPECT_TRUE(h.PumpUntil([&] { return cl.eof; }, 10s, [&] { cl.Drain(); }));
            EXPECT_TRUE(h.Logged(std::string("Refusing connection from ") + c.client));
            EXPECT_EQ(h.tcp()->active_connections, 0u);
            EXPECT_EQ(h.tcp()->connections.first, nullptr);
        } else {
            EXPECT_TRUE(h.PumpUntil([&] { return cl.got == "hi"; }, 10s, [&] { cl.Drain(); }));
        }
    }
}

TEST(TcpIo, IdleConnectionsAreClosedAndOneDetectionChainRuns)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port, "    ConnectionIdleTimeout 15\n")), "");
    // The detection chain starts with the first connection and not with the listener.
    EXPECT_EQ(h.Pending(QZ_EVENT_TCP_IDLE_DETECT), 0);
    // Connections that come and go within one period leave one chain.
    for (int i = 0; i < 3; i++) {
        Client c("127.0.0.1", port);
        ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 1; }));
        // The event left by an earlier round is still queued when the next connection arrives, so
        // the count would climb to 3 if each accept added its own.
        EXPECT_EQ(h.Pending(QZ_EVENT_TCP_IDLE_DETECT), 1);
        c.Close();
        ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 0; }));
    }
    Client quiet("127.0.0.1", port), busy("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 2; }));
    EXPECT_EQ(h.Pending(QZ_EVENT_TCP_IDLE_DETECT), 1);
    qz_tcp_conn_t *first = h.tcp()->connections.first;
    // 16 seconds is just past the limit of 15. Setting the time back and calling the handler
    // directly saves the test from waiting.
    first->last_activity = apr_time_now() - apr_time_from_sec(16);
    qz_event_tcp_idle_detect(h.module());
    EXPECT_TRUE(h.Logged("Connection closed due to inactivity - 127.0.0.1:"));
    EXPECT_EQ(h.tcp()->active_connections, 1u);
    EXPECT_TRUE(h.PumpUntil([&] { return quiet.eof; }, 10s, [&] { quiet.Drain(); }));
    busy.Send("still here");
    // The second connection had recent activity, so the same pass must leave it working.
    EXPECT_TRUE(h.PumpUntil([&] { return busy.got == "still here"; }, 10s, [&] { busy.Drain(); }));
}

TEST(TcpIo, PausedModuleReadsNothingUntilResumed)
{
    Behaviour b;
    b.mode = Mode::Collect;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 1; }));
    qzhost_pause_module(h.raw(), "t");
    EXPECT_TRUE(h.Logged("qz_tcp_pause_connections (disabled/not implemented)"));
    apr_socket_t *sock = OnlyConn(h)->sock;
    c.Send("while paused");
    // Waits until all 12 bytes have reached the server's socket. Otherwise the checks below could
    // pass only because nothing had arrived yet.
    ASSERT_TRUE(h.PumpUntil([&] { return Unread(sock) == 12; }));
    // A poll step runs while the bytes wait; paused, it looks at no socket.
    int reads = b.read_events, polls = b.poll_events;
    ASSERT_TRUE(h.PumpUntil([&] { return b.poll_events > polls; }));
    ASSERT_TRUE(h.PumpUntilSettled());
    EXPECT_EQ(h.Pending(QZ_EVENT_READ), 0);
    EXPECT_EQ(b.read_events, reads);
    EXPECT_EQ(b.received, "");
    EXPECT_EQ(Unread(sock), 12);
    qzhost_resume_module(h.raw(), "t");
    EXPECT_TRUE(h.PumpUntil([&] { return b.received == "while paused"; }));
}

// A read event that reaches the transport while the module is paused reads nothing: the bytes wait
// for the resume, and only a peer that has gone with nothing unread is closed at once.
TEST(TcpIo, ReadEventWhilePausedLeavesTheBytesForTheResume)
{
    // Data alone stays in the socket, data followed by a close keeps the connection until the
    // resume, and a close with nothing to read ends it during the pause.
    const struct {
        const char *data;
        bool peer_closes;
        bool gone_while_paused;
    } cases[] = {
        {"while paused", false, false},
        {"last words", true, false},
        {"", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.data + (c.peer_closes ? "' and close" : "'"));
        Behaviour b;
        b.mode = Mode::Collect;
        b.read_while_paused = true;
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
        Client cl("127.0.0.1", port);
        ASSERT_TRUE(h.PumpUntil([&] { return OnlyConn(h) != nullptr; }));
        apr_socket_t *sock = OnlyConn(h)->sock;
        qzhost_pause_module(h.raw(), "t");
        std::string data = c.data;
        if (!data.empty()) {
            ASSERT_EQ(cl.Send(data), data.size());
        }
        if (c.peer_closes)
            cl.Close();
        int before = b.read_events;
        // The event is posted by hand, because a paused module's poll step raises none.
        PostEvent(h.module(), QZ_EVENT_READ, sock);
        ASSERT_TRUE(h.PumpUntil([&] { return b.read_events > before; }));
        EXPECT_EQ(b.received, "");
        if (c.gone_while_paused) {
            EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
            // The connection is gone, so sock must not be used again in this round.
            continue;
        }
        ASSERT_NE(OnlyConn(h), nullptr);
        EXPECT_EQ(Unread(sock), static_cast<int>(data.size())) << "nothing was taken from the socket";
        qzhost_resume_module(h.raw(), "t");
        EXPECT_TRUE(h.PumpUntil([&] { return b.received == data; }));
        // The end of the stream lies behind the data, so the close may follow only after
        // everything was received.
        if (c.peer_closes) {
            EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
        }
    }
}

TEST(TcpIo, DisconnectWaitsForUnreadInputUnlessForcedOrStalled)
{
    const struct {
        const char *name;
        int force;
    } cases[] = {{"deferred until stalled", 0}, {"forced", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        // Leaves the ten bytes unread, which is what the unforced disconnect has to wait for.
        b.on_input = [](qz_module_t *, apr_socket_t *, qz_module_input_t *) {};
        Host h(&b);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
        Client cl("127.0.0.1", port);
        cl.Send("0123456789");
        ASSERT_TRUE(h.PumpUntil([&] {
            return OnlyConn(h) != nullptr && OnlyConn(h)->input != nullptr && OnlyConn(h)->input->buflen == 10;
        }));
        apr_socket_t *sock = OnlyConn(h)->sock;
        qz_tcp_socket_disconnect(h.module(), sock, c.force);
        if (c.force == 0) {
            ASSERT_NE(OnlyConn(h), nullptr) << "kept while the module may still parse";
            // The disconnect stays queued and is tried again, so the connection is not forgotten
            // while its input waits.
            EXPECT_GE(h.Pending(QZ_EVENT_DISCONNECT), 1);
            EXPECT_FALSE(h.Logged("Discarding"));
            // A stalled input cannot make progress any more, so the next attempt discards it and
            // closes.
            OnlyConn(h)->input->stalled = 1;
            ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }));
        }
        // In the forced case no event has run since the call, so the connection must be gone by
        // the time it returns.
        EXPECT_EQ(h.tcp()->connections.first, nullptr);
        EXPECT_EQ(h.tcp()->active_connections, 0u);
        EXPECT_TRUE(h.Logged("Discarding '10' bytes from 127.0.0.1:"));
        EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 0) << "an accepted connection is not reconnected";
        EXPECT_TRUE(h.PumpUntil([&] { return cl.eof; }, 10s, [&] { cl.Drain(); }));
    }
}

TEST(TcpIo, LookupIterationSlotsAndStatusReport)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    qz_tcp_t *tcp = h.tcp();
    uint32_t slot = qz_tcp_register_conn_opaque_idx(tcp);
    EXPECT_EQ(slot, 0u);
    apr_socket_t *lsock = tcp->listeners.first->sock;
    EXPECT_EQ(qz_tcp_accept(h.module(), lsock), nullptr) << "nothing pending";
    // Having no one to accept is normal on a non-blocking listener and must not be logged as an
    // error.
    EXPECT_FALSE(h.Logged("couldn't accept connection"));

    Client c1("127.0.0.1", port), c2("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return tcp->active_connections == 2; }));
    apr_socket_t *s1 = tcp->connections.first->sock;
    apr_socket_t *s2 = tcp->connections.last->sock;
    EXPECT_EQ(qz_tcp_accept(h.module(), s1), nullptr) << "not a listener";
    EXPECT_EQ(tcp->active_connections, 2u);
    EXPECT_EQ(qz_socket_get_type(s1), QZ_SOCKET_TYPE_CONNECTION);
    EXPECT_EQ(qz_socket_get_type(lsock), QZ_SOCKET_TYPE_LISTENER);
    EXPECT_EQ(qz_tcp_get_input(h.module(), lsock), nullptr);
    EXPECT_EQ(qz_tcp_get_output(h.module(), lsock, 10), nullptr);
    // A null socket stands for the transport's single client connection. Accepted connections do
    // not count as such, so nothing is found.
    EXPECT_EQ(qz_tcp_get_input(h.module(), nullptr), nullptr) << "no single client connection";
    EXPECT_EQ(qz_tcp_get_current_host(h.module(), s1), nullptr);
    // A socket that is not a connection reports its end, so a caller looping until then stops
    // instead of waiting for data.
    EXPECT_EQ(qz_tcp_conn_is_read_eof(h.module(), lsock), 1);
    EXPECT_FALSE(qz_tcp_conn_is_ssl_enabled(h.module(), s1));

    // Iteration restarts on NULL and tolerates closing the current connection.
    EXPECT_EQ(qz_tcp_get_next_sock(tcp, nullptr), s1);
    EXPECT_EQ(qz_tcp_get_next_sock(tcp, s1), s2);
    EXPECT_EQ(qz_tcp_get_next_sock(tcp, s2), nullptr);
    // Puts the iteration back on s1 before that connection is closed, which is the situation the
    // next lines test.
    EXPECT_EQ(qz_tcp_get_next_sock(tcp, nullptr), s1);
    qz_tcp_socket_close(h.module(), s1);
    // s1 is only a marker here. The walk must go on to s2 without finding s1 in the list or
    // looking into it.
    EXPECT_EQ(qz_tcp_get_next_sock(tcp, s1), s2);

    int marker = 0;
    qz_tcp_set_conn_opaque_ptr(h.module(), s2, slot, &marker);
    EXPECT_EQ(qz_tcp_get_conn_opaque_ptr(h.module(), s2, slot), &marker);
    qz_tcp_set_conn_opaque_ptr(h.module(), lsock, slot, &marker);
    // Storing on a listener has no effect, as only connections have slots.
    EXPECT_EQ(qz_tcp_get_conn_opaque_ptr(h.module(), lsock, slot), nullptr);

    // The report's entries come from the list, whatever the counter says.
    tcp->active_connections = 5;
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_tcp_status_t *st = qz_tcp_get_status_report(pool, tcp);
    // The true count goes back before any check, so that closing the last connection below brings
    // it to 0.
    tcp->active_connections = 1;
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->is_udp, 0);
    ASSERT_EQ(st->listener_count, 1);
    EXPECT_STREQ(st->listeners[0].ip, "127.0.0.1");
    // A listener configured with a numeric address has no host name to report, so readers of the
    // report must expect null here.
    EXPECT_EQ(st->listeners[0].hostname, nullptr);
    EXPECT_EQ(st->listeners[0].port, port);
    ASSERT_EQ(st->connection_count, 1);
    EXPECT_STREQ(st->connections[0].ip, "127.0.0.1");
    // The total counts accepted connections and does not go down when one closes, unlike the list,
    // which holds one entry.
    EXPECT_EQ(st->total_connections, 2u);
    apr_pool_destroy(pool);

    qz_tcp_stop_listening(h.module());
    EXPECT_EQ(tcp->listeners.first, nullptr);
    qz_tcp_socket_close_all(h.module());
    EXPECT_EQ(tcp->connections.first, nullptr);
    EXPECT_EQ(tcp->active_connections, 0u);
    EXPECT_EQ(tcp->hostlists.first->current_host, nullptr);
}

TEST(TcpIo, ForeignSocketsAndMissingPeersAreHandledSafely)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    EXPECT_EQ(qz_tcp_get_remote_conn_str(h.module(), nullptr), std::string("(not connected)"));
    // With no socket given the call must simply return; the listener is checked further down.
    qz_tcp_socket_disconnect(h.module(), nullptr, 0);
    // A socket the transport did not make is left alone: its pool stays.
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    apr_socket_t *foreign = nullptr;
    ASSERT_EQ(apr_socket_create(&foreign, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool), APR_SUCCESS);
    EXPECT_EQ(qz_socket_get_type(foreign), QZ_SOCKET_TYPE_NONE);
    // Even a forced disconnect may act only on sockets the transport knows.
    qz_tcp_socket_disconnect(h.module(), foreign, 1);
    apr_os_sock_t fd = -1;
    // A closed socket would give a negative descriptor here, so this shows that it is still open.
    // It is released with its own pool at the end.
    EXPECT_EQ(apr_os_sock_get(&fd, foreign), APR_SUCCESS);
    EXPECT_GE(fd, 0);
    EXPECT_NE(h.tcp()->listeners.first, nullptr);
    apr_pool_destroy(pool);
}

TEST(TcpIo, ClosedConnectionLeavesNoCachedLookupBehind)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c1("127.0.0.1", port), c2("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 2; }));
    qz_tcp_t *tcp = h.tcp();
    qz_tcp_conn_t *first = tcp->connections.first;
    apr_socket_t *other = tcp->connections.last->sock;
    // Without listeners a disconnect schedules a reconnect, which looks the
    // closing socket up again.
    qz_tcp_stop_listening(h.module());
    // An accepted connection is not reconnected by itself. Giving it a host list makes the
    // disconnect treat it like an outgoing one and take the path that schedules a reconnect.
    first->hostlist = tcp->hostlists.first;
    qz_tcp_socket_disconnect(h.module(), first->sock, 1);
    // The record is closed by now, so first is compared only as an address and must not be
    // followed.
    EXPECT_NE(tcp->last_conn, first);
    EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 1);
    qz_module_remove_events_by_type(h.module(), QZ_EVENT_RECONNECT);
    // The event and this flag belong together. With the event removed by hand, a flag left set
    // would claim a reconnect that will never come.
    tcp->hostlists.first->reconnect_pending = 0;
    EXPECT_NE(qz_tcp_get_input(h.module(), other), nullptr);
}

TEST(TcpIo, FinishedConnectionWhoseDisconnectWasDroppedStillCloses)
{
    Behaviour b;
    b.mode = Mode::Collect;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    Client c("127.0.0.1", port);
    ASSERT_TRUE(h.PumpUntil([&] { return h.tcp()->active_connections == 1; }));
    apr_socket_t *sock = h.tcp()->connections.first->sock;
    c.Close();
    // The read sees the end and posts the disconnect; a write while paused drops it.
    for (int i = 0; i < 1000 && qz_tcp_conn_is_read_eof(h.module(), sock) == 0; i++)
        qz_tcp_read(h.module(), sock, 0);
    // The reads were called directly, without running the loop, so the disconnect they posted is
    // still waiting in the queue.
    ASSERT_EQ(qz_tcp_conn_is_read_eof(h.module(), sock), 1);
    qzhost_pause_module(h.raw(), "t");
    qz_tcp_write(h.module(), sock, 0);
    // Confirms that the event is really lost. From here on only the resumed module itself can find
    // the finished connection and close it.
    EXPECT_EQ(h.Pending(QZ_EVENT_DISCONNECT), 0);
    qzhost_resume_module(h.raw(), "t");
    EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->connections.first == nullptr; }, 3s));
}

TEST(TcpIo, ListenerDisconnectClosesItAndRelistens)
{
    Behaviour b;
    Host h(&b);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(Listen("127.0.0.1", port)), "");
    qz_tcp_socket_disconnect(h.module(), h.tcp()->listeners.first->sock, 0);
    // A listener has no unread input, so even the unforced call closes it before returning.
    EXPECT_EQ(h.tcp()->listeners.first, nullptr);
    EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 1);
    // Five seconds leave ample room for the delay before listening is tried again.
    EXPECT_TRUE(h.PumpUntil([&] { return h.tcp()->listeners.first != nullptr; }, 5s));
    Client c("127.0.0.1", port);
    c.Send("again");
    // The echo shows that the new listener is served by the event loop and is not just present in
    // the list.
    EXPECT_TRUE(h.PumpUntil([&] { return c.got == "again"; }, 10s, [&] { c.Drain(); }));
}

}  // namespace
