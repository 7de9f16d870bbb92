// Batches with more records than the module holds at once: handed over in
// slices, whole and in order, or not at all, while other connections are
// served and full output queues push back.
#include <algorithm>
#include <cstdio>

#include "lumbrix_fixture.h"

using lumbrix::Answer;
using lumbrixtest::Receiver;

namespace {

// n numbered lines, from `first`.
std::string Lines(size_t n, size_t first = 0)
{
    std::string out;
    char line[32];
    for (size_t i = 0; i < n; ++i) {
        int len = std::snprintf(line, sizeof(line), "%08zu\n", first + i);
        out.append(line, static_cast<size_t>(len));
    }
    return out;
}

// Whether the delivered lines hold exactly `n` numbered lines from 0, in order.
::testing::AssertionResult NumberedInOrder(const std::vector<std::string> &got, size_t n)
{
    size_t next = 0;
    for (const std::string &line : got) {
        if (line.size() != 8 || line[0] == 's')
            continue;
        if (line != Lines(1, next).substr(0, 8))
            return ::testing::AssertionFailure() << "line " << next << " is " << line;
        ++next;
    }
    if (next != n)
        return ::testing::AssertionFailure() << next << " of " << n << " lines";
    return ::testing::AssertionSuccess();
}

// One batch of 200,000 records takes many slices: a batch on another
// connection is answered in between, and every record of the large one
// arrives, in order.
TEST(LumbrixDelivery, LargeBatchIsHandedOverInSlicesBesideOtherConnections)
{
    constexpr size_t kLines = 200000;
    Receiver rx("    InputType line");
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::string err;
    auto big = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(big) << err;
    ASSERT_TRUE(big->Send(lumbrix::Request(Lines(kLines), 1)));
    ASSERT_TRUE(rx.run().PumpUntil([&] { return !rx.run().SinkLines("out").empty(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(lumbrixtest::Readable(big->fd())) << "answered before its records were all handed over";

    auto small = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(small) << err;
    ASSERT_TRUE(small->Send(lumbrix::Request("small one\nsmall two\n", 1)));
    ASSERT_TRUE(rx.run().PumpUntil([&] { return lumbrixtest::Readable(small->fd()); }, std::chrono::seconds(30)));
    EXPECT_FALSE(lumbrixtest::Readable(big->fd())) << "the large batch kept the loop until its end";
    EXPECT_TRUE(small->ReadAnswer().ok());

    Answer a;
    ASSERT_TRUE(rx.WithPeer([&] { a = big->ReadAnswer(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(a.ok()) << a.Describe();
    ASSERT_EQ(rx.Settled(), kLines + 2);
    std::vector<std::string> got = rx.delivered();
    EXPECT_TRUE(NumberedInOrder(got, kLines));
    EXPECT_EQ(std::count(got.begin(), got.end(), "small one"), 1);
}

// A batch too large to hold all its records at once is still delivered
// whole or not at all: a bad end anywhere keeps every record back. Output
// queues that are full refuse records; the batch waits and loses none.
TEST(LumbrixDelivery, LargeBatchIsDeliveredWholeOrNotAtAll)
{
    constexpr size_t kLines = 120000;
    struct Case {
        const char *name;
        std::string output;  // directives of the sink
        std::string tail;    // after the numbered lines
        bool ok;
    } cases[] = {
        {"whole", "", "", true},
        {"a last line without its end", "", "no newline", false},
        {"into a queue of 4000 records", "    QueueLimit 4000", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx("    InputType line", false, c.output);
        ASSERT_TRUE(rx.ok()) << rx.error();
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        ASSERT_TRUE(conn->Send(lumbrix::Request(Lines(kLines) + c.tail, 1)));
        Answer a;
        ASSERT_TRUE(rx.WithPeer([&] { a = conn->ReadAnswer(); }, std::chrono::seconds(120)));
        if (c.ok) {
            EXPECT_TRUE(a.ok()) << a.Describe();
            ASSERT_EQ(rx.Settled(), kLines);
            EXPECT_TRUE(NumberedInOrder(rx.delivered(), kLines));
        } else {
            EXPECT_EQ(a.text, "invalid decompressed data!");
            EXPECT_EQ(rx.Settled(), 0u);
        }
    }
}

}  // namespace
