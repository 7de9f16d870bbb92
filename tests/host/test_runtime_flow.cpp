/* Records from inputs to outputs: routes, queues, batches, the built-in modules. */
#include "host_fixture.h"
#include "test_runtime_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Binary mode keeps line endings as they were written. A file that cannot be opened gives an empty
// string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The caller owns the record until it hands it to qz_module_add_record_input; a record that is
// never handed over must be freed.
qz_record_t *numbered(int n)
{
    qz_record_t *r = qz_record_new();
    qz_record_set_integer(r, "n", n);
    return r;
}

// Gives -1 when the field is missing. The value's type is not checked, so "n" must be an integer,
// as numbered() sets it.
int64_t number_of(const qz_record_t *r)
{
    const qz_value_t *v = qz_record_get_field(r, "n");
    return v != nullptr ? v->v.integer : -1;
}

TEST(RecordFlow, LinesOfAFileBecomeJsonLines)
{
    // Declared before the host, so destroyed after it: the files still exist while the modules
    // shut down.
    qztest::TempDir dir;
    std::string in = dir.file("in.log"), out = dir.file("out.jsonl");
    // CR LF and LF endings, an empty line, quotes, and a last line without its line feed.
    std::ofstream(in, std::ios::binary) << "first line\r\nsecond \"quoted\"\n\nlast";
    qztest::HostRun run;
    ASSERT_TRUE(run.Load("<Input lines>\n Module im_lines\n File " + in +
                         "\n</Input>\n<Output json>\n Module om_jsonl\n File " + out +
                         "\n</Output>\n<Route r>\n Path lines => json\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("json").size() == 4; })) << run.Log();
    // The CR goes with its line feed, quotes are escaped, the empty line still makes a record, and
    // the unfinished last line is not held back.
    std::vector<std::string> want = {
        R"({"raw_event":"first line"})",
        R"({"raw_event":"second \"quoted\""})",
        R"({"raw_event":""})",
        R"({"raw_event":"last"})",
    };
    EXPECT_EQ(run.SinkLines("json"), want);
    EXPECT_EQ(slurp(out), want[0] + "\n" + want[1] + "\n" + want[2] + "\n" + want[3] + "\n");
    // Written records must also have left the queue, down to a byte count of zero.
    EXPECT_EQ(qz_logqueue_size_bytes(run.Module("json")->queue), 0u);
}

TEST(RecordFlow, BigFileIsReadInChunksAndNothingIsLost)
{
    qztest::TempDir dir;
    std::string in = dir.file("big.log");
    {
        // The block closes the stream, so the whole file is on disk before the host reads it.
        std::ofstream f(in, std::ios::binary);
        for (int i = 0; i < 5000; ++i)
            f << "line number " << i << "\n";
        f << std::string(3000, 'x') << "\n";  // longer than the buffer: split, not lost
    }
    qztest::HostRun run;
    ASSERT_TRUE(run.Load("<Input lines>\n Module im_lines\n BufferSize 1024\n File " + in +
                         "\n</Input>\n<Output json>\n Module om_jsonl\n File " + dir.file("out") +
                         "\n BatchSize 7\n</Output>\n<Route r>\n Path lines => json\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    // The 3000 characters split at 1024 into 1024 + 1024 + 952, three records after the 5000 short
    // ones. As 5003 is not a multiple of the batch size 7, at least one batch is a short one.
    ASSERT_TRUE(run.PumpUntil([&] { return run.SinkLines("json").size() >= 5003; })) << run.SinkLines("json").size();
    auto lines = run.SinkLines("json");
    ASSERT_EQ(lines.size(), 5003u);
    // Samples six lines, 0, 997, 1994 and so on to 4985, to show that order holds across many
    // buffer refills.
    for (int i = 0; i < 5000; i += 997)
        EXPECT_EQ(lines[i], "{\"raw_event\":\"line number " + std::to_string(i) + "\"}");
    std::string joined;
    // Strips the JSON around the text: 14 characters before it, {"raw_event":" and 2 after it, "}
    // so 16 in all. A full piece is 1040 characters long and yields 1024.
    for (size_t i = 5000; i < lines.size(); ++i)
        joined += lines[i].substr(14, lines[i].size() - 16);
    EXPECT_EQ(joined, std::string(3000, 'x'));
    EXPECT_NE(run.Log().find("is longer than 1024 bytes"), std::string::npos);
}

TEST(RecordFlow, FailedWritesKeepTheRecordsQueued)
{
    qztest::TempDir dir;
    std::string in = dir.file("in.log");
    std::ofstream(in) << "a\nb\n";
    qztest::HostRun run;
    // Every write to /dev/full fails: the records must stay, not vanish.
    ASSERT_TRUE(run.Load("<Input lines>\n Module im_lines\n File " + in +
                         "\n</Input>\n<Output json>\n Module om_jsonl\n File /dev/full\n</Output>\n"
                         "<Route r>\n Path lines => json\n</Route>\n"))
        << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    qz_module_t *json = run.Module("json");
    // Counts by peeking, which removes nothing: null asks for the first record, and a record asks
    // for the one after it. It is therefore fine to call on every turn of the pump.
    auto queued = [&] {
        int n = 0;
        for (qz_record_t *r = qz_module_logqueue_peek_batch_record(json, nullptr); r != nullptr;
             r = qz_module_logqueue_peek_batch_record(json, r))
            ++n;
        return n;
    };
    // Both conditions are needed: two records may be queued before any write was tried, and a
    // write may fail before the second record arrives.
    ASSERT_TRUE(run.PumpUntil([&] {
        return queued() == 2 && run.Log().find("cannot write to /dev/full") != std::string::npos;
    })) << run.Log();
    EXPECT_TRUE(run.SinkLines("json").empty());
    EXPECT_EQ(qzhost_pending_events(run.host(), "json", QZ_EVENT_MODULE), 1);  // the retry
}

// Input a reaches o1 by two routes and o2 by one; lonely has no route. The tests add and inspect
// records without pumping the loop, so no event handler touches the queues between two checks.
class Queues : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe::reset();
        probe::register_all();
        ASSERT_TRUE(run.Load("<Input a>\nModule probe_in\n</Input>\n"
                             "<Input lonely>\nModule probe_in\n</Input>\n"
                             "<Output o1>\nModule probe_out\nBatchSize 3\n</Output>\n"
                             "<Output o2>\nModule probe_out\n</Output>\n"
                             "<Route r1>\nPath a => o1, o2\n</Route>\n"
                             "<Route r2>\nPath a => o1\n</Route>\n"))
            << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        a = run.Module("a");
        o1 = run.Module("o1");
        o2 = run.Module("o2");
    }

    // Lists the numbers in the module's current batch, oldest first, and leaves the queue as it
    // was. BatchSize ends the walk, so for o1 it shows at most 3 records however many are queued.
    std::vector<int64_t> batch(qz_module_t *m)
    {
        std::vector<int64_t> ns;
        for (qz_record_t *r = qz_module_logqueue_peek_batch_record(m, nullptr); r != nullptr;
             r = qz_module_logqueue_peek_batch_record(m, r))
            ns.push_back(number_of(r));
        return ns;
    }

    qztest::HostRun run;
    qz_module_t *a = nullptr, *o1 = nullptr, *o2 = nullptr;
};

