/* Statements of the configuration language: what runs and what it does,
 * what is refused with its place, and where they run (Exec of inputs and
 * outputs, Schedule blocks). */
#include "host_fixture.h"
#include "test_plugin_helpers.h"
#include "core_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qztest::count_of;
using qztest::plugin_dir;

// Runs statements on a started host and judges them by the log, the record's fields and the lines
// that reach an output. The Statements fixture loads two instances, a and b, of one test plug-in
// and hands text straight to qzhost_exec or qzhost_exec_record, with a as the caller. The
// ExecConfig tests put statements into the configuration instead, and each host there is loaded,
// then started. Where records or schedules are awaited, PumpUntil must turn the loop until the
// expected count is there.
class Statements : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.Load(plugin_dir() + "<Input a>\n Module rt_exports\n</Input>\n"
                                            "<Input b>\n Module rt_exports\n</Input>\n"))
            << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
    }

    qztest::HostRun run;
};

// A failing statement is logged and counted, and the next one still runs: b->fail("x");
// log_info("still here"); returns 1 and logs "still here" all the same.
TEST_F(Statements, RunAndLogWhatTheyRaise)
{
    const struct {
        const char *text;
        // False passes no record, and then setting $x is itself a failure.
        bool with_record;
        // What the call must return: the number of statements that failed.
        int failed;
        const char *logged; /* a part of the log, or NULL */
    } cases[] = {
        {"bump();", false, 0, "bump on a from a"},
        {"b->bump()", false, 0, "bump on b from a"},
        {"guarded();;", false, 0, "guarded on a"},
        {"log_info(\"hi \" + $s);", true, 0, "hi str"},
        {"log_warning($missing);", true, 0, "undef"},
        {"b->guarded(); bump();", false, 1, "private procedure b->guarded() called from a"},
        {"b->fail(\"x\" + who()); log_info(\"still here\");", false, 1, "failing: xa/a"},
        {"b->fail(\"x\"); log_info(\"still here\");", false, 1, "still here"},
        {"$x = \"v\";", false, 1, "no record for $x"},
        {"log_info($s + 1); log_info(\"next\")", true, 1, "cannot add string and integer"},
        {"log_info(b->boom());", false, 1, "boom in b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qztest::log_capture log;
        qz_record_t *record = qz_record_new();
        qz_record_set_string(record, "s", "str");
        EXPECT_EQ(qzhost_exec_record(run.host(), "a", c.text, c.with_record ? record : nullptr), c.failed);
        qz_record_free(record);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        if (c.failed > 0) {
            EXPECT_NE(log.text().find("at qzhost_exec:1 failed"), std::string::npos) << log.text();
        }
    }
    // Every raise above must have taken its handler frame with it; a depth other than 0 would mean
    // one was left behind.
    EXPECT_EQ(qz_get_exception_context()->depth, 0);
}

TEST_F(Statements, SetFieldsOfTheRecord)
{
    qz_record_t *record = qz_record_new();
    qz_record_set_string(record, "s", "str");
    qz_record_set_integer(record, "n", 5);
    qz_record_set_string(record, "gone", "x");
    // The field n is read and written in one statement: 5 + 1 is stored as 6. The field who
    // becomes "b/a" because b exports the function and a calls it.
    EXPECT_EQ(qzhost_exec_record(run.host(), "a",
                                 "$t = $s + \"!\"; $n = $n + 1; $gone = undef; $raw_event = \"raw \" + $s;"
                                 "$who = b->who()",
                                 record),
              0);
    const struct {
        const char *field;
        const char *value;
    } want[] = {{"t", "str!"}, {"n", "6"}, {"who", "b/a"}, {"raw_event", "raw str"}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.field);
        const qz_value_t *v = qz_record_get_field(record, w.field);
        ASSERT_NE(v, nullptr);
        char *text = qz_value_to_string(v);
        EXPECT_STREQ(text, w.value);
        free(text);
    }
    // Assigning undef takes the field out of the record, so the lookup finds nothing rather than
    // an undefined value.
    EXPECT_EQ(qz_record_get_field(record, "gone"), nullptr);
    // Setting $raw_event must also reach the record's own raw_event member, not just the field
    // lookup.
    EXPECT_STREQ(record->raw_event->buf, "raw str");
    qz_record_free(record);
}

