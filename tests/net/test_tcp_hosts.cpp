// Host lists, the resolver with fail-over, and reconnect back-off.
#include "tcp_internal.h"
#include "tcp_module.h"

using namespace tcptest;

namespace {

// The fixture starts one host with a loopback listener, so module_ is a module that really runs.
// Most tests then work on the transport of a local Fresh and leave the listening one alone; those
// that need an accepted connection connect a Client to port_.
class TcpHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreePort();
        // Start returns an empty string on success. A fatal failure here keeps the test body from
        // running, so no test sees a null module_.
        ASSERT_EQ(host_.Start("    ListenAddr 127.0.0.1:" + std::to_string(port_) + "\n"), "");
        module_ = host_.module();
    }

    std::string Ip(apr_sockaddr_t *sa)
    {
        if (sa == nullptr)
            return "NULL";
        // The longest IPv6 text form takes 45 characters plus the terminator, so 64 bytes hold
        // either family.
        char ip[64];
        apr_sockaddr_ip_getbuf(ip, sizeof(ip), sa);
        return ip;
    }

    // The resolver's results, "!" for a throw.
    std::vector<std::string> Resolve(qz_tcp_t *tcp, int wrap, int calls)
    {
        // Each call has its own try block, so a throw is recorded and the remaining calls still
        // run. The result therefore has exactly one entry per call and can be compared with a
        // whole expected sequence.
        std::vector<std::string> out;
        for (int i = 0; i < calls; i++) {
            std::string r;
            QZ_TRY
            {
                r = Ip(qz_tcp_resolve_next_address(tcp, tcp->hostlists.first, wrap));
            }
            QZ_CATCH(e)
            {
                // The prefix keeps an error text apart from an address and from the NULL that
                // marks the end of a pass.
                r = std::string("!") + qz_exception_get_message(e, 0);
            }
            QZ_END_TRY;
            out.push_back(r);
        }
        return out;
    }

    // Follows the forward links only, so comparing the result checks membership and order of a
    // chain in one step. An empty chain gives an empty vector.
    static std::vector<std::string> Names(const qz_tcp_host_t *h)
    {
        std::vector<std::string> v;
        for (; h != nullptr; h = h->link.next)
            v.push_back(h->hostname);
        return v;
    }

    uint16_t port_ = 0;
    // Must stay declared before host_: members are built in declaration order and destroyed in
    // reverse, so the behaviour exists for as long as the host that holds its address.
    Behaviour b_;
    Host host_{&b_};
    qz_module_t *module_ = nullptr;
};

using V = std::vector<std::string>;

TEST_F(TcpHosts, DefaultPortReachesActiveHostsOnly)
{
    Fresh f(module_);
    qz_tcp_t *tcp = f.tcp();
    qz_tcp_host_t *a = qz_tcp_add_host_ex(tcp, 0, nullptr, "a", -1, 0, 0);
    // The second argument is the host group. Group 1 is not the active one here, so this host
    // lands in the inactive chain and the default port passes it by.
    qz_tcp_host_t *p = qz_tcp_add_host_ex(tcp, 1, nullptr, "proxy", -1, 0, 0);
    // A length of 2 cuts the name to its first two characters, while -1 elsewhere takes the whole
    // string. The explicit port 25 must survive the default set below.
    qz_tcp_host_t *b = qz_tcp_add_host(tcp, "bb-with-len", 2, 25);
    // Set between the additions on purpose: a already exists with port 0 and is filled in now,
    // while c is added later and picks the default up at that moment.
    qz_tcp_set_default_port(tcp, 514);
    qz_tcp_host_t *c = qz_tcp_add_host(tcp, "c", -1, 0);
    EXPECT_EQ(a->port, 514);
    EXPECT_EQ(p->port, 0) << "inactive hosts keep port 0";
    EXPECT_EQ(b->port, 25);
    EXPECT_STREQ(b->hostname, "bb");
    EXPECT_EQ(c->port, 514);
    EXPECT_EQ(qz_tcp_get_default_port(tcp), 514);
    // Ports below 1024 are the privileged ones, and 514 and 25 both are.
    EXPECT_TRUE(qz_tcp_requires_privileged_port(tcp));
}

