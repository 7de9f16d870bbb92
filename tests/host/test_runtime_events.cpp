/* The event loop: order, due times, removal, status rules, one poll chain. */
#include "host_fixture.h"
#include "test_runtime_probe.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// The tests look modules up by the instance names a and out, not by probe_in and probe_out. The
// route matters as well: a record added at a lands in the queue of out, which the data-available
// test needs.
const char *kConfig = "<Input a>\n"
                      "  Module probe_in\n"
                      "</Input>\n"
                      "<Output out>\n"
                      "  Module probe_out\n"
                      "</Output>\n"
                      "<Route r>\n"
                      "  Path a => out\n"
                      "</Route>\n";

// Runs each test against a freshly loaded and started host. Tests post events, pump the loop, then
// compare what the probe modules recorded in probe::state(). That state lives outside the fixture,
// so SetUp has to clear it.
class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset first, or deliveries and an on_event handler from an earlier test would carry
        // over. Registration has to precede Load, whose config names both probe modules.
        probe::reset();
        probe::register_all();
        ASSERT_TRUE(run.Load(kConfig)) << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        a = run.Module("a");
        out = run.Module("out");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(out, nullptr);
    }

    size_t delivered() const { return probe::state().deliveries.size(); }
    // Waits for at least n deliveries since the last reset, not n more: a test that has seen one
    // event asks for 2 to get the next. Extra deliveries pass here, so tests compare the whole
    // subtype list afterwards.
    bool PumpCount(size_t n)
    {
        return run.PumpUntil([&] { return delivered() >= n; });
    }

    qztest::HostRun run;
    qz_module_t *a = nullptr;
    qz_module_t *out = nullptr;
};

TEST_F(EventLoop, DeliversInDueTimePriorityAndPostingOrder)
{
    // APR times are in microseconds, so this is 20 ms ahead. The clock is read once: a reading per
    // event would give different due times, and priority would never decide. The margin lets all
    // events be queued before the first is due.
    apr_time_t t = apr_time_now() + 20000;
    // Same due time: priority first, then the order of posting.
    auto at = [&](int subtype, int priority) {
        qz_event_t *ev = qz_event_new();
        ev->module = a;
        ev->type = QZ_EVENT_MODULE;
        ev->subtype = subtype;
        ev->delayed = 1;
        ev->time = t;
        ev->priority = priority;
        // A failed ASSERT leaves only the lambda, not the test; the PumpCount(6) below then stops
        // it, one event short.
        ASSERT_NE(qz_event_add(ev), nullptr);
    };
    // Posted as 3, 1, 2, 4 with priorities 5, 1, 1, 5. The lower number goes first, so 1 and 2
    // overtake 3, and each pair keeps its posting order.
    at(3, 5);
    at(1, 1);
    at(2, 1);
    at(4, 5);
    probe::post(a, QZ_EVENT_MODULE, 5, 40000);  // later than all the others
    probe::post(a, QZ_EVENT_MODULE, 0);         // due now: before all of them
    ASSERT_TRUE(PumpCount(6));
    EXPECT_EQ(probe::subtypes(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The right order alone would not reveal events that were all handed out too early.
    for (const probe::Delivery &d : probe::state().deliveries)
        EXPECT_GE(d.at, d.due) << "subtype " << d.subtype << " delivered before its time";
}

TEST_F(EventLoop, ImmediateEventsAreFirstInFirstOut)
{
    for (int i = 0; i < 50; ++i)
        probe::post(a, QZ_EVENT_MODULE, i);
    ASSERT_TRUE(PumpCount(50));
    std::vector<int> want;
    for (int i = 0; i < 50; ++i)
        want.push_back(i);
    EXPECT_EQ(probe::subtypes(), want);
}

TEST_F(EventLoop, RemovesByTypeDataAndSingleEvent)
{
    // Only the addresses are used, as tags to tell the two READ events apart; the values are never
    // read.
    int x, y;
    probe::post(a, QZ_EVENT_RECONNECT, 1);
    probe::post(a, QZ_EVENT_READ, 2, 0, 0, &x);
    probe::post(a, QZ_EVENT_RECONNECT, 3);
    probe::post(a, QZ_EVENT_READ, 4, 0, 0, &y);
    probe::post(out, QZ_EVENT_RECONNECT, 5);  // another module: untouched
    qz_event_t *single = probe::post(a, QZ_EVENT_MODULE, 6);
    probe::post(a, QZ_EVENT_MODULE, 7);
    // Events 1 and 3 count; 5 has the same type but belongs to out.
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_RECONNECT), 2);

    qz_module_remove_events_by_type(a, QZ_EVENT_RECONNECT);
    qz_module_remove_events_by_data(a, &x);
    // Taking an event out of the queue and freeing it are separate steps, in this order.
    qz_event_remove(single);
    qz_event_free(single);
    // Type 0 counts events of every type: left are 4, a READ event tagged &y, and 7, a MODULE
    // event.
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", 0), 2);

    ASSERT_TRUE(PumpCount(3));
    // Pumping on after the third delivery gives a wrongly kept event the chance to show up.
    ASSERT_TRUE(run.PumpUntilSettled());
    EXPECT_EQ(probe::subtypes(), (std::vector<int>{4, 5, 7}));
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", 0), 0);
}

