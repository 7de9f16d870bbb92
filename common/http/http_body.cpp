/* The body input under the HTTP parser: de-chunking and inflation of a
 * connection's input into the bytes the parser reads. */
#define QZ_LOGMODULE 2
#include "http_internal.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns a connection's raw bytes into the body bytes the parser reads. get_input() is the way in:
// it has dechunk() cut the chunk framing out of the raw input, and inflates a compressed body into
// a second buffer, plain. Both steps share ctx->content_length, the count of body bytes known to
// lie ahead, which dechunk() raises by each chunk size and inflation lowers by what it uses up.
// Errors go through perror_(), which resets the context and throws.
constexpr uint64_t kUnknown = QZ_HTTP_LENGTH_UNKNOWN;
// Fifteen hex digits stay below 2^60, so neither the growing size nor its sum with the bytes in
// hand can wrap 64 bits.
constexpr int kMaxChunkDigits = 15;

}  // namespace

namespace qz::http {

// n must not exceed buflen, as the subtraction is unsigned. An emptied buffer starts at 0 again,
// which gives the next read its full room.
void consume(qz_module_input_t *in, size_t n)
{
    in->bufstart += static_cast<uint32_t>(n);
    in->buflen -= static_cast<uint32_t>(n);
    if (in->buflen == 0)
        in->bufstart = 0;
}

// Body pieces may point straight into an input buffer, so they get their own copies before those
// bytes move. Pieces with a free function are skipped, which makes repeated calls cheap.
void detach_all(qz_http_ctx_t *ctx)
{
    for (qz_http_message_t *m = ctx->messages.first; m != nullptr; m = m->link.next)
        qz_http_message_detach_buffers(m);
    if (ctx->current != nullptr)
        qz_http_message_detach_buffers(ctx->current);
}

// The text is built before the reset because its arguments may point into state the reset frees.
// ctx may be null.
[[noreturn]] void parsing_errorv(qz_http_ctx_t *ctx, const char *fmt, va_list ap)
{
    size_t cap = qz_logbuf_size < 65536 ? qz_logbuf_size : 65536;
    std::string text(cap, '\0');
    int n = vsnprintf(text.data(), cap, fmt, ap);
    // vsnprintf returns the length it wanted: with cap 1024, a result of 3000 keeps 1023
    // characters, and a negative one gives an empty text.
    text.resize(n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1));
    if (ctx != nullptr)
        qz_http_ctx_reset(ctx);
    QZ_THROW(0, "%s", text.c_str());
}

[[noreturn]] void perror_(qz_http_ctx_t *ctx, const char *fmt, ...) QZ_PRINTF(2, 3);
[[noreturn]] void perror_(qz_http_ctx_t *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    parsing_errorv(ctx, fmt, ap);
}

bool hex_digit(char c, unsigned *v)
{
    if (c >= '0' && c <= '9')
        *v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        *v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *v = static_cast<unsigned>(c - 'A' + 10);
    else
        return false;
    return true;
}

// The end of the line that starts at pos (just past its LF), or 0 while no LF
// has arrived. Lines may end in CR LF or in LF alone.
uint64_t line_end(const char *base, uint64_t pos, uint64_t len)
{
    const void *lf = memchr(base + pos, '\n', static_cast<size_t>(len - pos));
    return lf == nullptr ? 0 : static_cast<uint64_t>(static_cast<const char *>(lf) - base) + 1;
}