TEST_F(Queues, EveryOutputGetsItsOwnCopyOnce)
{
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(qz_module_add_record_input(a, nullptr, numbered(i)), 1);
    // o1 is named by two routes and still gets each record once.
    EXPECT_EQ(batch(o1), (std::vector<int64_t>{1, 2, 3}));
    // No BatchSize is set for o2, and its batch shows all five.
    EXPECT_EQ(batch(o2), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    qz_record_t *first1 = qz_module_logqueue_peek_batch_record(o1, nullptr);
    qz_record_t *first2 = qz_module_logqueue_peek_batch_record(o2, nullptr);
    // Different pointers prove separate copies, so one output can change or free its record
    // without touching the other's.
    EXPECT_NE(first1, first2);
    EXPECT_GT(qz_logqueue_size_bytes(o1->queue), 0u);
    // The byte count covers the whole queue, not just the batch: o1 shows three records but holds
    // five, like o2.
    EXPECT_EQ(qz_logqueue_size_bytes(o1->queue), qz_logqueue_size_bytes(o2->queue));
    EXPECT_EQ(qz_logqueue_size_bytes(nullptr), 0u);
}

TEST_F(Queues, RemovalInAnyOrderKeepsFifoAndByteCount)
{
    for (int i = 1; i <= 5; ++i)
        qz_module_add_record_input(a, nullptr, numbered(i));
    uint64_t full = qz_logqueue_size_bytes(o2->queue);
    qz_record_t *r1 = qz_module_logqueue_peek_batch_record(o2, nullptr);
    qz_record_t *r2 = qz_module_logqueue_peek_batch_record(o2, r1);
    qz_record_t *r3 = qz_module_logqueue_peek_batch_record(o2, r2);
    // Taken before the record grows by over 1000 bytes. The queue must subtract this size;
    // subtracting the size at removal would take off bytes that were never added.
    uint64_t size2 = qz_record_size(r2);
    // The module may change a record it holds; the count still falls by what came in.
    qz_record_set_string(r2, "grown", std::string(1000, 'g').c_str());
    // Removal only unlinks the record; it then belongs to the caller, who frees it afterwards.
    qz_module_logqueue_remove(o2, r2);
    qz_record_free(r2);
    EXPECT_EQ(qz_logqueue_size_bytes(o2->queue), full - size2);
    EXPECT_EQ(qz_module_logqueue_peek_batch_record(o2, r1), r3);  // the next after r1 is now r3
    qz_module_logqueue_remove(o2, r1);
    qz_record_free(r1);
    EXPECT_EQ(batch(o2), (std::vector<int64_t>{3, 4, 5}));
    // Remembered so that the check below measures only what the stray record adds.
    int failures = qzhost_assertion_failures();
    // A record that is not in the queue: reported, nothing removed.
    qz_record_t *stray = numbered(99);
    qz_module_logqueue_remove(o2, stray);
    qz_record_free(stray);
    EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
    qztest::ExpectAssertionFailures(1);
    EXPECT_EQ(batch(o2), (std::vector<int64_t>{3, 4, 5}));
}

TEST_F(Queues, RecordsWithoutRouteAreTakenAndDropped)
{
    // The result is 1 here as well, with no queue reached, so it does not count the outputs
    // served.
    EXPECT_EQ(qz_module_add_record_input(run.Module("lonely"), nullptr, numbered(1)), 1);
    EXPECT_TRUE(batch(o1).empty());
    EXPECT_TRUE(batch(o2).empty());
}

}  // namespace
