// Responses and requests parsed from bytes fed in every possible split, and
// the errors the parser raises.
#include "http_test_util.h"

#include <gtest/gtest.h>

using namespace httptest;

namespace {

// Feeds bytes to the parser through an in-memory connection and compares the finished messages or
// the exact error text. Responses lists well-formed replies that the tests cut at every position,
// feed byte by byte and chain together, so the parser has to keep its place across calls. Parse
// runs a whole input in pieces, while Drain works on a connection that the test keeps, for checks
// of its state afterwards. The other tests cover errors, size bounds, peer preferences, request
// headers, discarded bodies and nested or large multipart bodies.
struct Wire {
    const char *name;
    std::string bytes;
    unsigned code;
    std::string body;
};

// Every entry ends by its own framing and not by the end of input, which the pipelined test needs.
// The multipart entry must stay last, since another test fetches it with back().
std::vector<Wire> Responses()
{
    std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
    // Two complete gzip streams one after the other. The inflater must go on after the end of the
    // first, or only half the text would arrive.
    std::string two = Gzip("first member, ") + Gzip("second member");
    std::string gz = Gzip(text);
    std::string df = Deflate(text);
    // Has text before the first delimiter and after the last. Neither may turn up in a part or in
    // the message's own body, which is expected to be empty.
    std::string mp = "pre\r\n--b-1\r\nX: y\r\n\r\none\r\n--b-1\r\n\r\ntwo\r\n--b-1--\r\nepi";
    return {
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
        {"fixed", "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text, 201,
         text},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(text, 7), 200, text},
        {"upper-case sizes",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", 200,
         "abcdefghijklmnopqrstuvwxyz"},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("abc", 2), 200, "abc"},
        {"gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz,
         200, text},
        {"deflate chunked",
         "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(df, 5), 200,
         text},
        {"gzip chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" + Chunked(gz, 11), 200,
         text},
        {"two gzip members",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(two.size()) + "\r\n\r\n" +
             two,
         200, "first member, second member"},
        {"multipart",
         "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=\"b-1\"\r\nContent-Length: " +
             std::to_string(mp.size()) + "\r\n\r\n" + mp,
         200, ""},
    };
}

TEST(HttpParse, ResponsesSplitAtEveryByte)
{
    for (const auto &w : Responses()) {
        SCOPED_TRACE(w.name);
        for (size_t split = 1; split <= w.bytes.size(); split++) {
            Result r = Parse(w.bytes, split, w.bytes.size());
            ASSERT_FALSE(r.error) << split << ": " << *r.error;
            ASSERT_EQ(r.messages.size(), 1u) << split;
            EXPECT_EQ(r.messages[0].code, w.code);
            EXPECT_EQ(r.messages[0].body, w.body) << split;
        }
        // With one byte at a time, every token is cut at every place in the same run, which a
        // single split cannot show.
        Result bytewise = Parse(w.bytes, 1, 1);
        ASSERT_FALSE(bytewise.error) << *bytewise.error;
        ASSERT_EQ(bytewise.messages.size(), 1u);
        EXPECT_EQ(bytewise.messages[0].body, w.body);
    }
}

TEST(HttpParse, MultipartBodySplitsIntoParts)
{
    const Wire w = Responses().back();
    for (size_t split = 1; split <= w.bytes.size(); split++) {
        // Behind the split the input comes three bytes at a time, so the seven bytes of
        // "\r\n--b-1" arrive spread over several pieces.
        Result r = Parse(w.bytes, split, 3);
        ASSERT_FALSE(r.error) << split << ": " << *r.error;
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].parts, (std::vector<std::string>{"one", "two"})) << split;
    }
}

TEST(HttpParse, PipelinedResponsesComeOutInOrder)
{
    std::string all;
    std::vector<Wire> ws = Responses();
    for (const auto &w : ws)
        all += w.bytes;
    // The sizes put message borders in different places: within a piece, at its edge, or several
    // messages in one piece. A parser reading one byte past a message would damage the next status
    // line.
    for (size_t piece : {size_t{1}, size_t{13}, size_t{1000}, all.size()}) {
        SCOPED_TRACE(piece);
        Result r = Parse(all, piece, piece);
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_EQ(r.messages.size(), ws.size());
        for (size_t i = 0; i < ws.size(); i++) {
            EXPECT_EQ(r.messages[i].code, ws[i].code) << ws[i].name;
            EXPECT_EQ(r.messages[i].body, ws[i].body) << ws[i].name;
        }
    }
}