TEST_F(EventLoop, RemovalDuringDeliveryLeavesTheCurrentEventAlone)
{
    // The handler drops every event of its own type and frees the one it holds:
    // the loop must still own (and free once) the event being delivered.
    probe::state().on_event = [](qz_module_t *m, qz_event_t *ev) {
        if (ev->subtype == 1) {
            qz_module_remove_events_by_type(m, QZ_EVENT_MODULE);
            // The call by type has dropped event 2; this one drops 3, a READ event posted without
            // data.
            qz_module_remove_events_by_data(m, nullptr);
            qz_event_remove(ev);
            qz_event_free(ev);
        }
    };
    probe::post(a, QZ_EVENT_MODULE, 1);
    probe::post(a, QZ_EVENT_MODULE, 2);
    probe::post(a, QZ_EVENT_READ, 3);
    // Waiting for a count of 1 would return before a surviving 2 or 3 could be delivered.
    ASSERT_TRUE(run.PumpUntilSettled());
    EXPECT_EQ(probe::subtypes(), (std::vector<int>{1}));
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", 0), 0);
}

TEST_F(EventLoop, RemovingOrFreeingAnEventTheLoopDeliveredIsHarmless)
{
    // The module keeps the pointer after delivery, as a scan keeps its event.
    qz_event_t *kept = probe::post(a, QZ_EVENT_MODULE, 1);
    ASSERT_TRUE(PumpCount(1));
    // A live event is queued before the stale calls. If the old pointer were taken for this event,
    // 2 would be missing from the list below.
    probe::post(a, QZ_EVENT_MODULE, 2);
    qz_event_remove(kept);
    qz_event_free(kept);
    qz_event_free(kept);
    EXPECT_EQ(qz_event_add(kept), nullptr);
    ASSERT_TRUE(PumpCount(2));
    EXPECT_EQ(probe::subtypes(), (std::vector<int>{1, 2}));
    // The one expected failure belongs to the add; the remove and both frees must not raise any.
    qztest::ExpectAssertionFailures(1);  // the add of the dead event
}

TEST_F(EventLoop, PausedModulesGetEventsStoppedOnesNone)
{
    qzhost_pause_module(run.host(), "a");
    EXPECT_EQ(qz_module_get_status(a), QZ_MODULE_STATUS_PAUSED);
    probe::post(a, QZ_EVENT_MODULE, 1);
    ASSERT_TRUE(PumpCount(1));
    EXPECT_EQ(probe::state().deliveries[0].status, QZ_MODULE_STATUS_PAUSED);
    qzhost_resume_module(run.host(), "a");
    EXPECT_EQ(qz_module_get_status(a), QZ_MODULE_STATUS_RUNNING);

    // One second is far more than the lines up to Stop need, so it is Stop that clears the event,
    // not its delivery.
    probe::post(a, QZ_EVENT_MODULE, 2, 1000000);  // still pending at stop
    run.Stop();
    EXPECT_EQ(qz_module_get_status(a), QZ_MODULE_STATUS_STOPPED);
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", 0), 0);
    EXPECT_EQ(probe::post(a, QZ_EVENT_MODULE, 3), nullptr);  // refused, and freed
    ASSERT_TRUE(run.PumpUntilSettled());
    EXPECT_EQ(probe::subtypes(), (std::vector<int>{1}));
}

TEST_F(EventLoop, IdleDetectionGoesToTheIdleHandler)
{
    probe::post(a, QZ_EVENT_TCP_IDLE_DETECT, 0);
    ASSERT_TRUE(PumpCount(1));
    // The probe records its idle handler's calls with the type negated, which tells them from
    // calls of the ordinary event handler.
    EXPECT_EQ(probe::state().deliveries[0].type, -QZ_EVENT_TCP_IDLE_DETECT);
}

