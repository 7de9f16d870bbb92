// UDP and raw UDP on the transport: listeners that receive datagrams with their senders, sender
// filters and the bounded refusal log, client sockets, and raw UDP with a reserved source port.
#include "tcp_internal.h"
#include "tcp_module.h"

#include <netinet/ip.h>
#include <netinet/udp.h>

using namespace tcptest;
using namespace std::chrono_literals;

namespace {

// Holds copies of the payload and the sender, because read() empties the module's input buffer as
// soon as a datagram is recorded.
struct Datagram {
    std::string data;
    std::string from;
    // Host byte order, so it compares directly with UdpPeer::port(), which has already been
    // through ntohs.
    uint16_t port;
};

struct UdpState {
    std::vector<Datagram> got;
    int reconnects = 0;
    // Stays null for a listener and when the connect yields no socket, as with a raw IPv6
    // destination.
    apr_socket_t *client = nullptr;
};

// The hooks are static functions with no argument for test state, so they reach the running test
// through this one slot. It returns a reference to the pointer, so that UdpHost can assign it.
// With a single slot, two UdpHosts must not be alive together.
UdpState *&udp()
{
    static UdpState *s = nullptr;
    return s;
}

// The UDP module: listens, or connects when it has a Host; records each datagram with its sender.
struct UdpHooks {
    static constexpr int32_t type = QZ_MODULE_TYPE_INPUT;

    static int config(qz_module_t *m)
    {
        // A separate pass looks for Raw first, because the protocol must be known when the
        // transport is created, and the second pass already needs m->tcp. Raw may therefore stand
        // anywhere in the block.
        bool raw = false;
        for (qz_directive_t *d = m->directives; d != nullptr; d = d->next)
            raw = raw || strcasecmp(d->directive, "Raw") == 0;
        m->tcp = qz_tcp_new(m->pool, raw ? QZ_TCP_PROTOCOL_UDP_RAW : QZ_TCP_PROTOCOL_UDP);
        uint16_t local_port = 0;
        for (qz_directive_t *d = m->directives; d != nullptr; d = d->next) {
            // BlockIP and BufferSize, which tests below put into the configuration, have no branch
            // here. One of these calls has to take them, or they would end as invalid keywords.
            if (qz_module_common_keyword(d->directive) || qz_tcp_config_keyword(m, d, 0) ||
                strcasecmp(d->directive, "Raw") == 0)
                continue;
            const char *host = nullptr;
            size_t len = 0;
            if (strcasecmp(d->directive, "ListenAddr") == 0 || strcasecmp(d->directive, "Host") == 0) {
                uint16_t port = qz_cfg_host_and_port(d, &host, &len);
                qz_tcp_add_host(m->tcp, host, static_cast<int64_t>(len), port);
                // The stored pointer serves only as a non-null flag; start() tests it to choose
                // between connecting and listening.
                if (strcasecmp(d->directive, "Host") == 0)
                    m->output_data = m;  // marks a client
            } else if (strcasecmp(d->directive, "LocalPort") == 0) {
                local_port = qz_tcp_parse_port(d->args);
            } else {
                QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
            }
        }
        // Applied after the loop, so LocalPort may stand before or after Host. Zero means that the
        // directive was absent.
        if (local_port != 0)
            qz_tcp_set_local_port(m->tcp, local_port);
        // Fills a gap only: an input function that is already set is kept.
        if (m->input.inputfunc == nullptr)
            m->input.inputfunc = qz_module_input_func_lookup("binary");
        return 0;
    }
    static void start(qz_module_t *m)
    {
        if (m->output_data != nullptr)
            udp()->client = qz_udp_connect(m);
        else
            qz_udp_listen(m);
        // Reached on both paths, even when the connect gave no socket.
        qz_tcp_add_poll_event(m);
    }
    static void read(qz_module_t *m, apr_socket_t *sock)
    {
        // One wakeup may stand for several waiting datagrams, so the loop goes on until the
        // receive call returns null.
        for (qz_module_input_t *in; (in = qz::net::udp_receive(m, sock)) != nullptr;) {
            auto *from = static_cast<apr_sockaddr_t *>(qz_module_input_data_get(in, "qz_module_recv_from"));
            // Built from pointer and length, so zero bytes survive and an empty datagram still
            // counts as one record, which the listener test relies on.
            udp()->got.push_back({std::string(in->buf + in->bufstart, in->buflen),
                                  static_cast<const char *>(qz_module_input_data_get(in, "qz_module_recv_from_str")),
                                  static_cast<uint16_t>(from->port)});
            // A datagram that was handed over must also pass the explicit check, so the receive
            // path and this call cannot disagree unnoticed.
            EXPECT_TRUE(qz_udp_check_ip_from_socket_allowed(in));
            // Marks the payload as consumed; its bytes were copied above.
            in->buflen = 0;
        }
    }
    static void reconnect(qz_module_t *) { udp()->reconnects++; }
};

// Binds the module to one test's state for the life of the host. The state is borrowed, so a test
// must declare it before the host to have it destroyed afterwards.
class UdpHost : public ModuleHost {
public:
    explicit UdpHost(UdpState *s) : ModuleHost("udp_test", qztest::module_descriptor<UdpHooks>(), "Input", "u")
    {
        udp() = s;
    }
    ~UdpHost() override
    {
        // Comes before the slot is cleared, since a hook running during the teardown would
        // otherwise dereference null.
        Reset();
        udp() = nullptr;
    }
};

// A UDP socket of the test on a loopback address; bound to port 0 unless told otherwise.
class UdpPeer {
public:
    explicit UdpPeer(const char *ip = "127.0.0.1", bool v6 = false)
    {
        // Non-blocking, so Recv() returns at once when nothing waits and can be polled from a
        // PumpUntil condition while the host keeps running.
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_storage ss{};
        socklen_t len = Fill(&ss, ip, 0, v6);
        // The result is kept for tests to assert: an unbound socket would send from a different
        // address than the sender filters are being tested with.
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0;
        // Port 0 lets the kernel choose, so the real port has to be read back from the socket.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        v6_ = v6;
    }
    ~UdpPeer() { close(fd_); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    // True only if the whole payload was taken. An empty payload succeeds too, because sendto then
    // returns 0, which equals its size.
    bool SendTo(const char *ip, uint16_t port, const std::string &data)
    {
        sockaddr_storage ss{};
        socklen_t len = Fill(&ss, ip, port, v6_);
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&ss), len) ==
               static_cast<ssize_t>(data.size());
    }
    // One datagram and its sender's port, if one waits.
    std::optional<std::pair<std::string, uint16_t>> Recv()
    {
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short
        // here.
        char buf[65536];
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&ss), &len);
        // Only a negative result means no datagram; 0 is an empty one and is returned as an empty
        // string.
        if (n < 0)
            return std::nullopt;
        uint16_t port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                                       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        return std::make_pair(std::string(buf, static_cast<size_t>(n)), port);
    }