TEST(HttpParse, BodyToTheEndOfInput)
{
    std::string wire = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
    // With neither a length nor chunks the body lasts until the input closes. All bytes have
    // arrived here, but without the close there is no message yet.
    Result open = Parse(wire, wire.size(), wire.size());
    EXPECT_TRUE(open.messages.empty());
    Result closed = Parse(wire, 5, 5, true);
    ASSERT_FALSE(closed.error) << *closed.error;
    ASSERT_EQ(closed.messages.size(), 1u);
    EXPECT_EQ(closed.messages[0].body, "all of it");
}

TEST(HttpParse, MalformedResponses)
{
    std::string gz = Gzip("a body long enough to be cut short somewhere in its middle");
    // The length header announces the size of the cut data, so the framing is complete and it is
    // the inflater that finds the stream too short.
    std::string cut = gz.substr(0, gz.size() / 2);
    static const char *const vt = "X: a\vb";
    struct Case {
        std::string wire;
        std::string error;
    };
    // Lengths and chunk sizes must be whole, non-negative and in range: twenty nines do not fit in
    // 64 bits, and a chunk size of sixteen hex digits is refused as well. Values that cannot be
    // handled are quoted in the message, so the texts are compared in full. In the last case the
    // announced three bytes are all there but hold no closing delimiter.
    const Case cases[] = {
        {"HTTP/1.1 70000 Big\r\n\r\n", "Invalid HTTP response code in status line: HTTP/1.1 70000 Big"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "Invalid HTTP response code in status line: HTTP/1.1 2x0 OK"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Invalid Content-Length header value: -1"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", "Invalid Content-Length header value: 5x"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "Invalid Content-Length header value: 99999999999999999999"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
         "Unsupported Transfer-Encoding header value: 'gzip'; only 'chunked' and 'identity' are supported"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n",
         "Unsupported Content-Encoding header value: 'br'; only 'gzip' and 'deflate' are supported"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", "Invalid chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n", "Invalid chunk size"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(cut.size()) + "\r\n\r\n" +
             cut,
         "Error decompressing data: incomplete or truncated stream"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip",
         "zlib decompression error, data error (Z_DATA_ERROR) incorrect header check"},
        {std::string("HTTP/1.1 200 OK\r\n") + vt + "\r\n\r\n", "Invalid character (0x0B) in HTTP header value"},
        {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "HTTP header name cannot be empty"},
        {"HTTP/1.1 200 OK\r\nAccept-Encoding: gzip;x=1\r\n\r\n", "Invalid Accept-Encoding header value: 'gzip;x=1'"},
        {"HTTP/1.1 200 OK\r\nAccept-Encoding: gzip;q=2\r\n\r\n", "Invalid Accept-Encoding header value: 'gzip;q=2'"},
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\n\r\n",
         "Invalid/missing 'boundary' parameter in Content-Type header value: 'multipart/mixed'"},
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Length: 3\r\n\r\nabc",
         "Incomplete mutlipart message body"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        Result r = Parse(c.wire, c.wire.size(), 1);
        // Asserted and not merely expected, because the next line reads the error text.
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(*r.error, c.error);
    }
}

TEST(HttpParse, ErrorResetsTheContextAndTheNextMessageParses)
{
    qz::http::memory_io io;
    Result r;
    // ZZ is not a hex number, so the failure comes in the middle of a message, with the head
    // already parsed and the chunked state set.
    io.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n");
    EXPECT_FALSE(Drain(io, QZ_HTTP_PARSE_RESPONSE, r));
    EXPECT_EQ(*r.error, "Invalid chunk size");
    // No half-built message and no chunked mode may survive the error, or the next response would
    // be read as a continuation of this one.
    EXPECT_EQ(io.ctx()->current, nullptr);
    EXPECT_EQ(io.ctx()->state, 0);
    EXPECT_EQ(io.ctx()->chunked, 0);
    // Throws away what is left of the failed input. Otherwise the new status line would be
    // appended behind it.
    io.raw()->bufstart = io.raw()->buflen = 0;
    io.feed("HTTP/1.1 204 No Content\r\n\r\n");
    // A fresh result, so that the old error is not taken for one of the second message.
    r = Result{};
    EXPECT_TRUE(Drain(io, QZ_HTTP_PARSE_RESPONSE, r));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].code, 204u);
}