TEST_F(Statements, BadStatementsAreRefusedBeforeAnyRuns)
{
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"", "no statement"},
        {"nosuch();", "unknown procedure 'nosuch()'"},
        {"b->who();", "instance 'b' exports no procedure 'who()'"},
        {"c->bump();", "unknown instance 'c'"},
        {"bump(1);", "bump() takes 0 arguments, 1 given"},
        {"log_info();", "log_info() takes 1 argument, 0 given"},
        {"fail(1);", "argument 1 of fail() must be string, found integer"},
        {"$x \"a\";", "where '=' should follow the field"},
        {"$x = ;", "'$x =' needs a value"},
        {"bump() bump()", "where ';' should end the statement"},
        {"\"a\";", "unexpected string at column 1 where a statement should begin"},
        {"bump(;", "where an expression should be"},
        {"b->;", "where a procedure name should follow '->'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qztest::log_capture log;
        // -1 means that the text was refused as a whole; a statement that ran and failed would be
        // counted as 1 instead.
        EXPECT_EQ(qzhost_exec(run.host(), "a", c.text), -1);
        EXPECT_NE(log.text().find("qzhost_exec:1: "), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        // In "bump() bump()" the first call is sound by itself. That it leaves no trace in the log
        // shows that the whole text is read before anything runs.
        EXPECT_EQ(log.text().find("bump on"), std::string::npos) << log.text();
    }
    // The statement is good here; the unknown calling instance is what gets it refused.
    EXPECT_EQ(qzhost_exec(run.host(), "nosuch", "bump();"), -1);
}

TEST(ExecConfig, BadStatementsStopTheConfigurationWithTheirPlace)
{
    // Line 1 names the module directory.
    const std::string a = "<Input a>\n Module rt_exports\n";
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {a + " Exec bump(\n</Input>\n", "test.conf:4: unexpected end where an expression should be"},
        {a + " Exec\n</Input>\n", "test.conf:4: 'Exec' needs a statement"},
        {a + " Exec b->bump();\n</Input>\n", "test.conf:4: unknown instance 'b'"},
        {a + " <Schedule>\n  Exec bump();\n </Schedule>\n</Input>\n", "test.conf:4: <Schedule> needs 'Every'"},
        {a + " <Schedule>\n  Every 1\n </Schedule>\n</Input>\n", "test.conf:4: <Schedule> needs 'Exec'"},
        {a + " <Schedule>\n  Every 0\n  Exec bump();\n </Schedule>\n</Input>\n", "test.conf:5: invalid Every '0'"},
        {a + " <Schedule>\n  Every 3 weeks\n  Exec bump();\n </Schedule>\n</Input>\n",
         "test.conf:5: invalid Every '3 weeks'"},
        {a + " <Schedule>\n  Every 1\n  Every 2\n  Exec bump();\n </Schedule>\n</Input>\n",
         "test.conf:6: 'Every' is already defined"},
        {a + " <Schedule>\n  Every 1\n  Exec $x = 1;\n </Schedule>\n</Input>\n",
         "test.conf:6: '$x = ...': statements here have no record"},
        {a + " <Schedule>\n  Every 1\n  Module x\n </Schedule>\n</Input>\n",
         "test.conf:6: unknown directive 'Module' in <Schedule>"},
        {a + " <Schedule>\n  <Schedule>\n", "test.conf:5: <Schedule> inside <Schedule>"},
        {a + " <Schedule>\n  Every 1\n</Input>\n", "test.conf:6: </Input> does not close <Schedule>"},
        {a + " </Schedule>\n", "test.conf:4: </Schedule> without an open <Schedule>"},
        {a + " <Schedule>\n", "test.conf:4: unterminated block <Schedule>"},
        {"<Schedule>\n", "test.conf:2: <Schedule> belongs inside an Input or Output block"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qztest::HostRun run;
        EXPECT_FALSE(run.Load(plugin_dir() + c.text));
        // rfind with position 0 matches at the start alone, so the message must begin with its
        // place; what follows the expected part is left open.
        EXPECT_EQ(run.Error().rfind(c.error, 0), 0u) << run.Error();
    }
}

TEST(ExecConfig, InputStatementsRunOnEveryRecordItHandsOver)
{
    qztest::HostRun run;
    // The two Exec lines run in the order written, which matters here: $m needs $n, and the second
    // line removes it.
    ASSERT_TRUE(run.Load(plugin_dir() + "<Input in>\n Module rt_exports\n Records 3\n"
                                        " Exec $tag = who(); $m = $n + 10;\n Exec $n = undef;\n</Input>\n"
                                        "<Output out>\n Module om_jsonl\n File /dev/null\n</Output>\n"
                                        "<Route r>\n Path in => out\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    // The output's file is /dev/null; what it wrote is read back through SinkLines.
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 3; })) << run.Log();
    auto lines = run.SinkLines("out");
    // The input numbers its records from 0 in n, so m is 10, 11 and 12. The tag "in/in" names the
    // same instance as exporter and as caller, and n itself must be gone.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find("\"tag\":\"in/in\""), std::string::npos);
        EXPECT_NE(lines[i].find("\"m\":" + std::to_string(10 + i)), std::string::npos);
        EXPECT_EQ(lines[i].find("\"n\":"), std::string::npos);
    }
}

// The host knows no private procedures: a call from another block is read
// like any other, and the procedure refuses it when it runs.
TEST(ExecConfig, PrivateProceduresRefuseAForeignCallerWhenCalled)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(plugin_dir() + "<Input a>\n Module rt_exports\n</Input>\n"
                                        "<Input b>\n Module rt_exports\n Records 2\n Exec a->guarded();\n</Input>\n"
                                        "<Output out>\n Module om_jsonl\n File /dev/null\n</Output>\n"
                                        "<Route r>\n Path b => out\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 2; })) << run.Log();
    // One refusal for each of the two records. Both still arrived at the output, so a failed
    // statement does not cost the record.
    EXPECT_EQ(count_of(run.Log(), "private procedure a->guarded() called from b"), 2u) << run.Log();
    // The procedure's own log line is missing, so its body did not get past the check of the
    // caller.
    EXPECT_EQ(run.Log().find("guarded on a"), std::string::npos) << run.Log();
}

