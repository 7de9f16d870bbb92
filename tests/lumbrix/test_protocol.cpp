// The batch protocol end to end: lumbrix-send's library as the peer, over
// loopback TCP and TLS, into the real plug-in and an om_jsonl sink.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <apr_portable.h>

#include <climits>

#include "lumbrix_fixture.h"

using lumbrix::Answer;
using lumbrix::Header;
using lumbrix::Request;
using lumbrixtest::Framed;
using lumbrixtest::Readable;
using lumbrixtest::Receiver;
using lumbrixtest::ServerFd;

namespace {

// Largest decompressed size a header may announce, 67108864 bytes. BadCases tries both sides of
// the edge: this value is answered "OK", one more closes the connection without an answer.
constexpr int32_t kLimit = 64 * 1024 * 1024;

struct Outcome {
    Answer answer;
    // Stays false after an "OK", because Exchange does not wait for a close then; it is also set
    // when no connection could be opened.
    bool closed_after = false;  // the module closed the connection after answering
};

// Connects, sends the bytes, reads one answer; after anything but "OK" waits
// for the module to close the connection.
Outcome Exchange(Receiver &rx, const std::string &bytes, bool half_close = false,
                 const lumbrix::Options *options = nullptr)
{
    Outcome out;
    // EXPECT rather than ASSERT, since a gtest ASSERT can only return from a void function and
    // Exchange has to hand back an Outcome.
    EXPECT_TRUE(rx.WithPeer([&] {
        std::string err;
        auto conn = lumbrix::Connection::Open(options != nullptr ? *options : rx.options(), &err);
        // A failed Open is an outcome here, not a test failure: the caller finds the error in the
        // answer's text, and closed_after is set because there is nothing left to close.
        if (!conn) {
            out.answer.text = err;
            out.closed_after = true;
            return;
        }
        conn->Send(bytes);
        // Ends only the sending direction, so the module sees the end of the input while an answer
        // can still come back.
        if (half_close)
            conn->ShutdownWrite();
        out.answer = conn->ReadAnswer();
        // After an "OK" the module keeps the connection open for the next batch, so waiting for a
        // close is only right after other answers.
        if (!out.answer.ok())
            out.closed_after = conn->WaitClosed();
    }));
    return out;
}

// The parameter goes to Receiver as its second argument: false runs the test over plain TCP, true
// over TLS.
class LumbrixTransport : public ::testing::TestWithParam<bool> {};

TEST_P(LumbrixTransport, DeliversEveryRecordOfEveryBatchWithItsSourceAddress)
{
    Receiver rx("", GetParam());
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::vector<std::string> lines, records;
    for (int i = 0; i < 250; ++i) {
        lines.push_back("line " + std::to_string(i) + " of the batch test");
        records.push_back(Framed({lines.back()}));
    }
    std::vector<lumbrix::BatchResult> results;
    ASSERT_TRUE(rx.WithPeer([&] {
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        // 250 records at 100 a batch make three batches, of 100, 100 and 50, hence the three
        // results expected below.
        results = lumbrix::SendBatches(*conn, records, 100, 1);
    }));
    // An ASSERT that fails inside the lambda leaves only the lambda. The results would then be
    // empty, and this check ends the test.
    ASSERT_EQ(results.size(), 3u);
    for (const auto &r : results)
        EXPECT_TRUE(r.answer.ok()) << r.batch_id << ": " << r.answer.Describe();
    ASSERT_EQ(rx.Settled(), lines.size());
    EXPECT_EQ(rx.delivered(), lines);
    for (const std::string &line : rx.run().SinkLines("out"))
        EXPECT_EQ(lumbrixtest::JsonString(line, "MessageSourceAddress"), "127.0.0.1") << line;
}

// One raw request and what must come of it. The answer is a bare pointer, so its text has to
// outlive the table: a literal or a static string.
struct BadCase {
    const char *name;
    std::string bytes;
    const char *answer;  // nullptr: no answer, the connection closes
    size_t delivered;    // records handed over ("one" each)
    bool half_close = false;
};

// Builds each request from one valid compressed batch holding the record "one", changing a single
// thing at a time. The total length in a header counts the 17 header bytes as well as the
// compressed data, so the correct total is 17 + zlen.
std::vector<BadCase> BadCases()
{
    const std::string one = Framed({"one"});
    const std::string z = lumbrix::Compress(one);
    const auto zlen = static_cast<uint32_t>(z.size());
    const auto plen = static_cast<int32_t>(one.size());
    // Id 1 by default: each case gets a fresh connection, which starts from id 0, so the batch is
    // not taken for a repeat.
    auto hdr = [&](uint32_t total, int32_t dlen, uint32_t id = 1) { return Header(total, dlen, id); };

    std::vector<BadCase> cases;
    std::string bad_magic = hdr(17 + zlen, plen) + z;
    // Changes the third byte, so the mismatch comes after two bytes that are still right.
    bad_magic[2] = 'X';
    cases.push_back({"bad magic", bad_magic, nullptr, 0});
    // The explicit length is needed because the first byte is NUL; without it the string would be
    // empty. Three wrong bytes are enough for the close, with no wait for the other 14 of the
    // header.
    cases.push_back({"first bytes differ from the magic", std::string("\x00QX", 3), nullptr, 0});
    // A total of 17 is the header alone and leaves no room for compressed data.
    cases.push_back({"total length 17", hdr(17, plen), nullptr, 0});
    cases.push_back({"decompressed size 0", hdr(17 + zlen, 0) + z, nullptr, 0});
    // Sets the sign bit and keeps plen in the low bits. With a plen of 20 this is 0x80000014: a
    // reader that dropped the sign bit would see the correct 20 and accept the batch.
    cases.push_back({"decompressed size with its sign bit", hdr(17 + zlen, INT32_MIN + plen) + z, nullptr, 0});
    cases.push_back({"decompressed size one above the limit", hdr(17 + zlen, kLimit + 1) + z, nullptr, 0});
    cases.push_back({"decompressed size at the limit", hdr(17 + zlen, kLimit) + z, "OK", 1});
    // The announced size is an upper bound, not an exact length: a batch that inflates to half of
    // it is still accepted.
    cases.push_back({"batch shorter than announced", hdr(17 + zlen, 2 * plen) + z, "OK", 1});
    // With room for one byte less than the batch needs, zlib reports a buffer error. The text is
    // compared exactly, so the trailing space counts; zlib adds no detail after it, unlike in the
    // data errors below.
    cases.push_back({"batch longer than announced", hdr(17 + zlen, plen - 1) + z,
                     "zlib decompression error, buffer error (Z_BUF_ERROR) ", 0});
    std::string bad_zhead = z;
    // The first two bytes of a zlib stream must form a multiple of 31; inverting the first breaks
    // that before any data is inflated.
    bad_zhead[0] = static_cast<char>(bad_zhead[0] ^ 0xff);
    cases.push_back({"corrupt zlib header", hdr(17 + zlen, plen) + bad_zhead,
                     "zlib decompression error, data error (Z_DATA_ERROR) incorrect header check", 0});
    std::string bad_sum = z;
    // The last byte belongs to the Adler-32 checksum, which zlib checks after inflating
    // everything. The record is complete by then and must still not be delivered.
    bad_sum.back() = static_cast<char>(bad_sum.back() ^ 1);
    cases.push_back({"corrupt checksum", hdr(17 + zlen, plen) + bad_sum,
                     "zlib decompression error, data error (Z_DATA_ERROR) incorrect data check", 0});
    // Static because the case keeps only the pointer from c_str(), which must stay valid after
    // this function returns.
    static std::string short_msg;
    // With a zlen of 20 the text reads "compressed data size (20) was less than expected (28)!":
    // the zlib stream ends by itself 8 bytes before the announced total.
    short_msg = "compressed data size (" + std::to_string(zlen) + ") was less than expected (" +
                std::to_string(zlen + 8) + ")!";
    // An error answer means nothing of the batch was delivered.
    cases.push_back(
        {"stream ends before the total length", hdr(17 + zlen + 8, plen) + z + "8 bytes!", short_msg.c_str(), 0});
    // The header promises more than is sent, so the module would go on waiting for the rest. The
    // half close ends that wait, and the connection closes without an answer.
    cases.push_back(
        {"truncated stream, then the peer closes", hdr(17 + zlen, plen) + z.substr(0, zlen / 2), nullptr, 0, true});
    // Compression and sizes are all correct here; only the framing after the first record is
    // broken. The good record in front of the junk is not delivered either.
    cases.push_back({"bytes left after the last record", Request(one + "junk", 1), "invalid decompressed data!", 0});
    static std::string cut_msg;
    cut_msg =
        "zlib stream incomplete: all " + std::to_string(zlen / 2) + " compressed bytes were read and it did not end!";
    // The total is lowered to what is sent, so no further bytes are due and the module must answer
    // with an error instead of waiting.
    cases.push_back({"truncated stream whose total length matches what was sent",
                     hdr(17 + zlen / 2, plen) + z.substr(0, zlen / 2), cut_msg.c_str(), 0});
    // Cut in its checksum or its last deflate byte: every record is inflated, the stream never ends.
    static std::string past_msg;
    past_msg =
        "zlib stream incomplete: all " + std::to_string(zlen - 2) + " compressed bytes were read and it did not end!";
    // The two missing bytes do follow on the wire, with a whole second request behind them. The
    // module must stop at the announced total: reading on would complete the stream, and request 2
    // must not be delivered either.
    cases.push_back(
        {"stream runs past the total length", hdr(17 + zlen - 2, plen) + z + Request(one, 2), past_msg.c_str(), 0});
    // Fixed arrays, so the strings never move; the c_str() pointers of short strings would not
    // survive a growing vector.
    static std::string tail_msgs[5];
    static const char *tail_names[5] = {"stream cut by 1 byte", "stream cut by 2 bytes", "stream cut by 3 bytes",
                                        "stream cut by 4 bytes", "stream cut by 5 bytes"};
    // Cuts of 1 to 4 bytes fall in the 4-byte checksum; the fifth takes the last byte of deflate
    // data.
    for (uint32_t k = 1; k <= 5; ++k) {
        tail_msgs[k - 1] = "zlib stream incomplete: all " + std::to_string(zlen - k) +
                           " compressed bytes were read and it did not end!";
        cases.push_back(
            {tail_names[k - 1], hdr(17 + zlen - k, plen) + z.substr(0, zlen - k), tail_msgs[k - 1].c_str(), 0});
    }
    // 32 MiB of zeros in some 32 KiB of stream, announced as 64 KiB.
    static const std::string bomb = lumbrix::Compress(std::string(32u << 20, '\0'), 9);
    // 32 MiB is below kLimit, so it is the announced 65536 bytes that must stop the inflation, not
    // the overall limit.
    cases.push_back({"zlib bomb", hdr(static_cast<uint32_t>(17 + bomb.size()), 64 << 10) + bomb,
                     "zlib decompression error, buffer error (Z_BUF_ERROR) ", 0});
    cases.push_back({"first batch id 0 repeats the initial id", Request(one, 0), "OK", 0});
    return cases;
}

TEST_P(LumbrixTransport, AnswersOrClosesOnEveryKindOfBadRequest)
{
    Receiver rx("", GetParam());
    ASSERT_TRUE(rx.ok()) << rx.error();
    // The cases share one Receiver but not a connection, so a case that harmed the module itself
    // would show up in those after it.
    for (const BadCase &c : BadCases()) {
        SCOPED_TRACE(c.name);
        // The count runs on over all cases, so each one is judged by the difference from this
        // value.
        size_t before = rx.Settled();
        Outcome out = Exchange(rx, c.bytes, c.half_close);
        if (c.answer == nullptr) {
            EXPECT_EQ(out.answer.kind, Answer::kClosed) << out.answer.Describe();
            EXPECT_TRUE(out.closed_after);
        } else if (std::string(c.answer) == "OK") {
            EXPECT_TRUE(out.answer.ok()) << out.answer.Describe();
        } else {
            EXPECT_EQ(out.answer.kind, Answer::kError) << out.answer.Describe();
            EXPECT_EQ(out.answer.text, c.answer);
            EXPECT_TRUE(out.closed_after);
        }
        // The connection has to be gone before counting, so that a late delivery is charged to
        // this case and not to the next.
        EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
        EXPECT_EQ(rx.Settled() - before, c.delivered);
        // Calling back() on an empty vector is undefined, and without a delivery the last line
        // would belong to an earlier case.
        if (c.delivered > 0) {
            EXPECT_EQ(rx.delivered().back(), "one");
        }
    }
    // The listener survived all of it.
    EXPECT_TRUE(Exchange(rx, Request(Framed({"after"}), 9)).answer.ok());
    // Failures name their source within the project, and the bytes of a
    // connection closed on purpose go without a warning.
    const std::string log = rx.run().Log();
    EXPECT_NE(log.find("(at modules/im_lumbrix/im_lumbrix_batch.cpp:"), std::string::npos) << log;
    EXPECT_EQ(log.find(QZ_TEST_SOURCE_DIR), std::string::npos) << log;
    EXPECT_EQ(log.find("Discarding"), std::string::npos) << log;
}

// Checks only that the answer is not "OK", because the refusal can surface at two points: in TLS
// 1.3 a client may finish its handshake before the server has judged its certificate, so either
// Open fails or the later read does.
TEST(LumbrixTls, ClientWithoutCertificateDeliversNothing)
{
    Receiver rx("", true);
    ASSERT_TRUE(rx.ok()) << rx.error();
    lumbrix::Options o = rx.options();
    o.cert_file.clear();
    o.key_file.clear();
    Outcome out = Exchange(rx, Request(Framed({"one"}), 1), false, &o);
    EXPECT_FALSE(out.answer.ok());
    EXPECT_EQ(rx.Settled(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lumbrix, LumbrixTransport, ::testing::Values(false, true),
                         [](const auto &param_info) { return param_info.param ? "Tls" : "Tcp"; });

// A repeat is a batch whose id equals the one just before it on the same connection, not any id
// seen earlier. Repeats are still answered "OK", so a sender that missed an answer can send again
// without doubling its lines.
TEST(LumbrixProtocol, RepeatedBatchIdIsAnsweredButDeliveredOnce)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    struct Step {
        uint32_t id;
        const char *line;
    };
    // Each connection starts from id 0: a first batch with id 0 is a repeat.
    const std::vector<std::vector<Step>> connections = {
        {{7, "a"}, {7, "b"}, {7, "c"}, {8, "d"}, {0, "e"}, {7, "f"}},
        {{0, "g"}, {1, "h"}, {1, "i"}},
    };
    for (const auto &steps : connections) {
        ASSERT_TRUE(rx.WithPeer([&] {
            std::string err;
            auto conn = lumbrix::Connection::Open(rx.options(), &err);
            ASSERT_TRUE(conn) << err;
            for (const Step &s : steps) {
                ASSERT_TRUE(conn->Send(Request(Framed({s.line}), s.id)));
                Answer a = conn->ReadAnswer();
                EXPECT_TRUE(a.ok()) << s.line << ": " << a.Describe();
            }
        }));
    }
    rx.Settled();
    // On the first connection "b" and "c" repeat id 7. "e" has id 0, but the last id was 8, and
    // "f" has 7 again after 0, so both are delivered. On the second, "g" repeats the initial 0 and
    // "i" repeats 1.
    EXPECT_EQ(rx.delivered(), (std::vector<std::string>{"a", "d", "e", "f", "h"}));
    EXPECT_NE(rx.run().Log().find("received duplicate batch with batch_id 7, ignoring"), std::string::npos);
}

// Both requests may arrive in a single read, and then no further bytes come to wake the module: it
// has to go on to the second request from what it already holds.
TEST(LumbrixProtocol, TwoRequestsInOneWriteAreBothAnsweredInOrder)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::vector<Answer> answers;
    ASSERT_TRUE(rx.WithPeer([&] {
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        conn->Send(Request(Framed({"first", "second"}), 1) + Request(Framed({"third"}), 2));
        answers.push_back(conn->ReadAnswer());
        answers.push_back(conn->ReadAnswer());
    }));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].ok()) << answers[0].Describe();
    EXPECT_TRUE(answers[1].ok()) << answers[1].Describe();
    rx.Settled();
    EXPECT_EQ(rx.delivered(), (std::vector<std::string>{"first", "second", "third"}));
}