private:
    // Expects a zeroed ss and a port in host order. The returned length is that of the family's
    // own structure, not of sockaddr_storage, and is what bind and sendto are given.
    static socklen_t Fill(sockaddr_storage *ss, const char *ip, uint16_t port, bool v6)
    {
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip, &a->sin6_addr);
            a->sin6_port = htons(port);
            return sizeof(*a);
        }
        auto *a = reinterpret_cast<sockaddr_in *>(ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a->sin_addr);
        a->sin_port = htons(port);
        return sizeof(*a);
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    bool bound_ = false;
    bool v6_ = false;
};

// An IPv6 host must come with its brackets: "[::1]" and 5140 give "ListenAddr [::1]:5140". The
// extra text needs its own indentation and line ends.
std::string ListenOn(const char *host, uint16_t port, const std::string &extra = "")
{
    return std::string("    ListenAddr ") + host + ":" + std::to_string(port) + "\n" + extra;
}

TEST(TcpUdp, ListenerReceivesDatagramsWithTheirSenders)
{
    // The address has two spellings: brackets in the configuration and in the log line, none in
    // the sender's address reported with a datagram.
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
        UdpState st;
        UdpHost h(&st);
        uint16_t port = FreePort();
        ASSERT_EQ(h.Start(ListenOn(c.listen, port)), "");
        ASSERT_NE(h.tcp()->listeners.first, nullptr);
        EXPECT_NE(qz_udp_get_listener(h.tcp()->listeners.first->sock), nullptr);
        EXPECT_EQ(qz_udp_get_socket(h.module()), nullptr) << "a listener is no single connection";
        EXPECT_TRUE(h.Logged("listening on " + std::string(c.listen) + ":" + std::to_string(port)));
        UdpPeer sender(c.ip, c.v6);
        // The empty datagram goes last, so a receiver that took zero length for "nothing there"
        // would stop at two records and fail the wait below.
        for (const char *d : {"first", "second", ""})
            ASSERT_TRUE(sender.SendTo(c.ip, port, d));
        ASSERT_TRUE(h.PumpUntil([&] { return st.got.size() == 3; }));
        const char *expected[] = {"first", "second", ""};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(st.got[i].data, expected[i]);
            EXPECT_EQ(st.got[i].from, c.ip);
            EXPECT_EQ(st.got[i].port, sender.port());
        }
    }
}