TEST(ExecConfig, OutputStatementsRunOnceAsItTakesEachRecord)
{
    qztest::HostRun run;
    // The procedure belongs to the input but is called from the output's block, hence "from out"
    // in the log below.
    ASSERT_TRUE(run.Load(plugin_dir() + "<Input in>\n Module rt_exports\n Records 3\n</Input>\n"
                                        "<Output out>\n Module om_jsonl\n File /dev/null\n"
                                        " Exec $seen = \"by out\"; in->bump();\n</Output>\n"
                                        "<Route r>\n Path in => out\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("out").size() == 3; })) << run.Log();
    for (const std::string &line : run.SinkLines("out"))
        EXPECT_NE(line.find("\"seen\":\"by out\""), std::string::npos) << line;
    // An exact count: with three records, a fourth line would mean that some record had its
    // statements run twice.
    EXPECT_EQ(count_of(run.Log(), "bump on in from out"), 3u) << run.Log();
}

// An output may look at a record again before it is done with it, and its Exec must not repeat
// then.
TEST(ExecConfig, ARecordTakenAgainIsNotRunAgain)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load("<Output out>\n Module om_jsonl\n File /dev/null\n Exec log_info(\"took\");\n</Output>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    ASSERT_EQ(qzhost_stop_module(run.host(), "out"), 0);  // it writes nothing meanwhile
    qzhost_inject_record(run.host(), "out", qz_record_new());
    qzhost_inject_record(run.host(), "out", qz_record_new());
    qz_module_t *out = run.Module("out");
    // As an output does when a request failed: the same batch walked twice.
    for (int pass = 0; pass < 2; ++pass) {
        // A null argument asks for the first record of the batch, and passing a record asks for
        // the one after it.
        qz_record_t *first = qz_module_logqueue_peek_batch_record(out, nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(qz_module_logqueue_peek_batch_record(out, first), nullptr);
    }
    // Two passes over two records make four looks, yet there is one "took" for each record.
    EXPECT_EQ(count_of(run.Log(), "took"), 2u) << run.Log();
}

// The first Exec of the schedule raises on every turn. The second must still run on that turn, and
// later turns must still come.
TEST(ExecConfig, SchedulesRunOnTheLoopAndOutliveWhatTheyRaise)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(plugin_dir() + "<Input in>\n Module rt_exports\n"
                                        " <Schedule>\n  Every 20 msec\n  Exec fail(\"in schedule\");\n"
                                        "  Exec log_info(\"tick \" + who());\n </Schedule>\n</Input>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    ASSERT_TRUE(run.PumpUntil([&] { return count_of(run.Log(), "tick in/in") >= 3; })) << run.Log();
    // One copy of the log serves the checks below, so they are made on the same text.
    std::string log = run.Log();
    // In each turn the failing statement stands before the tick, so three ticks imply at least
    // three failures.
    EXPECT_GE(count_of(log, "failing: in schedule"), 3u) << log;
    EXPECT_NE(log.find("fail() at test.conf:6 failed"), std::string::npos) << log;
    EXPECT_EQ(qz_get_exception_context()->depth, 0);
}

TEST(ExecConfig, APausedModulesScheduleWaits)
{
    // Both instances get the same block and so the same interval, which lets one serve as a clock
    // for the other.
    const std::string block = " Module rt_exports\n <Schedule>\n  Every 10 msec\n  Exec bump();\n </Schedule>\n";
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(plugin_dir() + "<Input in>\n" + block + "</Input>\n<Input clock>\n" + block + "</Input>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    ASSERT_TRUE(run.PumpUntil([&] { return count_of(run.Log(), "bump on in") >= 1; })) << run.Log();
    qzhost_pause_module(run.host(), "in");
    // Counted after the pause, so that bumps from before it are not held against the paused
    // instance.
    size_t before = count_of(run.Log(), "bump on in");
    // The other instance's schedule shows that turns came due meanwhile.
    size_t ticks = count_of(run.Log(), "bump on clock");
    // Waiting for three more bumps of the clock instance, rather than for a fixed time, proves
    // that the loop went on running schedules.
    ASSERT_TRUE(run.PumpUntil([&] { return count_of(run.Log(), "bump on clock") >= ticks + 3; })) << run.Log();
    EXPECT_EQ(count_of(run.Log(), "bump on in"), before);
    qzhost_resume_module(run.host(), "in");
    // Resuming must bring the schedule back by itself, with no new start of the host.
    ASSERT_TRUE(run.PumpUntil([&] { return count_of(run.Log(), "bump on in") > before; })) << run.Log();
}

}  // namespace
