// Response framing as real servers send it (answers without a body, interim
// answers, HTTP/1.0, chunk extensions and trailers, bodies that end at close,
// compressed chunked multipart), each stream fed whole, a byte at a time and
// in random pieces.
#include "http_test_util.h"
#include "multipart_cases.h"

#include <gtest/gtest.h>

using namespace httptest;

namespace {

// Compares the messages parsed from a response stream with an expected list, and the error from an
// unreadable stream with its exact text. A Case pairs the bytes on the wire with its Want entries
// and feeding options, and ExpectUnderEverySplit demands the same result however the bytes are
// cut. Many streams end in kNext, a complete second answer: if the parser took a byte too many or
// too few for the first message, the second would not come out as expected.
struct Want {
    unsigned code;
    std::string body;
    // Left out for bodies that are not multipart; the comparison then demands that no parts were
    // reported.
    std::vector<std::string> parts = {};
};

struct Case {
    const char *name;
    std::string wire;
    std::vector<Want> want;
    Options options = {};
};

// A failed ASSERT returns from this function alone, so the remaining splits of the case are
// skipped while the caller's loop goes on to its next case.
void ExpectUnderEverySplit(const Case &c)
{
    SCOPED_TRACE(c.name);
    for (const Split &s : Splits(c.wire.size())) {
        SCOPED_TRACE(s.name);
        Result r = Feed(c.wire, s.pieces, c.options);
        ASSERT_FALSE(r.error) << *r.error;
        // Must hold before the loop, which indexes messages by the position in want.
        ASSERT_EQ(r.messages.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(r.messages[i].code, c.want[i].code) << i;
            EXPECT_EQ(r.messages[i].body, c.want[i].body) << i;
            EXPECT_EQ(r.messages[i].parts, c.want[i].parts) << i;
        }
    }
}

// One flag per request in the order sent, true for a HEAD. The parser needs it because a HEAD
// answer may announce a body that never follows.
Options Sent(std::vector<bool> head)
{
    Options o;
    o.sent_head = std::move(head);
    return o;
}

// Ends the stream with the peer's close, which is what completes a body that has neither a length
// nor chunks.
Options Closed(uint32_t bufsize = QZ_DEFAULT_BUFSIZE)
{
    Options o;
    o.close_at_end = true;
    o.bufsize = bufsize;
    return o;
}

Options Buffer(uint32_t bufsize)
{
    Options o;
    o.bufsize = bufsize;
    return o;
}

const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

TEST(HttpFraming, AnswersWithoutABody)
{
    // Were the announced length of 12 believed for the first HEAD answer, "HTTP/1.1 200" from
    // kNext would become its body. The 204 and 304 cases pass no flags, since the status code
    // alone rules a body out. kNext is 42 bytes long, so a parser trusting the 304's 1234 would
    // wait for bytes that never come.
    const Case cases[] = {
        {"HEAD answer announcing a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + kNext,
         {{200, ""}, {200, "next"}},
         Sent({true, false})},
        {"HEAD answer announcing chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kNext,
         {{200, ""}, {200, "next"}},
         Sent({true, false})},
        {"HEAD answer between two GETs",
         kNext + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Encoding: gzip\r\n\r\n" + kNext,
         {{200, "next"}, {404, ""}, {200, "next"}},
         Sent({false, true, false})},
        {"204 with a length",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + kNext,
         {{204, ""}, {200, "next"}}},
        {"304 with the length of what it stands for",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n" + kNext,
         {{304, ""}, {200, "next"}}},
        {"interim answers are skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + kNext,
         {{200, "next"}}},
        // Were the 103 paired, the HEAD's answer would wait for five body bytes.
        {"interim answers are never paired",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + kNext,
         {{200, ""}, {200, "next"}},
         Sent({true, false})},
    };
    for (const Case &c : cases)
        ExpectUnderEverySplit(c);
}

TEST(HttpFraming, HttpOneZeroAndBodiesThatEndAtClose)
{
    const std::string page = "<html><body>directory listing</body></html>\n";
    // Without Closed() the first case must complete by its Content-Length alone. The last one
    // sends 10000 bytes through a 4096-byte buffer, so its body has to be collected over several
    // fills before the close completes it.
    const Case cases[] = {
        {"HTTP/1.0 with a length",
         "HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6 Python/3.11.2\r\nContent-type: text/html\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\n\r\n" + page,
         {{200, page}}},
        {"HTTP/1.0 ending at close",
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n" + page,
         {{200, page}},
         Closed()},
        {"HTTP/1.1 with neither length nor chunks",
         "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + page,
         {{200, page}},
         Closed()},
        {"a close-delimited body larger than the buffer",
         "HTTP/1.1 200 OK\r\n\r\n" + std::string(10000, 'z'),
         {{200, std::string(10000, 'z')}},
         Closed(4096)},
    };
    for (const Case &c : cases)
        ExpectUnderEverySplit(c);
    // Until the peer closes, such a body is not complete.
    Result open = Feed("HTTP/1.1 200 OK\r\n\r\npartial", {1});
    // Waiting is not a failure: the seven body bytes so far give neither an error nor a message.
    ASSERT_FALSE(open.error);
    EXPECT_TRUE(open.messages.empty());
}

TEST(HttpFraming, ChunkedFramingOfRealServers)
{
    const std::string text = "the quick brown fox jumps over the lazy dog";
    // 65535 bytes, which the cases below send as a single chunk by passing big.size() as the chunk
    // size.
    const std::string big(0xFFFF, 'q');
    // The size ends at a blank or a semicolon, and what follows up to the line end is ignored,
    // even a quoted semicolon; sizes 5 and 1 thus give "hello!". With a gzip coding the chunk
    // framing comes off first and the joined bytes are inflated. In the 64-byte buffer case they
    // inflate to 65535 + 43 = 65578 bytes. The LF case ends in a 204, which comes out right only
    // if the trailer "T: 1" and its empty line were consumed.
    const Case cases[] = {
        {"extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5;name=value\r\nhello\r\n1;a;b=\"q;x\"\r\n!\r\n0;z\r\n\r\n" +
             kNext,
         {{200, "hello!"}, {200, "next"}}},
        {"blanks after the size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5  \r\nhello\r\n1\t; a=b\r\n!\r\n0 \r\n\r\n" + kNext,
         {{200, "hello!"}, {200, "next"}}},
        {"trailers are consumed and dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Expires\r\n\r\n5\r\nhello\r\n0\r\nExpires: "
         "never\r\nX-Sum: 1\r\n\r\n" +
             kNext,
         {{200, "hello"}, {200, "next"}}},
        {"gzip, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(Gzip(text), 9) + kNext,
         {{200, text}, {200, "next"}}},
        {"a chunk larger than the input buffer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, big.size()) + kNext,
         {{200, big}, {200, "next"}}},
        {"a chunk larger than a small input buffer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, big.size()) + kNext,
         {{200, big}, {200, "next"}},
         Buffer(1000)},
        {"a compressed chunk larger than a small input buffer",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked(Gzip(big + text), 100000) + kNext,
         {{200, big + text}, {200, "next"}},
         Buffer(64)},
        {"lines ended by LF alone",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nX: y\n\n5\nhello\n1;e\n!\n0\nT: 1\n\nHTTP/1.1 204 No "
         "Content\n\n",
         {{200, "hello!"}, {204, ""}}},
    };
    for (const Case &c : cases)
        ExpectUnderEverySplit(c);
}

TEST(HttpFraming, WhatCannotBeReadIsRefused)
{
    struct Refused {
        const char *name;
        std::string wire;
        std::string error;
        uint32_t bufsize = QZ_DEFAULT_BUFSIZE;
    };
    // The 256-byte limit holds for a header, a chunk size line and a trailer alike, each overrun
    // here by a run of 300 characters. Chunked must be the last coding, unlike in the accepted
    // "gzip, chunked" above. A size without digits must not count as zero, or the line would pass
    // for the last chunk.
    const Refused cases[] = {
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "Invalid HTTP response code in status line: HTTP/1.1 20 OK"},
        {"four-digit status", "HTTP/1.1 1000 OK\r\n\r\n",
         "Invalid HTTP response code in status line: HTTP/1.1 1000 OK"},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", "Invalid HTTP version in status line: HTTP/2 200"},
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "Unsupported Transfer-Encoding header value: 'chunked, gzip'; only 'chunked' and 'identity' are supported"},
        {"a header longer than the buffer", "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
         "HTTP line longer than the input buffer (256 bytes) from 127.0.0.1:8080", 256},
        {"a chunk line longer than the buffer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e') + "\r\nx\r\n0\r\n\r\n",
         "HTTP line longer than the input buffer (256 bytes) from 127.0.0.1:8080", 256},
        {"trailers longer than the buffer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(300, 't') + "\r\n\r\n",
         "HTTP line longer than the input buffer (256 bytes) from 127.0.0.1:8080", 256},
        {"a chunk size without digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
         "Invalid chunk size"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        // The status line errors quote the whole line, so even when fed a byte at a time the
        // parser must not complain before the line has ended.
        for (const Split &s : Splits(c.wire.size())) {
            SCOPED_TRACE(s.name);
            Result r = Feed(c.wire, s.pieces, Buffer(c.bufsize));
            // Guards the dereference below. Here the ASSERT sits in the test body itself, so one
            // stream wrongly accepted ends the whole test.
            ASSERT_TRUE(r.error.has_value());
            EXPECT_EQ(*r.error, c.error);
        }
    }
}