// A peer that writes many requests at once and then closes its side: every
// request is still answered, in order, before the module closes.
TEST(LumbrixProtocol, PeerThatClosesItsSideStillGetsEveryAnswer)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::vector<std::string> lines;
    std::string stream;
    // The ids run from 1 to 24 without a repeat, so each request must be delivered as well as
    // answered.
    for (uint32_t id = 1; id <= 24; ++id) {
        lines.push_back("request " + std::to_string(id));
        stream += Request(Framed({lines.back()}), id);
    }
    std::vector<Answer> answers;
    bool closed = false;
    ASSERT_TRUE(rx.WithPeer([&] {
        std::string err;
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        conn->Send(stream);
        conn->ShutdownWrite();
        for (size_t i = 0; i < lines.size(); ++i)
            answers.push_back(conn->ReadAnswer());
        // Waited for only after all 24 answers have been read, so the close is shown to come last.
        closed = conn->WaitClosed();
    }));
    for (const Answer &a : answers)
        EXPECT_TRUE(a.ok()) << a.Describe();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
    // Once the connection is gone, no disconnect event for the input may still be queued.
    EXPECT_EQ(qzhost_pending_events(rx.run().host(), "in", QZ_EVENT_DISCONNECT), 0);
    rx.Settled();
    EXPECT_EQ(rx.delivered(), lines);
}

