/* Poll sets over real loopback sockets. */
#include "host_fixture.h"
#include "test_runtime_probe.h"

#include <gtest/gtest.h>

#include <apr_network_io.h>
#include <apr_portable.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A connected pair of TCP sockets on 127.0.0.1, each in its own pool.
struct SocketPair {
    apr_pool_t *pool = nullptr;
    apr_pool_t *server_pool = nullptr;
    apr_socket_t *client = nullptr;
    apr_socket_t *server = nullptr;

    SocketPair()
    {
        pool = qz_pool_create_child(nullptr);
        server_pool = qz_pool_create_child(pool);
        apr_sockaddr_t *sa = nullptr;
        apr_socket_t *lsn = nullptr;
        EXPECT_EQ(apr_sockaddr_info_get(&sa, "127.0.0.1", APR_INET, 0, 0, pool), APR_SUCCESS);
        EXPECT_EQ(apr_socket_create(&lsn, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool), APR_SUCCESS);
        EXPECT_EQ(apr_socket_bind(lsn, sa), APR_SUCCESS);
        EXPECT_EQ(apr_socket_listen(lsn, 1), APR_SUCCESS);
        apr_sockaddr_t *bound = nullptr;
        EXPECT_EQ(apr_socket_addr_get(&bound, APR_LOCAL, lsn), APR_SUCCESS);
        EXPECT_EQ(apr_socket_create(&client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool), APR_SUCCESS);
        EXPECT_EQ(apr_socket_connect(client, bound), APR_SUCCESS);
        EXPECT_EQ(apr_socket_accept(&server, lsn, server_pool), APR_SUCCESS);
        apr_socket_close(lsn);
    }
    ~SocketPair() { apr_pool_destroy(pool); }

    void send(const char *text)
    {
        apr_size_t n = strlen(text);
        ASSERT_EQ(apr_socket_send(client, text, &n), APR_SUCCESS);
    }
};

apr_int16_t reqevents_of(apr_socket_t *sock)
{
    void *data = nullptr;
    if (apr_socket_data_get(&data, QZ_POLL_REQEVENTS_KEY, sock) != APR_SUCCESS || data == nullptr)
        return -1;
    return *static_cast<apr_int16_t *>(data);
}

class PollSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe::reset();
        probe::register_all();
        ASSERT_TRUE(run.Load("<Input a>\nModule probe_in\n</Input>\n")) << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        a = run.Module("a");
        qz_module_pollset_init(a);
    }

    // Events of the given type whose data is the socket.
    int events_for(int type, apr_socket_t *sock)
    {
        int n = 0;
        for (const probe::Delivery &d : probe::state().deliveries)
            n += d.type == type && d.data == sock;
        return n;
    }

    void Deliver() { ASSERT_TRUE(run.PumpUntilSettled()); }

    qztest::HostRun run;
    qz_module_t *a = nullptr;
};

TEST_F(PollSet, PostsReadAndWriteEventsForReadySockets)
{
    SocketPair p;
    qz_module_pollset_add_socket(a, p.server, APR_POLLIN | APR_POLLHUP);
    EXPECT_EQ(reqevents_of(p.server), APR_POLLIN | APR_POLLHUP);
    EXPECT_EQ(qz_module_ps_poll(a), 0);  // nothing to read yet

    p.send("hello");
    ASSERT_TRUE(run.PumpUntil([&] {
        qz_module_ps_poll(a);
        run.PumpUntilSettled();
        return events_for(QZ_EVENT_READ, p.server) > 0;
    }));
    EXPECT_EQ(events_for(QZ_EVENT_WRITE, p.server), 0);
    // No re-arming: ps_poll leaves the poll chain to its caller.
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 0);

    // Changing the mask: the same socket, now only for writing.
    qz_module_pollset_add_socket(a, p.server, APR_POLLOUT);
    EXPECT_EQ(reqevents_of(p.server), APR_POLLOUT);
    probe::reset();
    EXPECT_EQ(qz_module_ps_poll(a), 1);
    Deliver();
    EXPECT_EQ(events_for(QZ_EVENT_WRITE, p.server), 1);
    EXPECT_EQ(events_for(QZ_EVENT_READ, p.server), 0);

    // Removed, twice: harmless, and nothing more is posted.
    qz_module_pollset_remove_socket(a, p.server);
    qz_module_pollset_remove_socket(a, p.server);
    qz_module_pollset_remove_socket(a, p.client);  // never added
    EXPECT_EQ(qz_module_ps_poll(a), 0);
}