TEST(TcpUdp, SenderChecksBlockListFirstThenAllowList)
{
    const struct {
        const char *block, *allow, *sender;
        bool accepted;
    } cases[] = {
        {nullptr, nullptr, "10.1.2.3", true},
        {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.3", false},
        {nullptr, "10.1.0.0/16", "10.1.2.3", true},
        {nullptr, "10.1.0.0/16", "192.168.0.1", false},
        {"192.168.0.0/16", nullptr, "10.1.2.3", true},
        {"192.168.0.0/16", nullptr, "192.168.7.7", false},
        {"fe80::/10", "::1", "::1", true},
        {nullptr, "::1", "::2", false},
    };
    UdpState st;
    UdpHost h(&st);
    ASSERT_EQ(h.Start(ListenOn("127.0.0.1", FreePort())), "");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " block " + (c.block ? c.block : "-") + " allow " +
                     (c.allow ? c.allow : "-"));
        // Set up anew for each row, so that list entries of one case do not decide the next.
        Fresh f(h.module(), QZ_TCP_PROTOCOL_UDP);
        if (c.block != nullptr)
            qz_udp_add_ip_to_block_list(h.module(), c.block);
        if (c.allow != nullptr)
            qz_udp_add_ip_to_allow_list(h.module(), c.allow);
        apr_sockaddr_t *sa = nullptr;
        // APR_UNSPEC lets the same call take the IPv4 and the IPv6 rows.
        ASSERT_EQ(apr_sockaddr_info_get(&sa, c.sender, APR_UNSPEC, 514, 0, qz_tcp_get_pool(f.tcp())), APR_SUCCESS);
        EXPECT_EQ(qz_udp_check_ip_allowed(h.module(), sa), c.accepted ? TRUE : FALSE);
        // Both sides are booleans: the refusal must be in the log exactly when the sender is
        // refused.
        EXPECT_EQ(f.Log().find("Refusing connection from " + std::string(c.sender)) != std::string::npos, !c.accepted);
    }
    bool thrown = false;
    QZ_TRY
    {
        qz_udp_add_ip_to_allow_list(h.module(), "not an address");
    }
    QZ_CATCH(e)
    {
        // The message has to begin with this text, hence the comparison with 0. The flag is
        // checked after the block, so a call that throws nothing fails the test as well.
        thrown = std::string(qz_exception_get_message(e, 0)).find("Bad Ip filter format 'not an address'") == 0;
    }
    QZ_END_TRY;
    EXPECT_TRUE(thrown);
}

TEST(TcpUdp, RefusedSendersAreDroppedAndLoggedOnceAnHourInABoundedTable)
{
    UdpState st;
    UdpHost h(&st);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(ListenOn("127.0.0.1", port, "    BlockIP 127.0.0.2\n    BlockIP 127.1.0.0/16\n")), "");
    apr_socket_t *lsock = h.tcp()->listeners.first->sock;
    // Refused datagrams leave nothing in st.got, so an empty socket queue is the sign that the
    // module has dealt with them.
    auto drained = [&] { return Unread(lsock) == 0; };

    UdpPeer blocked("127.0.0.2");
    UdpPeer allowed("127.0.0.1");
    ASSERT_TRUE(blocked.bound());
    for (int i = 0; i < 1000; i++) {
        blocked.SendTo("127.0.0.1", port, "flood");
        // Drains after every hundredth datagram (i = 99, 199, up to 999), because the kernel
        // silently discards what does not fit into the receive buffer.
        if (i % 100 == 99) {
            ASSERT_TRUE(h.PumpUntil(drained));
        }
    }
    allowed.SendTo("127.0.0.1", port, "welcome");
    ASSERT_TRUE(h.PumpUntil([&] { return st.got.size() == 1; }));
    EXPECT_EQ(st.got[0].data, "welcome");
    EXPECT_EQ(h.Count("Refusing connection from 127.0.0.2"), 1u);

    // More senders than the table holds: it stays bounded, and the first is still not logged twice.
    const int senders = 4200;
    for (int i = 0; i < senders; i++) {
        std::string ip = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        UdpPeer p(ip.c_str());
        ASSERT_TRUE(p.bound()) << ip;
        p.SendTo("127.0.0.1", port, "x");
        if (i % 100 == 99) {
            ASSERT_TRUE(h.PumpUntil(drained));
        }
    }
    blocked.SendTo("127.0.0.1", port, "again");
    ASSERT_TRUE(h.PumpUntil(drained));
    // The count covers the whole test: 1001 refused datagrams from this sender, one line.
    EXPECT_EQ(h.Count("Refusing connection from 127.0.0.2"), 1u);
    EXPECT_LE(apr_hash_count(h.tcp()->refused_log), 4096u);
    EXPECT_LE(h.Count("Refusing connection from 127.1."), 4096u);
    EXPECT_EQ(st.got.size(), 1u);
}