TEST_F(EventLoop, KeepsOnePollEventPerModuleAtTheEarliestTime)
{
    // The clock readings before and after bracket those inside the three calls, so the due time
    // can be checked without knowing it exactly.
    apr_time_t before = apr_time_now();
    qz_module_add_poll_event_ex(a, 200000);
    qz_module_add_poll_event_ex(a, 20000);
    qz_module_add_poll_event_ex(a, 500000);
    apr_time_t after = apr_time_now();
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 1);
    // The one kept is due 20 ms after its call, not at either of the later times.
    EXPECT_EQ(run.EventsDue("a", QZ_EVENT_POLL, before + 20000 - 1), 0);
    // The 20 ms call replaced the 200 ms one and the 500 ms call changed nothing. The event is
    // therefore due between before + 20000 and after + 20000: not yet at the lower bound less 1,
    // surely at the upper.
    EXPECT_EQ(run.EventsDue("a", QZ_EVENT_POLL, after + 20000), 1);
    ASSERT_TRUE(PumpCount(1));
    EXPECT_GE(probe::state().deliveries[0].at - before, 20000);
    // Delivered: the next call starts a new chain.
    qz_module_add_poll_event_ex(a, 0);
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 1);
    ASSERT_TRUE(PumpCount(2));
    EXPECT_EQ(qzhost_pending_events(run.host(), "a", QZ_EVENT_POLL), 0);
}

TEST_F(EventLoop, OneDataAvailableEventForManyRecords)
{
    qz_module_data_available(out);  // nothing queued: nothing to say
    EXPECT_EQ(qzhost_pending_events(run.host(), "out", QZ_EVENT_DATA_AVAILABLE), 0);
    for (int i = 0; i < 3; ++i) {
        qz_record_t *r = qz_record_new();
        qz_record_set_integer(r, "n", i);
        EXPECT_EQ(qz_module_add_record_input(a, nullptr, r), 1);
    }
    qz_module_data_available(out);
    // Three records and an explicit request still make one event, so a handler cannot count on one
    // event per record.
    EXPECT_EQ(qzhost_pending_events(run.host(), "out", QZ_EVENT_DATA_AVAILABLE), 1);
    ASSERT_TRUE(PumpCount(1));
    ASSERT_TRUE(run.PumpUntilSettled());
    ASSERT_EQ(delivered(), 1u);
    EXPECT_EQ(probe::state().deliveries[0].type, QZ_EVENT_DATA_AVAILABLE);
    // After delivery the module may ask again.
    qz_module_data_available(out);
    // This works only because records are still queued; with an empty queue the call posts
    // nothing, as at the top of the test.
    EXPECT_EQ(qzhost_pending_events(run.host(), "out", QZ_EVENT_DATA_AVAILABLE), 1);
}

TEST_F(EventLoop, DaemonExceptionInAnEventIsLoggedAndTheLoopGoesOn)
{
    probe::state().on_event = [](qz_module_t *, qz_event_t *ev) {
        // Event 1 throws the daemon's own exception, 2 a plain C++ one, and 3 nothing: its
        // delivery proves that the loop survived both.
        if (ev->subtype == 1)
            QZ_THROW(APR_EGENERAL, "probe failure %d", 42);
        if (ev->subtype == 2)
            throw std::runtime_error("not a daemon exception");
    };
    probe::post(a, QZ_EVENT_MODULE, 1);
    probe::post(a, QZ_EVENT_MODULE, 2);
    probe::post(a, QZ_EVENT_MODULE, 3);
    ASSERT_TRUE(PumpCount(3));
    EXPECT_EQ(probe::subtypes(), (std::vector<int>{1, 2, 3}));
    std::string log = run.Log();
    EXPECT_NE(log.find("probe failure 42"), std::string::npos) << log;
    EXPECT_NE(log.find("not a daemon exception"), std::string::npos) << log;
    // Depth 0 means that every exception level entered during delivery was left again, even when a
    // throw ended it.
    EXPECT_EQ(qz_get_exception_context()->depth, 0);
}

TEST(EventLoopLifeCycle, EntryPointsInOrderWithStatusAndTerminateFlag)
{
    probe::reset();
    probe::register_all();
    {
        // The inner block ends the host's life before the checks; stop and shutdown are recorded
        // when it is destroyed. The probe state outlives it.
        qztest::HostRun run;
        ASSERT_TRUE(run.Load("<Input a>\nModule probe_in\n</Input>\n<Output b>\nModule probe_out\n</Output>\n"))
            << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        // A non-zero result from a module's config is logged but does not keep the host from
        // starting.
        EXPECT_NE(run.Log().find("config of module a returned 7"), std::string::npos);
    }
    const auto &s = probe::state();
    // Each phase runs for all modules before the next one begins, in config order; stop and
    // shutdown keep that order too, not the reverse.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"config:a", "config:b", "init:a", "init:b", "start:a", "start:b",
                                                 "stop:a", "stop:b", "shutdown:a", "shutdown:b"}));
    // Running from start on; stopped, with the terminate flag set, from stop on.
    EXPECT_EQ(s.status_at_call, (std::vector<int>{1, 1, 1, 1, 3, 3, 1, 1, 1, 1}));
    // The three lists run in parallel: entries 4 and 5 are the start calls, 6 to 9 stop and
    // shutdown.
    EXPECT_EQ(s.terminate_at_call, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(qzhost_assertion_failures(), 0);
}

}  // namespace