// Returns 1 when the input may be parsed and 0 when framing must arrive first. One call takes in
// at most one size line: with c = 5 and "hello\r\n3\r\nabc", pos goes 5, 7, 10, the 5 framing
// bytes are cut out, and content_length becomes 8 over "helloabc".
int dechunk(qz_http_ctx_t *ctx, qz_module_input_t *in)
{
    if (!ctx->chunked)
        return 1;
    uint64_t c = ctx->content_length;
    uint64_t len = in->buflen;
    // The current chunk's c bytes are usable before the next size line is whole.
    const int more = c > 0 ? 1 : 0;
    // Two bytes past the chunk data must be present, since the line end test reads base[pos + 1].
    if (len <= c + 1)
        return more;
    char *base = in->buf + in->bufstart;
    uint64_t pos = c;
    // The line end after the previous chunk's data.
    if (base[pos] == '\r' && base[pos + 1] == '\n')
        pos += 2;
    else if (base[pos] == '\n')
        pos += 1;
    if (pos >= len)
        return more;
    uint64_t eol = line_end(base, pos, len);
    // Nothing has been changed up to here, so a later call can start over with the same state.
    // Once the LF is known to be there, it also stops the scans below, which have no bounds check
    // of their own.
    if (eol == 0)
        return more;
    uint64_t size = 0;
    int digits = 0;
    unsigned v = 0;
    while (hex_digit(base[pos], &v)) {
        // A size that cannot be a real chunk, rather than one that wraps.
        if (++digits > kMaxChunkDigits)
            perror_(ctx, "Invalid chunk size");
        size = size * 16 + v;
        pos++;
    }
    // Blanks may follow the size, and extensions (";name=value") are ignored.
    while (base[pos] == ' ' || base[pos] == '\t')
        pos++;
    // A CR counts only directly before the LF, and a line without digits is refused.
    if (digits == 0 || (base[pos] != ';' && base[pos] != '\r' && base[pos] != '\n') ||
        (base[pos] == '\r' && pos + 2 != eol))
        perror_(ctx, "Invalid chunk size");
    pos = eol;
    if (size == 0) {
        // Trailer fields, up to the empty line that ends them, are dropped.
        for (;;) {
            if (pos >= len)
                return more;
            eol = line_end(base, pos, len);
            if (eol == 0)
                return more;
            bool empty = eol - pos == 1 || (eol - pos == 2 && base[pos] == '\r');
            pos = eol;
            if (empty)
                break;
        }
        // Further calls return at once, and content_length then covers all that is left of the
        // body.
        ctx->chunked = 0;
    }
    uint64_t framing = pos - c;
    // An unowned body piece grows by the bytes right behind it, so the data after the framing has
    // to slide down to it. With nothing to join up, moving the start forward is enough.
    bool keep_contiguous =
        c > 0 || ctx->messages.first != nullptr || (ctx->current != nullptr && ctx->current->body.first != nullptr);
    if (keep_contiguous) {
        memmove(base + c, base + pos, static_cast<size_t>(len - pos));
        in->buflen -= static_cast<uint32_t>(framing);
        if (in->buflen == 0)
            in->bufstart = 0;
    } else {
        consume(in, static_cast<size_t>(framing));
    }
    ctx->content_length = c + size;
    return 1;
}