TEST(TcpUdp, DatagramAtTheBufferSizeArrivesOneOverIsDroppedWhole)
{
    const uint32_t size = 4113;
    UdpState st;
    UdpHost h(&st);
    uint16_t port = FreePort();
    ASSERT_EQ(h.Start(ListenOn("127.0.0.1", port, "    BufferSize " + std::to_string(size) + "\n")), "");
    UdpPeer sender;
    const std::string exact = Pattern(size);
    ASSERT_TRUE(sender.SendTo("127.0.0.1", port, exact));
    // Sent between two datagrams that fit, so the record after it proves that the drop leaves no
    // truncated entry and does not stop the reading.
    ASSERT_TRUE(sender.SendTo("127.0.0.1", port, Pattern(size + 1)));
    ASSERT_TRUE(sender.SendTo("127.0.0.1", port, "after"));
    ASSERT_TRUE(h.PumpUntil([&] { return st.got.size() == 2; }));
    // Compared as a plain condition, so a mismatch does not print two strings of 4113 bytes.
    EXPECT_TRUE(st.got[0].data == exact);
    EXPECT_EQ(st.got[1].data, "after");
    EXPECT_TRUE(h.Logged("dropped a datagram of " + std::to_string(size + 1) + " bytes from 127.0.0.1"));
}

TEST(TcpUdp, ClientSendsFromItsLocalPortAndReconnectsAfterADisconnect)
{
    for (bool fixed_port : {false, true}) {
        SCOPED_TRACE(fixed_port ? "fixed local port" : "any local port");
        UdpPeer receiver;
        UdpState st;
        UdpHost h(&st);
        uint16_t local = fixed_port ? FreePort() : 0;
        ASSERT_EQ(h.Start("    Host 127.0.0.1:" + std::to_string(receiver.port()) + "\n" +
                          (fixed_port ? "    LocalPort " + std::to_string(local) + "\n" : "")),
                  "");
        ASSERT_NE(st.client, nullptr);
        EXPECT_EQ(qz_udp_get_socket(h.module()), st.client);
        EXPECT_EQ(h.tcp()->total_connections, 1u);
        EXPECT_EQ(h.tcp()->active_connections, 0u) << "UDP sockets are not counted as active";
        // Asking for writability of a datagram socket with nothing to send would spin the loop.
        void *mask = nullptr;
        apr_socket_data_get(&mask, QZ_POLL_REQEVENTS_KEY, st.client);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(*static_cast<apr_int16_t *>(mask), QZ_TCP_POLL_READ);
        // The connect's 30-second timeout ends with the connect: the event loop never waits on the socket.
        apr_interval_time_t timeout = -1;
        // Both variables start with values the checks below reject, so a getter that wrote nothing
        // would fail.
        apr_int32_t nonblock = 0;
        EXPECT_EQ(apr_socket_timeout_get(st.client, &timeout), APR_SUCCESS);
        EXPECT_EQ(timeout, 0);
        EXPECT_EQ(apr_socket_opt_get(st.client, APR_SO_NONBLOCK, &nonblock), APR_SUCCESS);
        EXPECT_EQ(nonblock, 1);
        // Sending takes three steps in this order: ask for room for the bytes, append them behind
        // what is already buffered and raise buflen, then have the buffer written.
        qz_module_output_t *out = qz_tcp_get_output(h.module(), nullptr, 4);
        ASSERT_NE(out, nullptr);
        memcpy(out->buf + out->bufstart + out->buflen, "ping", 4);
        out->buflen += 4;
        qz_tcp_write(h.module(), nullptr, 0);
        std::optional<std::pair<std::string, uint16_t>> got;
        // Recv() removes the datagram from the queue, so the condition must store it in the same
        // call that finds it.
        ASSERT_TRUE(h.PumpUntil([&] { return (got = receiver.Recv()).has_value(); }));
        EXPECT_EQ(got->first, "ping");
        // Without LocalPort the source port is not known beforehand, so there is nothing to
        // compare.
        if (fixed_port) {
            EXPECT_EQ(got->second, local);
        }
        // The disconnect must empty the connection list and leave exactly one reconnect event
        // pending.
        qz_tcp_socket_disconnect(h.module(), nullptr, 0);
        EXPECT_EQ(h.tcp()->connections.first, nullptr);
        EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 1);
    }
}