TEST(HttpParse, BodiesOverTheBoundFailWithTheirOwnError)
{
    const uint64_t bound = 1 << 20;
    const std::string error = "HTTP body of more than 1048576 bytes from 127.0.0.1:8080";
    std::string zeros(16 << 20, '\0');
    std::string bomb = Gzip(zeros);
    // The 16 MiB of zeros shrink to less than 64 KiB, far under the bound of 1 MiB. So only a
    // check on the inflated size can catch them.
    ASSERT_LT(bomb.size(), 64u * 1024);
    std::string big(bound + 1, 'x');
    struct Case {
        const char *name;
        std::string wire;
        bool close;
    };
    // The bound must hold for each way a body can end. The announced length of 1048577 has no body
    // bytes behind it, so it has to fail from the header alone. The chunked body is a single byte
    // over, and the last case needs the close to end its body.
    const Case cases[] = {
        {"gzip bomb",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" +
             bomb,
         false},
        {"gzip bomb chunked",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(bomb, 4000),
         false},
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", false},
        {"one byte over, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, 60000),
         false},
        {"to the end of input", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Parse(c.wire, 30000, 30000, c.close, QZ_HTTP_PARSE_RESPONSE, bound);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(*r.error, error);
    }
    // Exactly at the bound is fine.
    std::string at(bound, 'y');
    Result ok = Parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(at, 60000), 30000, 30000, false,
                      QZ_HTTP_PARSE_RESPONSE, bound);
    ASSERT_FALSE(ok.error) << *ok.error;
    ASSERT_EQ(ok.messages.size(), 1u);
    EXPECT_EQ(ok.messages[0].body, at);
}

TEST(HttpParse, AcceptEncodingPreferences)
{
    struct Case {
        const char *value;
        int identity, deflate, gzip;
    };
    // The q-values are kept in thousandths: 0.5 gives 500 and 0.123 gives 123, and a coding
    // without one counts as 1000. A star covers the codings not named, so "gzip;q=0.5, *;q=0"
    // leaves the others at 0. Case and blanks do not matter, and an unknown coding such as br is
    // skipped.
    static const Case cases[] = {
        {"gzip", 0, 0, 1000},    {"gzip;q=0.5, *;q=0", 0, 0, 500}, {"deflate, gzip;q=0.123", 0, 1000, 123},
        {"*", 1000, 1000, 1000}, {"identity;q=1.5", 1500, 0, 0},   {"GZIP ; q = 1, br", 0, 0, 1000},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        qz::http::memory_io io;
        Result r;
        io.feed(std::string("HTTP/1.1 204 No Content\r\nAccept-Encoding: ") + c.value + "\r\n\r\n");
        ASSERT_TRUE(Drain(io, QZ_HTTP_PARSE_RESPONSE, r)) << *r.error;
        // The values are kept in the connection's context and not in the message, so they are
        // still there after the message is done.
        EXPECT_EQ(io.ctx()->q_identity, c.identity);
        EXPECT_EQ(io.ctx()->q_deflate, c.deflate);
        EXPECT_EQ(io.ctx()->q_gzip, c.gzip);
    }
}

TEST(HttpParse, RequestsCarryTheirHeaderMap)
{
    qz::http::memory_io io;
    Result r;
    io.feed("POST /api/logs?x=1 HTTP/1.1\r\nHost: h:1\r\nX-Empty:\r\nx-a: 1\r\nX-A: 2\r\nContent-Length: 3\r\n\r\nabc");
    qz_http_message_t *m = nullptr;
    QZ_TRY
    {
        m = qz::http::parse_message(io, QZ_HTTP_PARSE_REQUEST, nullptr, 0);
    }
    QZ_CATCH(e)
    {
        // The parser reports malformed input by raising an exception. It is turned into a test
        // failure here with its own text.
        FAIL() << qz_exception_get_message(e, 0);
    }
    QZ_END_TRY;
    ASSERT_NE(m, nullptr);
    Message s = Summary(m);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/api/logs?x=1");
    EXPECT_EQ(s.body, "abc");
    // The lookup returns a value that the caller has to free, also when the header gives no
    // defined value.
    qz_value_t *host = qz_http_request_get_header(m, "Host");
    ASSERT_TRUE(host->defined);
    EXPECT_STREQ(host->v.string->buf, "h:1");
    qz_value_free(host);
    // The header is there but empty, and reads as an undefined value that still has the string
    // type.
    qz_value_t *missing = qz_http_request_get_header(m, "X-Empty");
    EXPECT_FALSE(missing->defined);
    EXPECT_EQ(missing->type, QZ_VALUE_TYPE_STRING);
    qz_value_free(missing);
    qz_value_t *all = qz_http_request_headers_to_value(m);
    // The request has five header lines, two of which differ only in case, and the map holds four
    // entries.
    EXPECT_EQ(qz_value_containersize(all), 4u);
    qz_value_free(all);
    qz_http_message_free(m);
}

