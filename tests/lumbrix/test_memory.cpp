// How much memory im_lumbrix holds for what peers announce and send, how it
// shares its bound between large and small batches, and how long a batch may
// stall or wait. The module is linked into this test and run by the host
// under its plug-in name, so that its count of held bytes can be read and its
// time limits shortened.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "im_lumbrix.h"
#include "lumbrix_fixture.h"

extern "C" const qz_module_descriptor_t qz_im_lumbrix_module;

using lumbrix::Answer;
using lumbrix::Header;
using lumbrixtest::Receiver;

namespace {

class LumbrixMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qzhost_register_builtin("im_lumbrix", &qz_im_lumbrix_module, nullptr); }
    void TearDown() override { im_lumbrix_set_limits(0, 0); }
};

// Everything sent on conn has been read by the module.
bool AllRead(Receiver &rx, lumbrix::Connection &conn)
{
    return rx.run().PumpUntil([&] {
        qz_tcp_conn_t *c = rx.connection();
        if (c == nullptr)
            return false;
        int outq = 1, inq = 1;
        ioctl(conn.fd(), SIOCOUTQ, &outq);
        ioctl(lumbrixtest::ServerFd(c), FIONREAD, &inq);
        return outq == 0 && inq == 0 && (c->input->buflen == 0 || c->input->stalled);
    });
}

// Framed records of 1 KiB lines, about n bytes in all.
std::string Records(size_t n)
{
    std::vector<std::string> lines(std::max<size_t>(1, n / 1024), std::string(1000, 'r'));
    return lumbrixtest::Framed(lines);
}

// The first part of a zlib stream of data, ended by a sync flush so that
// empty stored blocks may follow it.
std::string SyncFlushed(const std::string &data)
{
    z_stream zs{};
    deflateInit(&zs, 6);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

const std::string kEmptyStoredBlock("\0\0\0\xff\xff", 5);

// The bound a batch announcing n bytes reserves: its buffer.
size_t BufferFor(size_t n)
{
    return n < 256 * 1024 ? n : (n + 4095) / 4096 * 4096;
}

struct Held {
    const char *name;
    int32_t announced;  // 0: the batch's own size
    std::string batch;
    size_t sent;  // bytes of its stream sent before the check; SIZE_MAX: all of it
};

// A connection holds nothing until a header comes; then the buffer its batch
// announces, counted in the bound (its pages are taken only as inflation
// reaches them); after the answer at most the module's one spare buffer.
TEST_F(LumbrixMemory, HeldBytesAreTheAnnouncedBufferUntilTheAnswer)
{
    const std::string zeros(64u << 20, '\0');
    const Held cases[] = {
        {"64 MiB announced, header alone", 64 << 20, zeros, 0},
        {"64 MiB announced, 16 KiB of stream", 64 << 20, zeros, 16 << 10},
        {"64 MiB announced, 1 KiB of records", 64 << 20, Records(1024), SIZE_MAX},
        {"16 MiB of records", 0, Records(16u << 20), SIZE_MAX},
        {"2 MiB of records", 0, Records(2u << 20), SIZE_MAX},
        {"1 KiB of records", 0, Records(1024), SIZE_MAX},
    };
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    for (const Held &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string z = lumbrix::Compress(c.batch, 9);
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        // Connected and idle: nothing of the bound.
        ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 1; }));
        EXPECT_EQ(im_lumbrix_memory_held(), 0u);
        const int32_t announced = c.announced != 0 ? c.announced : static_cast<int32_t>(c.batch.size());
        const std::string head = Header(static_cast<uint32_t>(17 + z.size()), announced, 1);
        if (c.sent < z.size()) {
            ASSERT_TRUE(conn->Send(head + z.substr(0, c.sent)));
            ASSERT_TRUE(AllRead(rx, *conn));
            EXPECT_EQ(im_lumbrix_memory_held(), BufferFor(static_cast<size_t>(announced)));
            // The zeros are no records: the module answers so and closes.
            ASSERT_TRUE(conn->Send(z.substr(c.sent)));
        } else {
            ASSERT_TRUE(conn->Send(head + z));
            bool ok = false;
            ASSERT_TRUE(rx.WithPeer([&] { ok = conn->ReadAnswer().ok(); }));
            EXPECT_TRUE(ok);
            EXPECT_LE(im_lumbrix_memory_held(), size_t{QZ_LUMBRIX_SPARE_BUFSIZE});
        }
        conn.reset();
        ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
        EXPECT_EQ(im_lumbrix_memory_held(), 0u);
    }
}