// The length is counted from the body, and the bodies passed in must use the boundary "b" named
// here.
std::string MultipartAnswer(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpFraming, MultipartBodiesOfRealEncoders)
{
    // A multipart answer reports its content in parts and leaves body empty.
    for (const MultipartCase &m : EncoderBodies())
        ExpectUnderEverySplit({m.name, MultipartAnswer(m.body) + kNext, {{200, "", m.parts}, {200, "next"}}});
}

TEST(HttpFraming, CompressedChunkedMultipart)
{
    std::string small = "--b\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n--b\r\nContent-Type: application/json\r\n"
                        "\r\n{\"a\":1}\r\n--b--\r\n";
    std::vector<std::string> small_parts = {"first part", "{\"a\":1}"};
    std::string large;
    std::vector<std::string> large_parts;
    // Part i carries 500 + 37 * i letters after its label, from 500 up to 1943 for i = 39. From i
    // = 1 on, a part is longer than the 512-byte buffer used below (7 + 537 = 544), so it cannot
    // be held there whole.
    for (int i = 0; i < 40; i++) {
        large_parts.push_back("part " + std::to_string(i) + " " +
                              std::string(500 + i * 37, static_cast<char>('a' + i % 26)));
        large +=
            "--b\r\nX-Part-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n\r\n" + large_parts.back() + "\r\n";
    }
    // No line end follows the closing delimiter here, while small has one; both forms must end the
    // body.
    large += "--b--";
    // Compresses first and chunks afterwards, so chunk edges fall anywhere in the gzip stream and
    // bear no relation to the part boundaries.
    auto answer = [](const std::string &body, size_t chunk) {
        return "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Encoding: gzip\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" +
               Chunked(Gzip(body), chunk);
    };
    const Case cases[] = {
        {"small, one chunk", answer(small, 1000) + kNext, {{200, "", small_parts}, {200, "next"}}},
        {"small, many chunks", answer(small, 7) + kNext, {{200, "", small_parts}, {200, "next"}}},
        {"large, through a small buffer",
         answer(large, 300) + kNext,
         {{200, "", large_parts}, {200, "next"}},
         Buffer(512)},
        {"large, one chunk", answer(large, 1 << 20) + kNext, {{200, "", large_parts}, {200, "next"}}},
    };
    for (const Case &c : cases)
        ExpectUnderEverySplit(c);
}

}  // namespace
