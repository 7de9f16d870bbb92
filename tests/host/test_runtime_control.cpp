/* Test control of the host: one instance stopped and started again, queue
 * limits that refuse records, and records put straight into an output. */
#include "host_fixture.h"
#include "test_plugin_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qztest::count_of;
using qztest::plugin_dir;

// Runs whole hosts and steers them from outside: filling queues up to their limit, putting records
// straight into an output, and stopping and starting single instances. Results are read by pumping
// events until an output's sink holds the expected number of lines or the log shows a given text.
// The stop and start tests share a fixture that first waits for two written lines, so their later
// line counts build on that.
TEST(QueueLimit, AFullOutputQueueRefusesTheRecordForEveryOutput)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(plugin_dir() + "<Input in>\n Module rt_exports\n Records 5\n Exec log_info(\"exec\");\n"
                                        "</Input>\n"
                                        "<Output wide>\n Module om_jsonl\n File /dev/null\n</Output>\n"
                                        "<Output narrow>\n Module om_jsonl\n File /dev/null\n QueueLimit 2\n"
                                        "</Output>\n"
                                        "<Route r>\n Path in => wide, narrow\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    // All five come in one event, before either output writes.
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("narrow").size() == 2; })) << run.Log();
    EXPECT_NE(run.Log().find("rt_exports in: 2 accepted, 3 refused"), std::string::npos) << run.Log();
    // wide sets no limit of its own but gets just two records as well: once narrow holds 2, a
    // record is refused as a whole rather than delivered to some outputs.
    EXPECT_EQ(run.SinkLines("wide").size(), 2u);
    // A refused record does not run the input's statements.
    EXPECT_EQ(count_of(run.Log(), "exec"), 2u) << run.Log();
}

TEST(QueueLimit, BadOrMisplacedLimitsAreConfigurationErrors)
{
    // Zero and a word are refused for their value, while 5 would be a good limit and is refused
    // for standing in an Input block.
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"<Output o>\n Module om_jsonl\n QueueLimit 0\n</Output>\n", "test.conf:3: invalid QueueLimit '0'"},
        {"<Output o>\n Module om_jsonl\n QueueLimit ten\n</Output>\n", "test.conf:3: invalid QueueLimit 'ten'"},
        {"<Input i>\n Module im_lines\n QueueLimit 5\n</Input>\n",
         "test.conf:3: 'QueueLimit' belongs in an Output block"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qztest::HostRun run;
        EXPECT_FALSE(run.Load(c.text));
        EXPECT_EQ(run.Error().rfind(c.error, 0), 0u) << run.Error();
    }
}

TEST(InjectRecord, TypedRecordsGoStraightIntoAnOutput)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load("<Output o>\n Module om_jsonl\n File /dev/null\n QueueLimit 2\n"
                         " Exec $seen = TRUE;\n</Output>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    for (int i = 0; i < 3; ++i) {
        qz_record_t *r = qz_record_new();
        qz_record_set_integer(r, "n", i);
        // Nothing is pumped inside the loop, so records 0 and 1 fill the queue of two and record 2
        // gets 0.
        EXPECT_EQ(qzhost_inject_record(run.host(), "o", r), i < 2 ? 1 : 0) << i;
    }
    EXPECT_EQ(qzhost_inject_record(run.host(), "nosuch", qz_record_new()), 0);
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("o").size() == 2; })) << run.Log();
    // Index 1 is the second record. A new record has an empty raw_event in first place, and seen
    // shows that the output's own Exec also runs for injected records.
    EXPECT_EQ(run.SinkLines("o")[1], "{\"raw_event\":\"\",\"n\":1,\"seen\":true}");
}

// The input makes two records at each start and runs bump() every 10 ms. Waiting for both lines in
// SetUp means that no record of the first start can arrive later and upset a test's count.
class StopStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.Load(plugin_dir() + "<Input in>\n Module rt_exports\n Records 2\n"
                                            " <Schedule>\n  Every 10 msec\n  Exec bump();\n </Schedule>\n"
                                            "</Input>\n"
                                            "<Output out>\n Module om_jsonl\n File /dev/null\n</Output>\n"
                                            "<Route r>\n Path in => out\n</Route>\n"))
            << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 2; })) << run.Log();
    }

    qztest::HostRun run;
    char err[256] = "";
};

TEST_F(StopStart, AStoppedInputStartsAgain)
{
    // The schedule must have fired at least once, or its silence after the stop would prove
    // nothing.
    ASSERT_TRUE(run.PumpUntil([&] { return count_of(run.Log(), "bump on in") >= 1; })) << run.Log();
    ASSERT_EQ(qzhost_stop_module(run.host(), "in"), 0);
    EXPECT_EQ(qz_module_get_status(run.Module("in")), QZ_MODULE_STATUS_STOPPED);
    EXPECT_EQ(qzhost_pending_events(run.host(), "in", 0), 0);  // its schedule went with it
    // A stop returns 0 when it worked and 1 when there was nothing to stop, as with this second
    // try.
    EXPECT_EQ(qzhost_stop_module(run.host(), "in"), 1);
    // Counted while the input is stopped, so any bump beyond this number comes from the new start.
    size_t bumps = count_of(run.Log(), "bump on in");

    ASSERT_EQ(qzhost_start_module(run.host(), "in", err, sizeof(err)), 0) << err;
    EXPECT_EQ(qz_module_get_status(run.Module("in")), QZ_MODULE_STATUS_RUNNING);
    // Its start runs again: two more records, and the schedule goes on.
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 4; })) << run.Log();
    ASSERT_TRUE(run.PumpUntil([&] { return count_of(run.Log(), "bump on in") > bumps; })) << run.Log();
}

TEST_F(StopStart, AStoppedOutputKeepsItsQueueUntilItStartsAgain)
{
    ASSERT_EQ(qzhost_stop_module(run.host(), "out"), 0);
    for (int i = 0; i < 3; ++i) {
        qz_record_t *r = qz_record_new();
        qz_record_set_integer(r, "late", i);
        EXPECT_EQ(qzhost_inject_record(run.host(), "out", r), 1);
    }
    // The records were accepted, but no event is waiting to write them, so they stay queued until
    // the output starts.
    EXPECT_EQ(qzhost_pending_events(run.host(), "out", 0), 0);
    ASSERT_EQ(qzhost_start_module(run.host(), "out", err, sizeof(err)), 0) << err;
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 5; })) << run.Log();
    // Two lines from SetUp and three injected ones make five, so index 4 is the last record, with
    // late 2. The queue kept its order across the stop.
    EXPECT_EQ(run.SinkLines("out")[4], "{\"raw_event\":\"\",\"late\":2}");
}

TEST_F(StopStart, OnlyAStoppedInstanceStarts)
{
    // The instance is running, so the start is refused with 1 and a message in err.
    EXPECT_EQ(qzhost_start_module(run.host(), "in", err, sizeof(err)), 1);
    EXPECT_NE(std::string(err).find("in is not a stopped instance"), std::string::npos) << err;
    EXPECT_EQ(qzhost_start_module(run.host(), "nosuch", err, sizeof(err)), 1);
    EXPECT_EQ(qzhost_stop_module(run.host(), "nosuch"), 1);
    run.Stop();
    // Once the host as a whole has stopped, a single instance can no longer be started, unlike one
    // that was stopped by itself.
    EXPECT_EQ(qzhost_start_module(run.host(), "in", err, sizeof(err)), 1);
}

}  // namespace