TEST_F(TcpHosts, SwitchingGroupsMovesWholeChainsInOrder)
{
    Fresh f(module_);
    qz_tcp_t *tcp = f.tcp();
    qz_tcp_host_t *a0 = qz_tcp_add_host_ex(tcp, 0, nullptr, "0a", -1, 1, 0);
    qz_tcp_add_host_ex(tcp, 1, nullptr, "1a", -1, 1, 0);
    qz_tcp_add_host_ex(tcp, 0, nullptr, "0b", -1, 1, 0);
    qz_tcp_host_t *b1 = qz_tcp_add_host_ex(tcp, 1, nullptr, "1b", -1, 1, 0);
    // Passing a0 inserts the new host right behind it, so 0a2 comes before 0b although it was
    // added last. Without that argument a host goes to the end of its group's chain.
    qz_tcp_add_host_ex(tcp, 0, a0, "0a2", -1, 1, 0);
    qz_tcp_hostlist_t *hl = tcp->hostlists.first;
    EXPECT_EQ(Names(hl->active_hosts.first), (V{"0a", "0a2", "0b"}));
    EXPECT_EQ(Names(hl->inactive_hosts.first), (V{"1a", "1b"}));
    EXPECT_FALSE(qz_tcp_requires_privileged_port(tcp) == FALSE);

    // Iteration is by group, not by chain: group 1 is found although it is inactive. A null host
    // starts at the front, and the last host of the group gives null.
    EXPECT_STREQ(qz_tcp_get_next_host(tcp, 1, nullptr)->hostname, "1a");
    EXPECT_EQ(qz_tcp_get_next_host(tcp, 1, qz_tcp_get_next_host(tcp, 1, nullptr)), b1);
    EXPECT_EQ(qz_tcp_get_next_host(tcp, 1, b1), nullptr);

    qz_tcp_set_active_host(tcp, 1);
    EXPECT_EQ(qz_tcp_get_active_host(tcp), 1);
    EXPECT_EQ(Names(hl->active_hosts.first), (V{"1a", "1b"}));
    EXPECT_EQ(Names(hl->inactive_hosts.first), (V{"0a", "0a2", "0b"}));
    EXPECT_EQ(hl->current_host, nullptr);
    // Switching back must restore both chains exactly, including the host inserted in the middle.
    // A switch that moved only the head or reversed the links would show up here.
    qz_tcp_set_active_host(tcp, 0);
    EXPECT_EQ(Names(hl->active_hosts.first), (V{"0a", "0a2", "0b"}));
    EXPECT_EQ(Names(hl->inactive_hosts.first), (V{"1a", "1b"}));
}

TEST_F(TcpHosts, ResolverHandsOutEveryAddressOncePerPass)
{
    // The number of resolver calls is the length of expected. With wrap 0 the end of a pass yields
    // NULL once and the next call starts over at the first host; with wrap 1 the pass restarts
    // within the same call, and it throws if no host resolves.
    const struct {
        const char *name;
        std::vector<const char *> hosts;
        int wrap;
        V expected;
        // Counts one line per bad host per pass. Four calls over the list with one bad host make
        // two passes, so 2 lines; two calls that each try two bad hosts make 4.
        int error_lines;
    } cases[] = {
        {"two hosts alternate", {"127.0.0.1", "::1"}, 1, {"127.0.0.1", "::1", "127.0.0.1", "::1", "127.0.0.1"}, 0},
        {"without wrap a pass ends in NULL", {"127.0.0.1", "::1"}, 0, {"127.0.0.1", "::1", "NULL", "127.0.0.1"}, 0},
        {"one address for two hosts", {"127.0.0.1", "127.0.0.1"}, 0, {"127.0.0.1", "127.0.0.1", "NULL"}, 0},
        {"a bad host is skipped every pass",
         {"127.0.0.1", "nonexistent.invalid", "::1"},
         1,
         {"127.0.0.1", "::1", "127.0.0.1", "::1"},
         2},
        {"nothing resolves",
         {"nonexistent.invalid", "also-nonexistent.invalid"},
         1,
         {"!couldn't resolve any of the configured hosts", "!couldn't resolve any of the configured hosts"},
         4},
        {"nothing resolves without wrap", {"nonexistent.invalid"}, 0, {"NULL", "NULL"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool v6 = false;
        for (const char *h : c.hosts)
            v6 = v6 || strchr(h, ':') != nullptr;
        if (v6 && !HaveIpv6Loopback()) {
            std::printf("IPv6 case skipped: no IPv6 loopback here\n");
            continue;
        }
        Fresh f(module_);
        for (const char *h : c.hosts)
            qz_tcp_add_host(f.tcp(), h, -1, 514);
        // A new transport per case matters because the resolver keeps its position in the host
        // list between calls.
        EXPECT_EQ(Resolve(f.tcp(), c.wrap, static_cast<int>(c.expected.size())), c.expected);
        std::string log = f.Log();
        size_t n = 0;
        for (size_t at = log.find("Unable to resolve hostname '"); at != std::string::npos;
             at = log.find("Unable to resolve hostname '", at + 1))
            n++;
        EXPECT_EQ(n, static_cast<size_t>(c.error_lines)) << log;
        // Records only remember what was handed out: they do not pile up.
        int records = 0;
        for (qz_tcp_sa_t *r = f.tcp()->hostlists.first->resolved.first; r != nullptr; r = r->link.next)
            records++;
        // The first case makes five calls over two hosts. A record added for each call would leave
        // five, while one per address leaves two.
        EXPECT_LE(records, 2);
    }
}

TEST_F(TcpHosts, FailedOverOnceALaterHostIsCurrent)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    Fresh f(module_);
    qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 514);
    qz_tcp_add_host(f.tcp(), "::1", -1, 514);
    EXPECT_FALSE(qz_tcp_check_failed_over(module_));
    // The first call makes the first host current, which is not yet a fail-over. Only the second
    // call, which moves on to the later host, turns the answer to true.
    Resolve(f.tcp(), 1, 1);
    EXPECT_FALSE(qz_tcp_check_failed_over(module_));
    Resolve(f.tcp(), 1, 1);
    EXPECT_TRUE(qz_tcp_check_failed_over(module_));
}

