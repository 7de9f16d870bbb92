// Wire helpers for the HTTP tests: compression, and a parse driver over the
// in-memory connection that feeds the bytes in pieces.
#pragma once

// Builds compressed and chunked bodies and runs wire bytes through the HTTP parser without a
// socket. Feed puts a piece into a memory_io, Drain parses the messages that are complete by then,
// and Summary copies each into a plain Message before the parser's own is freed. The Result holds
// the messages up to the first error, plus that error's text. Splits supplies the piece sizes, so
// one wire can be checked against many ways of cutting it.
#define QZ_LOGMODULE 2
#include "http_memory_io.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace httptest {

// windowBits 31: gzip, 15: zlib (the "deflate" coding).
inline std::string Compress(const std::string &in, int window_bits)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // The bound for this stream leaves room for the whole result, so a single deflate call with
    // Z_FINISH completes it; the string is cut to total_out afterwards.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
inline std::string Gzip(const std::string &in)
{
    return Compress(in, 31);
}
inline std::string Deflate(const std::string &in)
{
    return Compress(in, 15);
}

inline std::string Inflate(const std::string &in)
{
    z_stream z{};
    // 47 is 32 + 15: zlib detects a gzip or zlib header by itself and uses the largest window. The
    // loop below ends at the stream's end or at an error, and in both cases returns what was
    // decoded so far.
    inflateInit2(&z, 47);
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out;
}

inline std::string Chunked(const std::string &body, size_t piece)
{
    std::string out;
    char line[32];
    // Chunked("chunked", 3) gives chunks of 3, 3 and 1 bytes, then the closing 0 chunk; an empty
    // body gives the closing chunk alone. piece must be above 0, or the loop would not advance.
    // Sizes are in hexadecimal: 999 is written 3E7.
    for (size_t at = 0; at < body.size(); at += piece) {
        size_t n = std::min(piece, body.size() - at);
        snprintf(line, sizeof(line), "%zX\r\n", n);
        out += line + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

struct Message {
    int type = 0;
    unsigned code = 0;
    std::string reason;
    std::string method, path;
    std::string body;
    std::vector<std::string> parts;
};

struct Result {
    std::vector<Message> messages;
    std::optional<std::string> error;
};

inline Message Summary(qz_http_message_t *m)
{
    Message s;
    s.type = m->type;
    if (m->type == QZ_HTTP_MESSAGE_RESPONSE) {
        s.code = qz_http_message_get_code(m);
        s.reason.assign(m->response.status->buf, m->response.status->len);
    } else if (m->type == QZ_HTTP_MESSAGE_REQUEST) {
        s.method.assign(m->request.method->buf, m->request.method->len);
        s.path.assign(m->request.path->str->buf, m->request.path->str->len);
    }
    const char *data = nullptr;
    uint32_t len = qz_http_message_get_body(m, &data);
    s.body.assign(data != nullptr ? data : "", len);
    for (qz_http_message_t *p = qz_http_message_get_next_part(m, nullptr); p != nullptr;
         p = qz_http_message_get_next_part(m, p)) {
        len = qz_http_message_get_body(p, &data);
        s.parts.emplace_back(data != nullptr ? data : "", len);
    }
    return s;
}

// Parses every complete message now buffered; false once an error was raised.
inline bool Drain(qz::http::memory_io &io, int mode, Result &r, int discard = 0)
{
    for (;;) {
        // The flag carries a failure past QZ_END_TRY, so the function returns after the try block
        // has been closed.
        qz_http_message_t *m = nullptr;
        bool failed = false;
        QZ_TRY
        {
            m = qz::http::parse_message(io, mode, nullptr, discard);
        }
        QZ_CATCH(e)
        {
            r.error = qz_exception_get_message(e, 0);
            failed = true;
        }
        QZ_END_TRY;
        if (failed)
            return false;
        if (m == nullptr)
            return true;
        r.messages.push_back(Summary(m));
        qz_http_message_free(m);
    }
}

// A max_body of 0 leaves the context's own limit in place.
struct Options {
    bool close_at_end = false;
    int mode = QZ_HTTP_PARSE_RESPONSE;
    uint64_t max_body = 0;
    uint32_t bufsize = QZ_DEFAULT_BUFSIZE;
    // Requests the layer wrote before the answers come, in order: true for a HEAD.
    std::vector<bool> sent_head = {};
};

// Feeds the wire in pieces of the given sizes (the last repeats), parsing after each.
inline Result Feed(const std::string &wire, const std::vector<size_t> &pieces, const Options &o = {})
{
    qz::http::memory_io io(o.bufsize);
    if (o.max_body != 0)
        qz_http_ctx_set_max_body(io.ctx(), o.max_body);
    for (bool head : o.sent_head)
        qz::http::request_sent(io.ctx(), head);
    Result r;
    size_t at = 0;
    // Pieces {3, 7} cut 20 bytes into 3, 7, 7 and 3. The list must hold at least one size unless
    // the wire is empty.
    for (size_t i = 0; at < wire.size(); i++) {
        size_t piece = pieces[std::min(i, pieces.size() - 1)];
        // The connection may take less than it is offered, so the position advances by what it
        // took.
        size_t n = io.feed(std::string_view(wire).substr(at, std::min(piece, wire.size() - at)));
        at += n;
        // The end is marked before the last parse, so the parser meets the final bytes and the
        // close together.
        if (at == wire.size() && o.close_at_end)
            io.eof = true;
        if (!Drain(io, o.mode, r))
            return r;
        // Nothing was taken and the parse before freed no room, so another round would repeat this
        // one forever.
        if (n == 0)
            break;
    }
    // Reached with the end still unmarked when the wire is empty or the loop stopped short of its
    // end.
    if (o.close_at_end && !io.eof) {
        io.eof = true;
        Drain(io, o.mode, r);
    }
    return r;
}

inline Result Parse(const std::string &wire, size_t first, size_t rest, bool close_at_end = false,
                    int mode = QZ_HTTP_PARSE_RESPONSE, uint64_t max_body = 0, uint32_t bufsize = QZ_DEFAULT_BUFSIZE)
{
    Options o;
    o.close_at_end = close_at_end;
    o.mode = mode;
    o.max_body = max_body;
    o.bufsize = bufsize;
    return Feed(wire, {first, rest}, o);
}

struct Split {
    std::string name;
    std::vector<size_t> pieces;  // the last repeats
};

// The ways a stream of n bytes is fed: whole, a byte at a time, and random
// pieces from fixed seeds, so that a failure is repeatable.
inline std::vector<Split> Splits(size_t n)
{
    std::vector<Split> out = {{"whole", {std::max<size_t>(n, 1)}}, {"byte at a time", {1}}};
    for (unsigned seed = 1; seed <= 8; seed++) {
        std::mt19937 rng(seed);
        // For n = 340, even seeds cut pieces of up to 113 bytes and odd ones of up to 20. The sum
        // may pass n; Feed clips the last piece. The raw generator output is used because the
        // standard fixes its sequence for a given seed.
        size_t most = std::max<size_t>(2, n / (seed % 2 == 0 ? 3 : 17));
        Split s{"random pieces, seed " + std::to_string(seed), {}};
        for (size_t total = 0; total < n;) {
            size_t piece = 1 + rng() % most;
            s.pieces.push_back(piece);
            total += piece;
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace httptest