// Six batches of 63 MiB of lines at once need more than the bound: those
// that find it full wait, unread, and all six are answered OK. The sink has
// no route, so that the host drops the records.
TEST_F(LumbrixMemory, LargeBatchesBeyondTheBoundWaitAndAreAllAnswered)
{
    constexpr int kPeers = 6;
    constexpr size_t kBatch = 63u << 20;
    static_assert(kPeers * kBatch > QZ_LUMBRIX_MAX_MEMORY);
    Receiver rx("    InputType line", false, "", false);
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::string lines;
    while (lines.size() + 1000 <= kBatch)
        lines += std::string(999, 'x') + "\n";
    const std::string request = lumbrix::Request(lines, 7);

    std::atomic<int> ok{0};
    std::vector<std::string> failures(kPeers);
    std::atomic<bool> done{false};
    std::thread senders([&] {
        std::vector<std::thread> peers;
        for (int i = 0; i < kPeers; ++i)
            peers.emplace_back([&, i] {
                std::string err;
                lumbrix::Options o = rx.options();
                o.timeout_ms = 120000;
                auto conn = lumbrix::Connection::Open(o, &err);
                if (!conn || !conn->Send(request, &err)) {
                    failures[i] = err;
                    return;
                }
                Answer a = conn->ReadAnswer();
                if (a.ok())
                    ++ok;
                else
                    failures[i] = a.Describe();
            });
        for (auto &t : peers)
            t.join();
        done = true;
    });
    size_t peak = 0;
    EXPECT_TRUE(rx.run().PumpUntil(
        [&] {
            peak = std::max(peak, im_lumbrix_memory_held());
            return done.load();
        },
        std::chrono::seconds(240)));
    while (!done)
        qzhost_run_once(rx.run().host(), 10000);
    senders.join();
    EXPECT_EQ(ok.load(), kPeers);
    for (const std::string &f : failures)
        EXPECT_EQ(f, "");
    EXPECT_LE(peak, size_t{QZ_LUMBRIX_MAX_MEMORY});
    EXPECT_GT(peak, 2 * kBatch);
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
    EXPECT_EQ(im_lumbrix_memory_held(), 0u);
}

// Peers that announce 64 MiB and hold their batches half-inflated fill what
// large batches may use: a fresh small batch is still answered at once, the
// large ones that found no room fail after the memory wait, those inflating
// after the stall limit, and the bound is free again.
TEST_F(LumbrixMemory, SmallBatchIsServedBesideLargeOnesHoldingTheBound)
{
    im_lumbrix_set_limits(apr_time_from_sec(4), apr_time_from_sec(1));
    constexpr int kPeers = 6;
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    const std::string z = lumbrix::Compress(std::string(QZ_LUMBRIX_MAX_DECOMPRESSED, '\0'), 9);
    const std::string half =
        Header(static_cast<uint32_t>(17 + z.size()), QZ_LUMBRIX_MAX_DECOMPRESSED, 1) + z.substr(0, z.size() / 2);
    std::vector<std::unique_ptr<lumbrix::Connection>> peers;
    for (int i = 0; i < kPeers; ++i) {
        std::string err;
        peers.push_back(lumbrix::Connection::Open(rx.options(), &err));
        ASSERT_TRUE(peers.back()) << err;
        ASSERT_TRUE(peers.back()->Send(half));
    }
    const size_t each = BufferFor(QZ_LUMBRIX_MAX_DECOMPRESSED);
    const size_t admitted = (QZ_LUMBRIX_MAX_MEMORY - QZ_LUMBRIX_SMALL_RESERVE) / each;
    ASSERT_LT(admitted, static_cast<size_t>(kPeers));
    ASSERT_TRUE(rx.run().PumpUntil([&] { return im_lumbrix_memory_held() == admitted * each; }));

    std::string err;
    auto fresh = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(fresh) << err;
    ASSERT_TRUE(fresh->Send(lumbrix::Request(lumbrixtest::Framed({"small", "batch"}), 1)));
    bool fresh_ok = false;
    ASSERT_TRUE(rx.WithPeer([&] { fresh_ok = fresh->ReadAnswer().ok(); }, std::chrono::seconds(3)));
    EXPECT_TRUE(fresh_ok);
    EXPECT_TRUE(rx.WaitDelivered(2));
    EXPECT_EQ(rx.delivered(), (std::vector<std::string>{"small", "batch"}));

    size_t waited = 0, stalled = 0;
    ASSERT_TRUE(rx.WithPeer([&] {
        for (auto &p : peers) {
            Answer a = p->ReadAnswer();
            if (a.text.rfind("couldn't allocate ", 0) == 0)
                ++waited;
            else if (a.text == "batch stalled: nothing was inflated for 4 seconds")
                ++stalled;
            else
                ADD_FAILURE() << a.Describe();
        }
    }));
    EXPECT_EQ(waited, kPeers - admitted);
    EXPECT_EQ(stalled, admitted);
    peers.clear();
    fresh.reset();
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0 && im_lumbrix_memory_held() == 0; }));
}