// Drives the scheduling step as the client connect would after each failure.
class Backoff {
public:
    // The host list is taken once, here, so the tests add their hosts before they build a Backoff.
    Backoff(Host &host, qz_module_t *m, qz_tcp_t *tcp) : host_(host), m_(m), hl_(tcp->hostlists.first) {}
    // A failed attempt at the current address; returns the delay announced.
    std::string Fail()
    {
        // Scheduling with fail-over leaves the address of the next attempt in sa. Only the first
        // failure finds it null and has to resolve; resolving each time would skip every other
        // address.
        if (hl_->sa == nullptr)
            hl_->sa = qz_tcp_resolve_next_address(m_->tcp, hl_, 1);
        // Clearing sa marks the address as used, and the time stamp that follows is what the
        // scheduler measures the last attempt from. Both must be done before Schedule.
        hl_->sa = nullptr;
        qz_tcp_set_last_connect(hl_);
        return Schedule();
    }
    std::string Schedule(apr_socket_t *sock = nullptr, int failover = 1)
    {
        // The captured log holds everything logged so far, so only the text added after this
        // length belongs to this call.
        size_t mark = strlen(qzhost_log_captured());
        qz_tcp_add_reconnect_event_ex(m_, hl_, 0, sock, failover);
        std::string log = std::string(qzhost_log_captured()).substr(mark);
        size_t at = log.find("adding reconnect event to ");
        if (at == std::string::npos)
            at = log.find("retrying address resolution");
        // With neither phrase found, the whole new log is returned, so the failing comparison in
        // the test shows what was logged instead.
        if (at == std::string::npos)
            return log;
        // Cuts at the end of the line. If there is no newline, find gives npos and substr stops at
        // the end of the string.
        return log.substr(at, log.find('\n', at) - at);
    }
    qz_tcp_hostlist_t *hl() { return hl_; }

private:
    Host &host_;
    qz_module_t *m_;
    qz_tcp_hostlist_t *hl_;
};