// Pieces of one request, each read by the module before the next is sent.
struct Split {
    const char *name;
    std::vector<size_t> pieces;  // sizes of the first pieces; the rest follows in one
    // Replaces the pieces with as many 1s as the request has bytes, a length the table cannot
    // know.
    bool byte_by_byte;
    bool first_stalled;  // the input is stalled after the first piece
    // Bytes left in the input buffer after the first piece; looked at only when first_stalled is
    // set.
    uint32_t first_buffered;
};

TEST(LumbrixProtocol, RequestArrivingInPiecesIsAssembled)
{
    // An incomplete header stays in the buffer (3, 10 or 1 bytes), while a complete one of 17 is
    // consumed and leaves 0. In the fourth row false means that the stall is not checked, not that
    // it must be absent.
    const Split splits[] = {
        {"3 bytes, then the rest", {3}, false, true, 3},
        {"10 bytes, then the rest", {10}, false, true, 10},
        {"the header alone, then the stream", {17}, false, true, 0},
        {"header and part of the stream", {17 + 5, 4}, false, false, 0},
        {"one byte at a time", {}, true, true, 1},
    };
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    size_t expected = 0;
    for (const Split &s : splits) {
        SCOPED_TRACE(s.name);
        std::string line = std::string("split ") + s.name;
        std::string req = Request(Framed({line}), 1);
        std::vector<size_t> sizes = s.pieces;
        if (s.byte_by_byte)
            sizes.assign(req.size(), 1);
        std::string err;
        // Opened without running the host: the kernel completes a TCP connect from the listen
        // backlog, and the pumping below lets the module accept it.
        auto conn = lumbrix::Connection::Open(rx.options(), &err);
        ASSERT_TRUE(conn) << err;
        ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connection() != nullptr; }));
        int server = ServerFd(rx.connection());
        size_t off = 0;
        // The extra round at i == sizes.size() sends whatever is left. With pieces {22, 4} and a
        // request of 60 bytes the sends are 22, 4 and 34. Byte by byte, off reaches the end first
        // and the extra round is skipped.
        for (size_t i = 0; i <= sizes.size() && off < req.size(); ++i) {
            size_t n = i < sizes.size() ? std::min(sizes[i], req.size() - off) : req.size() - off;
            ASSERT_TRUE(conn->Send(std::string_view(req).substr(off, n)));
            off += n;
            // Delivered to the module's side, and read by it.
            ASSERT_TRUE(rx.run().PumpUntil([&] {
                // Both start at 1, so that a failing ioctl does not pass for an empty queue.
                int outq = 1, inq = 1;
                // SIOCOUTQ gives the sent bytes not yet acknowledged, FIONREAD those waiting
                // unread on the module's side. Asking in this order matters: once the first is 0
                // everything has arrived, so a 0 from the second means it was read. The other way
                // round, bytes could arrive between the two calls.
                ioctl(conn->fd(), SIOCOUTQ, &outq);
                ioctl(server, FIONREAD, &inq);
                // After the last piece the answer must also be waiting, because ReadAnswer below
                // runs without the host being pumped.
                return outq == 0 && inq == 0 && (off < req.size() || Readable(conn->fd()));
            }));
            if (i == 0 && s.first_stalled) {
                qz_module_input_t *in = rx.connection()->input;
                EXPECT_EQ(in->stalled, 1);
                EXPECT_EQ(in->buflen, s.first_buffered);
            }
        }
        Answer a = conn->ReadAnswer();
        EXPECT_TRUE(a.ok()) << a.Describe();
        conn.reset();
        // The old connection must be gone before the next round, or rx.connection() could still
        // return it.
        ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0; }));
        EXPECT_EQ(rx.Settled(), ++expected);
        EXPECT_EQ(rx.delivered().back(), line);
    }
}