TEST_F(PollSet, HangUpShowsAsReadable)
{
    SocketPair p;
    qz_module_pollset_add_socket(a, p.server, APR_POLLIN | APR_POLLHUP);
    apr_socket_close(p.client);
    ASSERT_TRUE(run.PumpUntil([&] { return qz_module_ps_poll(a) == 1; }));
    Deliver();
    EXPECT_GE(events_for(QZ_EVENT_READ, p.server), 1);
}

TEST_F(PollSet, ClosedSocketLeavesThePollSet)
{
    SocketPair p;
    p.send("x");
    qz_module_pollset_add_socket(a, p.server, APR_POLLIN | APR_POLLHUP);
    // Closing a connection is destroying its pool; the set must not poll a dead socket.
    apr_pool_destroy(p.server_pool);
    p.server_pool = nullptr;
    EXPECT_EQ(qz_module_ps_poll(a), 0);
    Deliver();
    EXPECT_TRUE(probe::state().deliveries.empty());
}

TEST_F(PollSet, PollsetPollKeepsOneChainAlive)
{
    SocketPair p;
    qz_module_pollset_add_socket(a, p.server, APR_POLLIN | APR_POLLHUP);
    // Every poll event is answered with another poll: the module never re-arms itself.
    probe::state().on_event = [](qz_module_t *m, qz_event_t *ev) {
        if (ev->type == QZ_EVENT_POLL) {
            qz_module_pollset_poll(m, 0);
            qz_module_add_poll_event_ex(m, 0);  // and a module that also re-arms on its own
        }
    };
    qz_module_add_poll_event_ex(a, 0);
    ASSERT_TRUE(run.PumpUntil([&] { return events_for(QZ_EVENT_POLL, nullptr) >= 5; }));
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 1);
    p.send("data");
    ASSERT_TRUE(run.PumpUntil([&] { return events_for(QZ_EVENT_READ, p.server) > 0; }));
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 1);
}

TEST_F(PollSet, AReadySocketBringsItsModulesPollForward)
{
    SocketPair p;
    qz_module_pollset_add_socket(a, p.server, APR_POLLIN | APR_POLLHUP);
    probe::state().on_event = [](qz_module_t *m, qz_event_t *ev) {
        if (ev->type == QZ_EVENT_POLL)
            qz_module_ps_poll(m);
    };
    // The module's next poll is an hour away: only the loop's sleep can see the data.
    qz_module_add_poll_event_ex(a, apr_time_from_sec(3600));
    ASSERT_TRUE(run.PumpUntilSettled());
    EXPECT_EQ(events_for(QZ_EVENT_POLL, nullptr), 0);
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 1);
    p.send("data");
    ASSERT_TRUE(run.PumpUntil([&] { return events_for(QZ_EVENT_READ, p.server) > 0; }));
    EXPECT_EQ(events_for(QZ_EVENT_POLL, nullptr), 1);
}

int fd_of(apr_socket_t *sock)
{
    apr_os_sock_t fd = -1;
    apr_os_sock_get(&fd, sock);
    return fd;
}

// More sockets than select() could take: descriptors above 1024 are polled like
// the others, and a socket taken out is not polled any more.
TEST_F(PollSet, DescriptorsAbove1024AreReportedAndRemovedOnesAreNot)
{
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2600)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    while (pairs.empty() || fd_of(pairs.back()->server) < 1100)
        pairs.push_back(std::make_unique<SocketPair>());
    for (auto &p : pairs)
        qz_module_pollset_add_socket(a, p->server, APR_POLLIN | APR_POLLHUP);
    std::set<apr_socket_t *> sent, removed;
    for (size_t i = 0; i < pairs.size(); i += 7) {
        pairs[i]->send("x");
        if (fd_of(pairs[i]->server) <= 1024 || i % 2 == 0) {
            sent.insert(pairs[i]->server);
        } else {
            qz_module_pollset_remove_socket(a, pairs[i]->server);
            removed.insert(pairs[i]->server);
        }
    }
    ASSERT_GT(fd_of(pairs.back()->server), 1024);
    ASSERT_FALSE(removed.empty());
    std::set<apr_socket_t *> seen;
    ASSERT_TRUE(run.PumpUntil([&] {
        qz_module_ps_poll(a);
        run.PumpUntilSettled();
        for (const probe::Delivery &d : probe::state().deliveries)
            if (d.type == QZ_EVENT_READ)
                seen.insert(static_cast<apr_socket_t *>(d.data));
        return seen.size() >= sent.size();
    }));
    EXPECT_EQ(seen, sent);
}

