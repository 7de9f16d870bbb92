// TLS peers that end their sessions badly: no close_notify, a reset, a
// corrupt batch beside a good one in one record, batches cut anywhere. The
// receiver must survive each, serve the next peer and close every connection.
#include <apr_allocator.h>
#include <apr_pools.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "lumbrix_fixture.h"

using lumbrix::Answer;
using lumbrix::Header;
using lumbrix::Request;
using lumbrixtest::Framed;
using lumbrixtest::Receiver;

namespace {

// Pool memory goes back to the heap as soon as a pool is destroyed, so that a
// pool destroyed twice or used after it is gone shows as a heap fault (the
// sanitizer build names it) instead of silently corrupting APR's free lists.
void FreePoolMemoryAtOnce(Receiver &rx)
{
    apr_allocator_max_free_set(apr_pool_allocator_get(rx.module()->pool), 1);
}

// A fresh peer still gets its batch answered, and nothing is left open.
void ExpectServesAndNothingLeftOpen(Receiver &rx, uint32_t id)
{
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0 && rx.tcp()->connections.first == nullptr; },
                                   std::chrono::seconds(30)))
        << rx.connections() << " connections still open";
    Answer answer;
    EXPECT_TRUE(rx.WithPeer([&] {
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        ASSERT_TRUE(conn->Send(Request(Framed({"after"}), id)));
        answer = conn->ReadAnswer();
    }));
    EXPECT_TRUE(answer.ok()) << answer.Describe();
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0 && rx.tcp()->connections.first == nullptr; },
                                   std::chrono::seconds(30)));
}

std::string CorruptRequest(uint32_t id)
{
    std::string bad = Request(Framed({"never delivered"}), id);
    bad[lumbrix::kHeaderLen] = static_cast<char>(bad[lumbrix::kHeaderLen] ^ 0xff);  // zlib header
    return bad;
}

TEST(LumbrixTlsClose, GoodAndCorruptBatchInOneRecordThenNoCloseNotify)
{
    Receiver rx("", true);
    ASSERT_TRUE(rx.ok()) << rx.error();
    FreePoolMemoryAtOnce(rx);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<Answer> answers;
        ASSERT_TRUE(rx.WithPeer([&] {
            std::string err;
            auto conn = lumbrix::Connection::Open(rx.options(), &err);
            ASSERT_TRUE(conn) << err;
            // One write, one record: the good batch and the corrupt one.
            ASSERT_TRUE(conn->Send(Request(Framed({"good"}), 1) + CorruptRequest(2)));
            conn->ShutdownWrite();  // a FIN, no close_notify
            for (Answer a = conn->ReadAnswer(); a.kind == Answer::kOk || a.kind == Answer::kError;
                 a = conn->ReadAnswer())
                answers.push_back(a);
        }));
        // Whatever got through before the session ended, the good batch was
        // delivered whole and the corrupt one not at all.
        EXPECT_LE(answers.size(), 2u);
        EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
        ExpectServesAndNothingLeftOpen(rx, 100 + static_cast<uint32_t>(round));
    }
    std::vector<std::string> got = rx.delivered();
    EXPECT_EQ(std::count(got.begin(), got.end(), "never delivered"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "after"), 5);
}

TEST(LumbrixTlsClose, BatchesInTwoRecordsClosedAbruptly)
{
    Receiver rx("", true);
    ASSERT_TRUE(rx.ok()) << rx.error();
    FreePoolMemoryAtOnce(rx);
    std::vector<std::string> framed;
    for (int i = 0; i < 40; ++i)
        framed.push_back("line " + std::to_string(i));
    const std::string req = Request(Framed(framed), 1);
    ASSERT_TRUE(rx.WithPeer(
        [&] {
            for (int i = 0; i < 200; ++i) {
                std::string err;
                auto conn = lumbrix::Connection::Open(rx.options(), &err);
                ASSERT_TRUE(conn) << err;
                const size_t cut = 1 + static_cast<size_t>(i) % (req.size() - 1);
                ASSERT_TRUE(conn->Send(req.substr(0, cut)));
                ASSERT_TRUE(conn->Send(req.substr(cut)));
                if (i % 2 == 0) {
                    conn->Reset();
                } else {
                    conn->ShutdownWrite();
                    conn->WaitClosed();
                }
            }
        },
        std::chrono::seconds(120)));
    ExpectServesAndNothingLeftOpen(rx, 7);
}

// Connections that each send some valid batches, then maybe a cut or corrupt
// one, and end with a FIN without close_notify, a reset, or a proper close.
TEST(LumbrixTlsClose, RandomMixOfValidCutAndCorruptBatchesWithAbruptEnds)
{
    Receiver rx("", true);
    ASSERT_TRUE(rx.ok()) << rx.error();
    FreePoolMemoryAtOnce(rx);
    constexpr int kPeers = 4;
    constexpr int kConnectionsEach = 250;
    std::atomic<int> opened{0};
    ASSERT_TRUE(rx.WithPeer(
        [&] {
            std::vector<std::thread> peers;
            for (int p = 0; p < kPeers; ++p) {
                peers.emplace_back([&, p] {
                    std::mt19937 rng(static_cast<unsigned>(1000 + p));
                    for (int i = 0; i < kConnectionsEach; ++i) {
                        std::string err;
                        auto conn = lumbrix::Connection::Open(rx.options(), &err);
                        if (!conn) {
                            ADD_FAILURE() << err;
                            return;
                        }
                        opened++;
                        uint32_t id = 1;
                        std::string bytes;
                        const int valid = static_cast<int>(rng() % 3);
                        for (int n = valid; n > 0; --n)
                            bytes += Request(Framed({"v" + std::to_string(rng() % 1000)}), id++);
                        std::string tail = Request(Framed({"tail"}), id++);
                        switch (rng() % 3) {
                        case 0:
                            bytes += tail.substr(0, 1 + rng() % (tail.size() - 1));
                            break;
                        case 1:
                            bytes += CorruptRequest(id++);
                            break;
                        default:
                            break;
                        }
                        // Sent in one to three records, cut anywhere.
                        size_t off = 0;
                        for (int r = static_cast<int>(rng() % 3); r > 0 && off < bytes.size(); --r) {
                            size_t len = 1 + rng() % (bytes.size() - off);
                            if (!conn->Send(bytes.substr(off, len)))
                                break;
                            off += len;
                        }
                        if (off < bytes.size())
                            conn->Send(bytes.substr(off));
                        if (valid > 0 && rng() % 2 == 0)
                            conn->ReadAnswer();
                        switch (rng() % 3) {
                        case 0:
                            conn->Reset();
                            break;
                        case 1:
                            conn->ShutdownWrite();
                            conn->WaitClosed();
                            break;
                        default:
                            break;  // close_notify, then close
                        }
                    }
                });
            }
            for (std::thread &t : peers)
                t.join();
        },
        std::chrono::seconds(300)));
    EXPECT_EQ(opened.load(), kPeers * kConnectionsEach);
    ExpectServesAndNothingLeftOpen(rx, 9);
}

}  // namespace