TEST_F(TcpHosts, BackoffDoublesPerAddressUpTo200Seconds)
{
    Fresh f(module_);
    qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
    Backoff b(host_, module_, f.tcp());
    // The delay doubles from 1 to 128; the next step would be 256 and is held at 200, where it
    // stays.
    for (int expected : {1, 2, 4, 8, 16, 32, 64, 128, 200, 200}) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(b.Fail(), "adding reconnect event to 127.0.0.1:7 to happen in " + std::to_string(expected) + " sec");
        EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 1) << "a new scheduling replaces the queued one";
        EXPECT_TRUE(qz_tcp_hostlist_has_pending_reconnect(b.hl()));
    }
    // A connection that stayed up longer than the back-off reconnects at once...
    b.hl()->last_connect = apr_time_now() - apr_time_from_sec(300);
    // 300 seconds is more than the longest delay of 200, so no wait is announced. Setting
    // last_connect back stands in for a connection that lasted that long.
    EXPECT_EQ(b.Schedule(), "adding reconnect event to 127.0.0.1:7 (last attempt was 300 sec ago)");
    // ...and a failure after that starts over at 1 s.
    EXPECT_EQ(b.Fail(), "adding reconnect event to 127.0.0.1:7 to happen in 1 sec");
}

TEST_F(TcpHosts, FailoverGoesToTheNextAddressWithItsOwnBackoff)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    Fresh f(module_);
    qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
    qz_tcp_add_host(f.tcp(), "::1", -1, 7);
    Backoff b(host_, module_, f.tcp());
    EXPECT_EQ(b.Fail(), "adding reconnect event to [::1]:7 (last attempt was 0 sec ago)") << "untried: at once";
    EXPECT_EQ(b.Fail(), "adding reconnect event to 127.0.0.1:7 to happen in 1 sec");
    EXPECT_EQ(b.Fail(), "adding reconnect event to [::1]:7 to happen in 1 sec");
    EXPECT_EQ(b.Fail(), "adding reconnect event to 127.0.0.1:7 to happen in 2 sec");
}

// A dropped connection's fail-over names the peer it leaves and the address it goes to.
TEST_F(TcpHosts, FailoverFromASocketNamesTheOldPeerAndTheNewAddress)
{
    Client c("127.0.0.1", port_);
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.tcp()->active_connections == 1; }));
    apr_socket_t *sock = host_.tcp()->connections.first->sock;
    // Taken before Fresh brings in another transport, while the accepted connection can still be
    // looked up. The name includes the client's port, so it is not known beforehand.
    const std::string old = qz_tcp_get_remote_conn_str(module_, sock);
    const struct {
        const char *host;
        const char *to;  // nullptr: nothing resolves, no switch is logged
        const char *scheduled;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:7", "adding reconnect event to "},
        {"::1", "[::1]:7", "adding reconnect event to "},
        {"nonexistent.invalid", nullptr, "retrying address resolution"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.host);
        if (strchr(tc.host, ':') != nullptr && !HaveIpv6Loopback()) {
            std::printf("IPv6 case skipped: no IPv6 loopback here\n");
            continue;
        }
        Fresh f(module_);
        qz_tcp_add_host(f.tcp(), tc.host, -1, 7);
        Backoff b(host_, module_, f.tcp());
        // A match at position 0 means that the announcement starts with the expected phrase; the
        // delay after it is not checked here.
        EXPECT_EQ(b.Schedule(sock).rfind(tc.scheduled, 0), 0u);
        // The newline in the pattern pins the end of the address, so port 7 cannot match the start
        // of a longer port number.
        if (tc.to != nullptr)
            EXPECT_NE(f.Log().find("switching from " + old + " to " + tc.to + "\n"), std::string::npos) << f.Log();
        else
            EXPECT_EQ(f.Log().find("switching from"), std::string::npos) << f.Log();
        EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 1);
    }
}

TEST_F(TcpHosts, FixedIntervalReplacesTheDoubling)
{
    Fresh f(module_);
    qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
    qz_tcp_set_reconnect_interval(f.tcp(), 30);
    Backoff b(host_, module_, f.tcp());
    EXPECT_EQ(b.Fail(), "adding reconnect event to 127.0.0.1:7 to happen in 30 sec");
    EXPECT_EQ(b.Fail(), "adding reconnect event to 127.0.0.1:7 to happen in 30 sec");
    // An hour is longer than the fixed interval of 30 seconds, so the rule that a long-lived
    // connection reconnects at once holds for fixed intervals too.
    b.hl()->last_connect = apr_time_now() - apr_time_from_sec(3600);
    EXPECT_EQ(b.Schedule(), "adding reconnect event to 127.0.0.1:7 (last attempt was 3600 sec ago)");
}