TEST(LumbrixProtocol, PeerGoneWhileAnAnswerIsPendingIsClosed)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    // A peer that sends request after request and reads no answer, with small
    // socket buffers on both ends so that the answers back up.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 2048;
    // Set before connect, because the receive window is negotiated from it when the connection is
    // made.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(rx.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so EINPROGRESS is the normal result; the pumping below waits
    // until the module has the connection.
    ASSERT_TRUE(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 || errno == EINPROGRESS);
    ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connection() != nullptr; }));
    qz_tcp_conn_t *conn = rx.connection();
    int server = ServerFd(conn);
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    // The same request again and again: after the first, each is a repeat,
    // answered and not delivered.
    std::string req = Request(Framed({"flood"}), 1);
    std::string stream;
    for (int i = 0; i < 256; ++i)
        stream += req;
    size_t off = 0, sent_bytes = 0;
    // Bytes in the output buffer are answers the socket would not take. The null checks cover a
    // connection that is already gone.
    auto pending = [&] {
        qz_tcp_conn_t *c = rx.connection();
        return c != nullptr && c->output != nullptr && c->output->buflen > 0;
    };
    ASSERT_TRUE(rx.run().PumpUntil(
        [&] {
            if (pending())
                return true;
            // One send for each turn of the host, so that the module can read in between. A full
            // socket returns -1 and is simply tried again. A partial write is continued from off,
            // which keeps the wrapped stream a sequence of whole requests.
            ssize_t n = send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                sent_bytes += static_cast<size_t>(n);
                if (off == stream.size())
                    off = 0;
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the answers never backed up; " << sent_bytes / req.size() << " requests sent";

    // The peer goes away with a reset, leaving its requests and answers behind.
    struct linger lg = {1, 0};
    // Lingering switched on with a time of zero makes close() send a reset and drop unsent data,
    // instead of the usual orderly end.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
    // Both the counter and the module's own list must be empty: the pending answer must not keep
    // the connection alive.
    EXPECT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 0 && rx.tcp()->connections.first == nullptr; }));
    EXPECT_EQ(rx.Settled(), 1u);
    // The module still serves.
    EXPECT_TRUE(Exchange(rx, Request(Framed({"next"}), 2)).answer.ok());
}

