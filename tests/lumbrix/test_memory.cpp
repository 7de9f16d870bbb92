// How much decompression memory im_lumbrix holds for what peers announce and
// send. The module is linked into this test and run by the host under its
// plug-in name, so that its count of held bytes can be read.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <zlib.h>

#include <algorithm>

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
};

// How much the first `prefix` bytes of the zlib stream z inflate to.
size_t InflatedFrom(const std::string &z, size_t prefix)
{
    z_stream zs{};
    inflateInit(&zs);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.data()));
    zs.avail_in = static_cast<uInt>(prefix);
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out != 0)
            break;
    }
    size_t total = zs.total_out;
    inflateEnd(&zs);
    return total;
}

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

struct Held {
    const char *name;
    int32_t announced;  // 0: the batch's own size
    std::string batch;
    size_t sent;  // bytes of its stream sent before the check; SIZE_MAX: all of it
};

TEST_F(LumbrixMemory, HeldBytesFollowWhatWasInflatedAndGoAfterTheAnswer)
{
    const std::string zeros(64u << 20, '\0');
    const Held cases[] = {
        {"64 MiB announced, header alone", 64 << 20, zeros, 0},
        {"64 MiB announced, 1 KiB of stream", 64 << 20, zeros, 1024},
        {"64 MiB announced, 16 KiB of stream", 64 << 20, zeros, 16 << 10},
        {"64 MiB announced, 60 KiB of stream", 64 << 20, zeros, 60 << 10},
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
        const int32_t announced = c.announced != 0 ? c.announced : static_cast<int32_t>(c.batch.size());
        const std::string head = Header(static_cast<uint32_t>(17 + z.size()), announced, 1);
        if (c.sent < z.size()) {
            ASSERT_TRUE(conn->Send(head + z.substr(0, c.sent)));
            ASSERT_TRUE(AllRead(rx, *conn));
            size_t inflated = InflatedFrom(z, c.sent);
            size_t held = im_lumbrix_memory_held();
            EXPECT_GE(held, inflated);
            EXPECT_LE(held, std::max<size_t>(2 * inflated, QZ_LUMBRIX_REUSE_BUFSIZE)) << inflated << " inflated";
            // The zeros are no records: the module answers so and closes.
            ASSERT_TRUE(conn->Send(z.substr(c.sent)));
        } else {
            ASSERT_TRUE(conn->Send(head + z));
            bool ok = false;
            ASSERT_TRUE(rx.WithPeer([&] { ok = conn->ReadAnswer().ok(); }));
            EXPECT_TRUE(ok);
            // After the answer the connection keeps a small buffer, the module one spare.
            EXPECT_LE(im_lumbrix_memory_held(), size_t{QZ_LUMBRIX_REUSE_BUFSIZE} + QZ_LUMBRIX_SPARE_BUFSIZE);
        }
        conn.reset();
        ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
        EXPECT_EQ(im_lumbrix_memory_held(), 0u);
    }
}

// More peers than the bound allows inflate large batches at once: the module
// never holds more than its bound, refuses the batches past it with the
// allocation failure, and inflates the others whole (zeros, which the reader
// then refuses as no records).
TEST_F(LumbrixMemory, PeersTogetherStayWithinTheBound)
{
    constexpr int kPeers = 6;
    static_assert(kPeers * QZ_LUMBRIX_MAX_DECOMPRESSED > QZ_LUMBRIX_MAX_MEMORY);
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    const std::string z = lumbrix::Compress(std::string(QZ_LUMBRIX_MAX_DECOMPRESSED, '\0'), 9);
    const std::string head = Header(static_cast<uint32_t>(17 + z.size()), QZ_LUMBRIX_MAX_DECOMPRESSED, 1);
    const size_t tail = 64;  // held back until every peer has sent the rest

    std::vector<std::unique_ptr<lumbrix::Connection>> peers;
    size_t peak = 0;
    auto pump_until = [&](const std::function<bool()> &cond) {
        return rx.run().PumpUntil([&] {
            peak = std::max(peak, im_lumbrix_memory_held());
            return cond();
        });
    };
    for (int i = 0; i < kPeers; ++i) {
        std::string err;
        peers.push_back(lumbrix::Connection::Open(rx.options(), &err));
        ASSERT_TRUE(peers.back()) << err;
        ASSERT_TRUE(peers.back()->Send(head + z.substr(0, z.size() - tail)));
    }
    // Every peer has been read to its end, or refused and closed.
    ASSERT_TRUE(pump_until([&] {
        size_t open = 0;
        for (qz_tcp_conn_t *c = rx.tcp()->connections.first; c != nullptr; c = c->link.next) {
            int inq = 1;
            ioctl(lumbrixtest::ServerFd(c), FIONREAD, &inq);
            if (inq > 0 || (c->input->buflen > 0 && !c->input->stalled))
                return false;
            ++open;
        }
        size_t answered = 0;
        for (auto &p : peers)
            answered += lumbrixtest::Readable(p->fd());
        return open + answered == peers.size();
    }));
    for (auto &p : peers) {
        if (!lumbrixtest::Readable(p->fd())) {
            ASSERT_TRUE(p->Send(z.substr(z.size() - tail)));
        }
    }
    size_t inflated = 0, refused = 0;
    ASSERT_TRUE(rx.WithPeer([&] {
        for (auto &p : peers) {
            Answer a = p->ReadAnswer();
            if (a.text == "invalid decompressed data!")
                ++inflated;
            else if (a.text.rfind("couldn't allocate ", 0) == 0)
                ++refused;
            else
                ADD_FAILURE() << a.Describe();
        }
    }));
    EXPECT_LE(peak, size_t{QZ_LUMBRIX_MAX_MEMORY});
    EXPECT_GE(refused, 1u);
    EXPECT_GE(inflated, 1u);
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
    EXPECT_EQ(im_lumbrix_memory_held(), 0u);
}

}  // namespace