TEST(HttpParse, MalformedRequestsAndTlsOnAPlainPort)
{
    struct Case {
        std::string wire;
        std::string error;
    };
    // In order: no path, a path without a leading slash, an empty method, and a version other than
    // 1.1. The error quotes the line without its CRLF and keeps the leading blank.
    const Case cases[] = {
        {"GET HTTP/1.1\r\n\r\n", "Invalid HTTP request line: GET HTTP/1.1"},
        {"GET x HTTP/1.1\r\n\r\n", "Invalid HTTP request line: GET x HTTP/1.1"},
        {" /x HTTP/1.1\r\n\r\n", "Invalid HTTP request line:  /x HTTP/1.1"},
        {"GET /x HTTP/1.0\r\n\r\n", "Invalid HTTP request line: GET /x HTTP/1.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        Result r = Parse(c.wire, c.wire.size(), 1, false, QZ_HTTP_PARSE_REQUEST);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(*r.error, c.error);
    }
    qz::http::memory_io io;
    io.tls_probe = true;
    // The length is given because the bytes include zeros. Without it the string would end before
    // the fifth byte.
    io.feed(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    Result r;
    EXPECT_FALSE(Drain(io, QZ_HTTP_PARSE_REQUEST, r));
    // With the probe on, such input gets this error in place of the one that quotes the request
    // line.
    EXPECT_EQ(*r.error, "drop connection: can't parse HTTP request method");
}

TEST(HttpParse, DiscardDropsBodies)
{
    // The second status line follows the five body bytes directly. A discarded body must still be
    // read to its announced length, or "hello" would be taken for the start of the next response.
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 204 No Content\r\n\r\n";
    qz::http::memory_io io;
    io.feed(wire);
    Result r;
    ASSERT_TRUE(Drain(io, QZ_HTTP_PARSE_RESPONSE, r, 1));
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].body, "");
    EXPECT_EQ(r.messages[1].code, 204u);
}

}  // namespace

namespace {

TEST(HttpParse, NestedMultipartJoinsItsParent)
{
    // The inner multipart is the first part of the outer one. Its closing delimiter is followed by
    // a CRLF that belongs to the outer delimiter, so the parser has to change back to boundary o
    // exactly there.
    std::string body = "--o\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n"
                       "--i\r\n\r\nin1\r\n--i\r\n\r\nin2\r\n--i--\r\n"
                       "--o\r\n\r\nlast\r\n--o--";
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=o\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t split = 1; split <= wire.size(); split++) {
        SCOPED_TRACE(split);
        qz::http::memory_io io;
        io.feed(wire.substr(0, split));
        qz_http_message_t *m = nullptr;
        QZ_TRY
        {
            m = qz::http::parse_message(io, QZ_HTTP_PARSE_RESPONSE, nullptr, 0);
            if (m == nullptr) {
                // A null result without an exception means that more input is needed. When the
                // split is the full length, the first call may already return the message and
                // nothing is left to feed.
                io.feed(wire.substr(split));
                m = qz::http::parse_message(io, QZ_HTTP_PARSE_RESPONSE, nullptr, 0);
            }
        }
        QZ_CATCH(e)
        {
            FAIL() << qz_exception_get_message(e, 0);
        }
        QZ_END_TRY;
        ASSERT_NE(m, nullptr);
        // Passing null asks for the first part, and passing a part asks for the one after it.
        qz_http_message_t *inner = qz_http_message_get_next_part(m, nullptr);
        ASSERT_NE(inner, nullptr);
        Message in = Summary(inner);
        EXPECT_EQ(in.parts, (std::vector<std::string>{"in1", "in2"}));
        // The outer list goes from the nested message straight to "last", so in1 and in2 belong to
        // the inner message and are not listed beside it.
        qz_http_message_t *last = qz_http_message_get_next_part(m, inner);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(Summary(last).body, "last");
        EXPECT_EQ(qz_http_message_get_next_part(m, last), nullptr);
        // Freeing the outer message is enough, since the parts reached through it are borrowed.
        qz_http_message_free(m);
    }
}

}  // namespace

namespace {

TEST(HttpParse, MultipartPartLargerThanTheInputBuffer)
{
    // The part is about five times the size of the 4096-byte input buffer set below, so it cannot
    // be held there whole and its data has to be moved out while more arrives.
    std::string big(20000, 'p');
    std::string body = "--b\r\n\r\n" + big + "\r\n--b\r\n\r\nsmall\r\n--b--";
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    // The larger piece is one byte short of the buffer size, so each refill nearly fills it.
    for (size_t piece : {size_t{1000}, size_t{4095}}) {
        SCOPED_TRACE(piece);
        Result r = Parse(wire, piece, piece, false, QZ_HTTP_PARSE_RESPONSE, 0, 4096);
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_EQ(r.messages.size(), 1u);
        // The big part must come back whole, and the small one behind it shows that the delimiter
        // was still found after many refills.
        EXPECT_EQ(r.messages[0].parts, (std::vector<std::string>{big, "small"}));
    }
}

}  // namespace