struct Refusal {
    const char *directives;
    bool hold_one;       // keep one connection open while the refused one comes
    const char *logged;  // nullptr: the connection is accepted
};

// Each case starts its own Receiver, since the directive is part of its configuration, and sends
// the same one-record request from loopback.
TEST(LumbrixProtocol, ConnectionLimitAndIpFiltersRefuseConnections)
{
    const Refusal cases[] = {
        {"MaxConnections 1", true,
         "Number of allowed active connections(1) reached: 1. Refusing connection from 127.0.0.1"},
        {"AllowIp 192.0.2.0/24", false, "Refusing connection from 127.0.0.1"},
        {"BlockIP 127.0.0.0/8", false, "Refusing connection from 127.0.0.1"},
        {"AllowIp 127.0.0.1", false, nullptr},
        {"MaxConnections 2", true, nullptr},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.directives);
        Receiver rx(std::string("    ") + c.directives + "\n");
        ASSERT_TRUE(rx.ok()) << rx.error();
        // Declared outside the if, so that the connection stays open during the Exchange below.
        std::unique_ptr<lumbrix::Connection> held;
        if (c.hold_one) {
            std::string err;
            held = lumbrix::Connection::Open(rx.options(), &err);
            ASSERT_TRUE(held) << err;
            // The held connection must be counted before the next one comes, or the limit could
            // fall on the wrong one of the two.
            ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connections() == 1; }));
        }
        Outcome out = Exchange(rx, Request(Framed({"refused?"}), 1));
        if (c.logged != nullptr) {
            EXPECT_EQ(out.answer.kind, Answer::kClosed) << out.answer.Describe();
            EXPECT_NE(rx.run().Log().find(c.logged), std::string::npos) << rx.run().Log();
            // Counted before the held connection sends its own record further down, so 0 here
            // speaks for the refused request alone.
            EXPECT_EQ(rx.Settled(), 0u);
        } else {
            EXPECT_TRUE(out.answer.ok()) << out.answer.Describe();
            EXPECT_EQ(rx.Settled(), 1u);
        }
        if (held) {
            // The connection that was let in still works.
            bool ok = false;
            ASSERT_TRUE(rx.WithPeer([&] {
                held->Send(Request(Framed({"held"}), 5));
                ok = held->ReadAnswer().ok();
            }));
            EXPECT_TRUE(ok);
        }
    }
}

}  // namespace