// Why this process cannot open raw sockets, or "".
std::string RawSocketsUnavailable()
{
    // Tries the operation itself rather than checking for root, since the capability can be
    // granted or withheld independently of the user id.
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (probe < 0)
        return std::string("raw sockets need root (CAP_NET_RAW): ") + strerror(errno);
    close(probe);
    return "";
}

// The IPv4 and UDP headers a raw sender writes itself.
std::string RawPacket(const char *src, uint16_t sport, const char *dst, uint16_t dport, const std::string &payload)
{
    // Zero-filled, so header fields not set below are 0; Linux fills in the IP checksum when a raw
    // socket sends its own header. For "raw hello" the size is 20 + 8 + 9 = 37 bytes.
    std::string p(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    auto *ip = reinterpret_cast<iphdr *>(p.data());
    ip->version = 4;
    // Counted in 32-bit words: 5 * 4 = 20 bytes, a header without options, which is what
    // sizeof(iphdr) assumes.
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    // A 16-bit field covering headers and payload, so the payload may have at most 65535 - 28 =
    // 65507 bytes.
    ip->tot_len = htons(static_cast<uint16_t>(p.size()));
    inet_pton(AF_INET, src, &ip->saddr);
    inet_pton(AF_INET, dst, &ip->daddr);
    auto *udp = reinterpret_cast<udphdr *>(p.data() + sizeof(iphdr));
    udp->source = htons(sport);
    udp->dest = htons(dport);
    // Covers the UDP header and payload only: 17 for "raw hello".
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // optional for IPv4
    memcpy(p.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    return p;
}

TEST(TcpUdp, RawUdpReservesASourcePortAndSendsWhatTheSenderBuilt)
{
    if (std::string why = RawSocketsUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    UdpPeer receiver;
    UdpState st;
    UdpHost h(&st);
    ASSERT_EQ(h.Start("    Raw\n    Host 127.0.0.1:" + std::to_string(receiver.port()) + "\n"), "");
    ASSERT_NE(st.client, nullptr);
    // The test writes the headers itself, so it needs the source address and port that the connect
    // stored in the host entry.
    qz_tcp_hostlist_t *hl = h.tcp()->hostlists.first;
    EXPECT_NE(hl->local_port, 0) << "the reserved port is written back";
    ASSERT_NE(hl->local_addr, nullptr);
    EXPECT_STREQ(hl->local_addr, "127.0.0.1");
    std::string packet = RawPacket(hl->local_addr, hl->local_port, "127.0.0.1", receiver.port(), "raw hello");
    qz_module_output_t *out = qz_tcp_get_output(h.module(), nullptr, packet.size());
    ASSERT_NE(out, nullptr);
    memcpy(out->buf + out->bufstart + out->buflen, packet.data(), packet.size());
    out->buflen += packet.size();
    qz_tcp_write(h.module(), nullptr, 0);
    std::optional<std::pair<std::string, uint16_t>> got;
    ASSERT_TRUE(h.PumpUntil([&] { return (got = receiver.Recv()).has_value(); }));
    // The receiver's kernel strips both headers, so only the payload arrives; the sender's port it
    // reports comes from the header built above.
    EXPECT_EQ(got->first, "raw hello");
    EXPECT_EQ(got->second, hl->local_port);
}

TEST(TcpUdp, RawUdpTowardsIpv6IsRefusedAndRetried)
{
    if (std::string why = RawSocketsUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    UdpState st;
    UdpHost h(&st);
    // The start itself succeeds: the unsupported destination shows up as a log message and a
    // pending reconnect, not as a configuration error.
    ASSERT_EQ(h.Start("    Raw\n    Host [::1]:514\n"), "");
    EXPECT_EQ(st.client, nullptr);
    EXPECT_TRUE(h.Logged("raw UDP supports IPv4 destinations only"));
    EXPECT_EQ(h.Pending(QZ_EVENT_RECONNECT), 1);
}

}  // namespace