// A batch that inflates nothing new for the stall limit fails, whether its
// peer goes silent or keeps it open with empty stored blocks; one that keeps
// inflating a little is answered OK.
TEST_F(LumbrixMemory, BatchThatInflatesNothingNewFails)
{
    im_lumbrix_set_limits(apr_time_from_sec(2), 0);
    const std::string payload = lumbrixtest::Framed({"first half", "second half"});
    const std::string first = lumbrixtest::Framed({"first half"});
    struct Case {
        const char *name;
        std::string keep_alive;  // sent every 200 ms for 3 s; empty: nothing
    } cases[] = {
        {"silent", ""},
        {"empty stored blocks", kEmptyStoredBlock},
    };
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string start = SyncFlushed(first);
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        ASSERT_TRUE(conn->Send(Header(1000, static_cast<int32_t>(payload.size()), 1) + start));
        Answer a;
        ASSERT_TRUE(rx.WithPeer([&] {
            if (!c.keep_alive.empty())
                for (int i = 0; i < 15 && !lumbrixtest::Readable(conn->fd()); ++i) {
                    conn->Send(c.keep_alive);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            a = conn->ReadAnswer();
        }));
        EXPECT_EQ(a.text, "batch stalled: nothing was inflated for 2 seconds");
        EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
        EXPECT_EQ(im_lumbrix_memory_held(), 0u);
        EXPECT_TRUE(rx.delivered().empty());
    }

    // Slow but steady: a piece of the stream every 500 ms, within the limit.
    std::string records;
    for (int i = 0; i < 6; ++i)
        records += lumbrixtest::Framed({"slow " + std::to_string(i)});
    z_stream zs{};
    deflateInit(&zs, 6);
    std::vector<std::string> pieces;
    for (int i = 0; i < 6; ++i) {
        std::string piece = records.substr(i * records.size() / 6, records.size() / 6);
        std::string out(1024, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(piece.data());
        zs.avail_in = static_cast<uInt>(piece.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, i == 5 ? Z_FINISH : Z_SYNC_FLUSH);
        out.resize(out.size() - zs.avail_out);
        pieces.push_back(out);
    }
    deflateEnd(&zs);
    size_t total = 17;
    for (const std::string &p : pieces)
        total += p.size();
    std::string err;
    auto conn = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(conn) << err;
    ASSERT_TRUE(conn->Send(Header(static_cast<uint32_t>(total), static_cast<int32_t>(records.size()), 2)));
    Answer a;
    ASSERT_TRUE(rx.WithPeer([&] {
        for (const std::string &p : pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            conn->Send(p);
        }
        a = conn->ReadAnswer();
    }));
    EXPECT_TRUE(a.ok()) << a.Describe();
    EXPECT_EQ(rx.Settled(), 6u);
}

}  // namespace