namespace {

// A batch whose inflated bytes fill the first decompression buffer exactly
// when the bytes that have arrived run out: the module waits for the rest
// rather than taking the pause for a broken stream. Stored (level 0) zlib
// blocks make the split exact: two header bytes, then a block of 65535
// bytes and the first byte of the next, each block behind 5 bytes of its own.
TEST(LumbrixProtocol, BatchThatFillsItsFirstBufferAsItsBytesRunOutIsAssembled)
{
    Receiver rx;
    ASSERT_TRUE(rx.ok()) << rx.error();
    std::vector<std::string> lines;
    std::string payload;
    // Goes well past 65536 bytes, so the payload needs more than one stored block and is not
    // finished when the first buffer is full.
    while (payload.size() < 100000) {
        lines.push_back("stored line " + std::to_string(lines.size()));
        payload += Framed({lines.back()});
    }
    const std::string z = lumbrix::Compress(payload, 0);
    // The header is put together by hand because the stream must be the level 0 one made above.
    const std::string req = Header(static_cast<uint32_t>(17 + z.size()), static_cast<int32_t>(payload.size()), 1) + z;
    // That is 65565 bytes on the wire: the header, the 2 zlib bytes and two block heads of 5 carry
    // 65535 + 1 bytes of data.
    const size_t first = 17 + 2 + 5 + 65535 + 5 + 1;  // inflates to 65536 bytes
    std::string err;
    auto conn = lumbrix::Connection::Open(rx.options(), &err);
    ASSERT_TRUE(conn) << err;
    ASSERT_TRUE(rx.run().PumpUntil([&] { return rx.connection() != nullptr; }));
    int server = ServerFd(rx.connection());
    ASSERT_TRUE(conn->Send(std::string_view(req).substr(0, first)));
    // An empty input buffer, besides the two empty queues, shows that the module has used up all
    // that came. If it had closed the connection instead, c would stay null and the wait would
    // fail.
    ASSERT_TRUE(rx.run().PumpUntil([&] {
        int outq = 1, inq = 1;
        ioctl(conn->fd(), SIOCOUTQ, &outq);
        ioctl(server, FIONREAD, &inq);
        qz_tcp_conn_t *c = rx.connection();
        return outq == 0 && inq == 0 && c != nullptr && c->input->buflen == 0;
    }));
    ASSERT_TRUE(conn->Send(std::string_view(req).substr(first)));
    Answer a;
    ASSERT_TRUE(rx.WithPeer([&] { a = conn->ReadAnswer(); }));
    EXPECT_TRUE(a.ok()) << a.Describe();
    EXPECT_EQ(rx.Settled(), lines.size());
    EXPECT_EQ(rx.delivered(), lines);
}

}  // namespace