// A socket closed while in the set gives its descriptor number back; a new
// socket that gets it is polled, and the old one's pool going later does not
// take the new one out.
TEST_F(PollSet, ANumberReusedByANewSocketStaysPolled)
{
    SocketPair old_pair, other;
    qz_module_pollset_add_socket(a, old_pair.server, APR_POLLIN | APR_POLLHUP);
    apr_os_sock_t fd = fd_of(old_pair.server);
    apr_socket_close(old_pair.server);  // its pool stays for now
    // The number now stands for another connection, in a socket of its own.
    ASSERT_EQ(dup2(fd_of(other.server), fd), fd);
    apr_socket_t *reused = nullptr;
    ASSERT_EQ(apr_os_sock_put(&reused, &fd, other.pool), APR_SUCCESS);
    qz_module_pollset_add_socket(a, reused, APR_POLLIN | APR_POLLHUP);
    apr_pool_destroy(old_pair.server_pool);
    old_pair.server_pool = nullptr;
    other.send("new");
    ASSERT_TRUE(run.PumpUntil([&] {
        qz_module_ps_poll(a);
        run.PumpUntilSettled();
        return events_for(QZ_EVENT_READ, reused) > 0;
    }));
    EXPECT_EQ(events_for(QZ_EVENT_READ, old_pair.server), 0);
    qz_module_pollset_remove_socket(a, reused);
    close(fd);
}

// Taken out and put back, with masks changed on the way: the events follow the last mask.
TEST_F(PollSet, ReAddedSocketFollowsItsLastMask)
{
    SocketPair p;
    p.send("waiting");
    const struct {
        apr_int16_t mask;  // 0: taken out
        int reads, writes;
    } steps[] = {
        {APR_POLLIN | APR_POLLHUP, 1, 0},
        {0, 0, 0},
        {APR_POLLOUT, 0, 1},
        {APR_POLLIN | APR_POLLOUT | APR_POLLHUP, 1, 1},
        {0, 0, 0},
        {APR_POLLIN | APR_POLLHUP, 1, 0},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.mask);
        if (step.mask == 0)
            qz_module_pollset_remove_socket(a, p.server);
        else
            qz_module_pollset_add_socket(a, p.server, step.mask);
        // The bytes stay unread: readable every time it is polled for reading.
        probe::reset();
        if (step.reads + step.writes > 0)
            ASSERT_TRUE(run.PumpUntil([&] { return qz_module_ps_poll(a) == 1; }));
        else
            EXPECT_EQ(qz_module_ps_poll(a), 0);
        Deliver();
        EXPECT_EQ(events_for(QZ_EVENT_READ, p.server), step.reads);
        EXPECT_EQ(events_for(QZ_EVENT_WRITE, p.server), step.writes);
    }
}

// The loop's sleep wakes for what a socket's mask asks, writability included,
// and not for a paused module.
TEST_F(PollSet, SleepWakesForAWritableSocketThatAsksAndNotWhilePaused)
{
    SocketPair p;
    probe::state().on_event = [](qz_module_t *m, qz_event_t *ev) {
        if (ev->type == QZ_EVENT_POLL)
            qz_module_ps_poll(m);
    };
    qz_module_add_poll_event_ex(a, apr_time_from_sec(3600));
    qzhost_pause_module(run.host(), "a");
    qz_module_pollset_add_socket(a, p.server, APR_POLLOUT);
    ASSERT_TRUE(run.PumpUntilSettled());
    run.PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(events_for(QZ_EVENT_POLL, nullptr), 0);
    qzhost_resume_module(run.host(), "a");
    ASSERT_TRUE(run.PumpUntil([&] { return events_for(QZ_EVENT_WRITE, p.server) > 0; }));
    EXPECT_EQ(events_for(QZ_EVENT_POLL, nullptr), 1);
}

}  // namespace