TEST_F(TcpHosts, UnresolvableHostsBackOffBetweenResolutions)
{
    Fresh f(module_);
    qz_tcp_add_host(f.tcp(), "nonexistent.invalid", -1, 7);
    Backoff b(host_, module_, f.tcp());
    // Schedule is used instead of Fail, because Fail would call the resolver itself with wrap 1,
    // and that throws when nothing resolves.
    EXPECT_EQ(b.Schedule(), "retrying address resolution  in 1 sec");
    EXPECT_EQ(b.Schedule(), "retrying address resolution  in 2 sec");
    EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 1);
}

TEST_F(TcpHosts, FixedReconnectAndDisabledReconnect)
{
    {
        Fresh f(module_);
        qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
        qz_tcp_add_reconnect_event(module_, 1, 1);
        EXPECT_NE(f.Log().find("retrying in 1 sec"), std::string::npos);
        // The first call used the 1 second default; the interval set now applies to the next call,
        // and the event it queues replaces the earlier one.
        qz_tcp_set_reconnect_interval(f.tcp(), 10);
        qz_tcp_add_reconnect_event(module_, 1, 1);
        EXPECT_NE(f.Log().find("retrying in 10 sec"), std::string::npos);
        EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 1);
    }
    {
        Fresh f(module_);
        qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
        qz_tcp_hostlist_disable_reconnect(f.tcp()->hostlists.first);
        // Both values of the second argument are tried, since disabling must hold on either path.
        // The count of 0 also needs the event of the block above to be gone by now.
        qz_tcp_add_reconnect_event(module_, 1, 1);
        qz_tcp_add_reconnect_event(module_, 0, 1);
        EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 0);
    }
}

TEST_F(TcpHosts, QuietTransportLeavesOutLifecycleMessagesUnlessTheModuleAsks)
{
    const struct {
        int quiet, lifecycle_log;
        bool logged;
    } cases[] = {{0, 0, true}, {1, 0, false}, {1, 1, true}};
    for (const auto &c : cases) {
        // Gives 0, 10 and 11 for the three cases, which tells them apart in a failure message.
        SCOPED_TRACE(c.quiet * 10 + c.lifecycle_log);
        Fresh f(module_);
        qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
        f.tcp()->quiet = c.quiet;
        // The module belongs to the fixture and outlives the Fresh transport, so its setting is
        // put back before the check and before the next case reads it.
        int saved = module_->lifecycle_log;
        module_->lifecycle_log = c.lifecycle_log;
        qz_tcp_add_reconnect_event(module_, 1, 0);
        module_->lifecycle_log = saved;
        EXPECT_EQ(f.Log().find("retrying in 1 sec") != std::string::npos, c.logged);
    }
}

TEST_F(TcpHosts, WriteWithoutConnectionResumesAPostponedReconnectOnce)
{
    {
        Fresh f(module_);
        qz_tcp_add_host(f.tcp(), "127.0.0.1", -1, 7);
        f.tcp()->reconnect_on_data = 1;
        EXPECT_EQ(qz_tcp_write(module_, nullptr, 0), nullptr);
        // The second write finds the reconnect already queued and must not add another.
        EXPECT_EQ(qz_tcp_write(module_, nullptr, 0), nullptr);
        EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 1);
        EXPECT_EQ(f.tcp()->hostlists.first->sa, nullptr) << "no fail-over on this path";
    }
    // A listening transport has nothing to reconnect.
    host_.tcp()->reconnect_on_data = 1;
    EXPECT_EQ(qz_tcp_write(module_, nullptr, 0), nullptr);
    EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 0);
}

TEST_F(TcpHosts, ReconnectOnDataPostponesWhenThePeerClosedAndNothingWaits)
{
    Client c("127.0.0.1", port_);
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.tcp()->active_connections == 1; }));
    qz_tcp_t *tcp = host_.tcp();
    qz_tcp_conn_t *conn = tcp->connections.first;
    tcp->reconnect_on_data = 1;
    // The flag is set by hand and the client stays open, so no real disconnect gets in the way of
    // the direct call below.
    conn->closed_by_remote = 1;
    qz_tcp_add_reconnect_event_ex(module_, tcp->hostlists.first, 0, conn->sock, 1);
    EXPECT_TRUE(host_.Logged("Reconnect postponed until data available"));
    // Postponing uses the flag up, so it does not affect how a later drop is judged.
    EXPECT_EQ(conn->closed_by_remote, 0);
    EXPECT_EQ(host_.Pending(QZ_EVENT_RECONNECT), 0);
}

}  // namespace