// Returns the buffer to parse, or null while chunk framing is incomplete. content_length then
// counts what is ready in that buffer plus body bytes still to come.
qz_module_input_t *get_input(conn_io &io, qz_http_ctx_t *ctx)
{
    qz_module_input_t *raw = io.input();
    QZ_ASSERT_RET(raw != NULL, nullptr);
    if (ctx->messages.first == nullptr && ctx->state == 0) {
        raw->stalled = 1;
        return raw;
    }
    // Inflated bytes still waiting in plain count in content_length between
    // calls; here it counts compressed bytes only.
    uint64_t waiting = 0;
    if (ctx->content_length != kUnknown && ctx->plain != nullptr) {
        waiting = ctx->plain->buflen;
        // The subtraction below would wrap if plain held more than the count covers.
        if (ctx->content_length < waiting)
            perror_(ctx, "HTTP body framing lost from %s", io.peer());
        ctx->content_length -= waiting;
    }
    if (!dechunk(ctx, raw)) {
        // The waiting bytes go back into the count, as the next call subtracts them again.
        ctx->content_length += waiting;
        raw->stalled = 1;
        return nullptr;
    }
    // A body without a stated length ends with the connection, so what is left in raw is the rest
    // of it.
    if (ctx->content_length == kUnknown && io.read_eof())
        ctx->content_length = raw->buflen;
    if (ctx->decompress == nullptr)
        return raw;

    qz_module_input_t *plain = ctx->plain;
    if (plain == nullptr)
        plain = ctx->plain = io.new_plain();
    // A full plain buffer is not an error while the parser can still take
    // from it (a multipart part moves out); more_data() tells when it cannot.
    detach_all(ctx);
    // Sliding the unread bytes down makes room at the end; it relies on detach_all() having run,
    // as pieces could point into them.
    if (plain->bufstart > 0) {
        memmove(plain->buf, plain->buf + plain->bufstart, plain->buflen);
        plain->bufstart = 0;
    }
    z_stream *z = ctx->decompress;
    while (ctx->content_length != 0 && raw->buflen > 0 && plain->buflen < plain->bufsize) {
        uint64_t avail = raw->buflen;
        // Bytes behind the current chunk are framing or the next message and must not reach zlib.
        if (ctx->content_length != kUnknown && ctx->content_length < avail)
            avail = ctx->content_length;
        z->next_in = reinterpret_cast<unsigned char *>(raw->buf + raw->bufstart);
        z->avail_in = static_cast<uInt>(avail);
        z->next_out = reinterpret_cast<unsigned char *>(plain->buf + plain->buflen);
        z->avail_out = plain->bufsize - plain->buflen;
        uInt out_before = z->avail_out;
        int rc = inflate(z, Z_SYNC_FLUSH);
        const char *zmsg = z->msg != nullptr ? z->msg : "";
        switch (rc) {
        // Z_BUF_ERROR only means that no progress was possible; the test at the end of the loop
        // then stops it.
        case Z_OK:
        case Z_BUF_ERROR:
            break;
        case Z_STREAM_END:
            // Resetting lets another compressed stream follow in the same body, while last_inflate
            // still records that this one ended.
            QZ_ASSERT(inflateReset(z) == Z_OK);
            break;
        case Z_MEM_ERROR:
            perror_(ctx, "zlib decompression error, insufficient memory (Z_MEM_ERROR) %s", zmsg);
        case Z_DATA_ERROR:
            perror_(ctx, "zlib decompression error, data error (Z_DATA_ERROR) %s", zmsg);
        case Z_STREAM_ERROR:
            perror_(ctx, "zlib decompression error, stream error (Z_STREAM_ERROR) %s", zmsg);
        default:
            perror_(ctx, "zlib decompression error (%d) %s", rc, zmsg);
        }
        ctx->last_inflate = rc;
        uint32_t produced = out_before - z->avail_out;
        uint32_t used = static_cast<uint32_t>(avail - z->avail_in);
        plain->buflen += produced;
        consume(raw, used);
        if (ctx->content_length != kUnknown)
            ctx->content_length -= used;
        // A used-up chunk leaves the next size line at the front, which has to go before inflate()
        // sees more input.
        if (!dechunk(ctx, raw)) {
            raw->stalled = 1;
            break;
        }
        // Without progress on either side the loop would spin forever.
        if (produced == 0 && used == 0)
            break;
    }
    if (ctx->content_length == 0) {
        if (!ctx->chunked && ctx->last_inflate != Z_STREAM_END)
            perror_(ctx, "Error decompressing data: incomplete or truncated stream");
        // The count switches back to include inflated bytes: 300 in plain with 200 compressed ones
        // to come gives 500, which the next call splits again.
        ctx->content_length = plain->buflen;
    } else if (ctx->content_length != kUnknown) {
        QZ_ASSERT(ctx->content_length < APR_SIZE_MAX - static_cast<apr_size_t>(plain->bufsize));
        ctx->content_length += plain->buflen;
    }
    return plain;
}

}  // namespace qz::http

using qz::http::dechunk;
using qz::http::get_input;

extern "C" {

// input is ignored, since the connection supplies its own; a null ctx means the connection's
// context.
QZ_EXPORT qz_module_input_t *qz_http_get_input(qz_module_t *module, apr_socket_t *sock, qz_http_ctx_t *ctx,
                                               qz_module_input_t *input)
{
    (void)input;
    QZ_ASSERT_RET(module != NULL, nullptr);
    qz::http::tcp_io io(module, sock);
    return get_input(io, ctx != nullptr ? ctx : io.ctx());
}

QZ_EXPORT int qz_http_dechunk_input(qz_http_ctx_t *ctx, qz_module_input_t *input)
{
    QZ_ASSERT_RET(ctx != NULL, 0);
    QZ_ASSERT_RET(input != NULL, 0);
    return dechunk(ctx, input);
}

}  // extern "C"
