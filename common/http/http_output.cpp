/* Queued messages written as HTTP/1.1 straight into a connection's output,
 * optionally through deflate or gzip. */
#define QZ_LOGMODULE 2
#include "http_internal.h"

#include <apr_strings.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

using qz::http::conn_io;

namespace {

// Counts only the drawn characters that follow the fixed BROLK_ prefix. No terminator is stored,
// so each use has to pass the length explicitly.
constexpr size_t kBoundaryLen = 10;
// Width of the gap left for Content-Length. The largest 64-bit value, 18446744073709551615, has
// exactly 20 digits, so any body length fits.
constexpr size_t kLengthField = 20;

// Deflates straight into the connection's output, looping until the input is taken and zlib holds
// no output back for lack of room. A length of zero means "finish the stream", so callers must not
// pass an empty piece in mid-body. Returns 0 or a negative zlib code.
int compress_bytes(conn_io &io, z_stream *stream, const char *bytes, size_t len)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(bytes);
    size_t left = len;
    int flush = len == 0 ? Z_FINISH : Z_NO_FLUSH;
    bool more = true;
    while (more) {
        // zlib counts in 32 bits, so a larger input is offered in slices: of 5368709120 bytes, the
        // first round offers 4294967295 and the rest waits in left.
        size_t piece = left > UINT32_MAX ? UINT32_MAX : left;
        stream->next_in = const_cast<unsigned char *>(in);
        stream->avail_in = static_cast<uInt>(piece);
        qz_module_output_t *out = io.output(1);
        size_t room = QZ_BUFFER_AVAIL(out);
        if (room > UINT32_MAX)
            room = UINT32_MAX;
        stream->next_out = reinterpret_cast<unsigned char *>(out->buf + out->bufstart + out->buflen);
        stream->avail_out = static_cast<uInt>(room);
        int rc = deflate(stream, flush);
        // zlib counts avail_out and avail_in down, so the differences are what this round wrote
        // and read. buflen has to advance by exactly the bytes written, or the next append would
        // leave a hole or overwrite data.
        size_t produced = room - stream->avail_out;
        size_t consumed = piece - stream->avail_in;
        out->buflen += produced;
        in += consumed;
        left -= consumed;
        if (rc == Z_BUF_ERROR) {
            // No progress was possible: not a failure, the round is over.
            rc = Z_OK;
        }
        if (rc < 0) {
            QZ_LOG_ERROR("zlib compression error, stream error no %d = %s", rc,
                         stream->msg != nullptr ? stream->msg : "");
            return rc;
        }
        // Finishing is over only at Z_STREAM_END, once the trailer is out. Otherwise a completely
        // filled output may mean zlib still has bytes pending, so one more round runs even with no
        // input left; if nothing was pending, that round yields the Z_BUF_ERROR accepted above.
        if (flush == Z_FINISH)
            more = rc != Z_STREAM_END;
        else
            more = left > 0 || stream->avail_out == 0;
        // A round that moved nothing would repeat forever. While finishing this is an error, since
        // the stream would lack its end.
        if (more && consumed == 0 && produced == 0)
            return flush == Z_FINISH ? Z_BUF_ERROR : 0;
    }
    return 0;
}

int fill(conn_io &io, z_stream *stream, const char *bytes, size_t len)
{
    if (stream != nullptr)
        return compress_bytes(io, stream, bytes, len);
    if (len == 0)
        return 0;
    qz_module_output_t *out = io.output(len);
    memcpy(out->buf + out->bufstart + out->buflen, bytes, len);
    out->buflen += len;
    return 0;
}

// Formats in two passes: the first only measures, the second writes into space of the right size.
// Measuring consumes a va_list, hence the copy. With a stream the text goes through a temporary
// string, because deflate needs it whole as input.
int vprint(conn_io &io, z_stream *stream, const char *fmt, va_list ap)
{
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    QZ_ASSERT_RET(n >= 0, Z_ERRNO);
    if (stream != nullptr) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), fmt, ap);
        return compress_bytes(io, stream, text.data(), static_cast<size_t>(n));
    }
    // vsnprintf also writes a terminating NUL, so one extra byte is requested. buflen grows by n
    // only, which lets the next append overwrite the NUL and keeps it off the wire.
    qz_module_output_t *out = io.output(static_cast<uint64_t>(n) + 1);
    vsnprintf(out->buf + out->bufstart + out->buflen, static_cast<size_t>(n) + 1, fmt, ap);
    out->buflen += static_cast<size_t>(n);
    return 0;
}

int print(conn_io &io, z_stream *stream, const char *fmt, ...) QZ_PRINTF(3, 4);
int print(conn_io &io, z_stream *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = vprint(io, stream, fmt, ap);
    va_end(ap);
    return rc;
}

// Asks for no extra room, just the current fill level. The output must exist; message_fill_output
// checks that before anything here relies on it.
size_t output_len(conn_io &io)
{
    return io.output(0)->buflen;
}

// Drawn from the CSPRNG, so nested boundaries differ and the daemon's rand() state is left alone.
void draw_boundary(char out[kBoundaryLen])
{
    static const char alphabet[] = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[kBoundaryLen];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        // The counter carries on across calls instead of restarting, so the fallback doesn't begin
        // each boundary from the same value.
        static unsigned counter = 0;
        for (size_t i = 0; i < kBoundaryLen; i++)
            bytes[i] = static_cast<unsigned char>(++counter * 131u + i * 17u);
    }
    // The alphabet has 62 characters, so the remainder is always a valid index: byte 200 gives 200
    // % 62 = 14, the letter 'e'.
    for (size_t i = 0; i < kBoundaryLen; i++)
        out[i] = alphabet[bytes[i] % 62];
}

int failed(const char *writer, int rc, int line)
{
    QZ_LOG_DEBUG("raised zlib %s error: %d , line %d\n", writer, rc, line);
    return rc;
}

// Leaves the enclosing function at the first nonzero result, so it fits only in functions
// returning int. Being a macro, it makes __LINE__ name the failing call, and the do/while lets it
// stand as a single statement under an if.
#define QZ_STEP(writer, call)                                                                                          \
    do {                                                                                                               \
        int rc_ = (call);                                                                                              \
        if (rc_ != 0)                                                                                                  \
            return failed((writer), rc_, __LINE__);                                                                    \
    } while (0)

// Writes start line, headers, blank line, body and parts, calling itself for each part. All levels
// share one stream, and only the outermost call may finish it. A nonzero return leaves a partial
// message in the output.
int write_message(conn_io &io, qz_http_message_t *msg, z_stream *stream, int type, bool outermost)
{
    bool part = msg->type == QZ_HTTP_MESSAGE_BODY_PART;
    // A part's headers belong to the enclosing body and so must be compressed with it. The headers
    // of a request or response stay readable and bypass the stream.
    z_stream *head = part ? stream : nullptr;
    if (msg->type == QZ_HTTP_MESSAGE_REQUEST) {
        qz_http_url_info_t *info = io.url_info();
        QZ_ASSERT_RET(info != NULL, 0);
        const qz_string_t *method = msg->request.method;
        QZ_ASSERT_RET(method != NULL, 0);
        // A path set on the message wins over the one from the connection's URL, and only then is
        // the origin put in front. With no origin, the precision of 0 prints nothing.
        const qz_string_t *own = msg->request.path != nullptr ? msg->request.path->str : nullptr;
        const qz_string_t *path = own != nullptr ? own : info->path;
        QZ_ASSERT_RET(path != NULL, 0);
        // Through a proxy a request names its target in absolute form.
        const qz_string_t *origin = own != nullptr ? info->origin : nullptr;
        QZ_STEP("qz_http_sprintf", print(io, head, "%.*s %.*s%.*s HTTP/1.1\r\n", static_cast<int>(method->len),
                                         method->buf, origin != nullptr ? static_cast<int>(origin->len) : 0,
                                         origin != nullptr ? origin->buf : "", static_cast<int>(path->len), path->buf));
    } else if (msg->type == QZ_HTTP_MESSAGE_RESPONSE) {
        const qz_string_t *status = msg->response.status;
        QZ_STEP("qz_http_sprintf",
                print(io, head, "HTTP/1.1 %hu %.*s\r\n", msg->response.code,
                      status != nullptr ? static_cast<int>(status->len) : 0, status != nullptr ? status->buf : ""));
    }
    for (qz_http_header_t *h = msg->headers.first; h != nullptr; h = h->link.next) {
        const qz_string_t *n = h->shared->name, *v = h->shared->value;
        QZ_STEP("qz_http_sprintf",
                print(io, head, "%.*s: %.*s\r\n", static_cast<int>(n->len), n->buf, static_cast<int>(v->len), v->buf));
    }
    // Host comes from the connection's URL, after the message's own headers. url_info was already
    // checked for requests when the request line was written.
    if (msg->type == QZ_HTTP_MESSAGE_REQUEST) {
        const qz_string_t *host = io.url_info()->host;
        QZ_STEP("qz_http_sprintf", print(io, head, "Host: %.*s\r\n", static_cast<int>(host->len), host->buf));
    }
    char boundary[kBoundaryLen];
    bool has_parts = msg->parts.first != nullptr;
    if (has_parts) {
        draw_boundary(boundary);
        QZ_STEP("qz_http_sprintf", print(io, head, "Content-Type: multipart/mixed;boundary=BROLK_%.*s\r\n",
                                         static_cast<int>(kBoundaryLen), boundary));
    }
    // The body length is unknown until the body has been written, so blanks are reserved here and
    // overwritten at the end. The position is kept as an offset and the output fetched anew for
    // the patch, so no pointer is held across the writes between.
    bool reserved = false;
    size_t length_at = 0;
    if (!part) {
        if (stream != nullptr)
            QZ_STEP("qz_http_sprintf", print(io, head,
                                             type == QZ_HTTP_COMPRESSION_GZIP ? "Content-Encoding: gzip\r\n"
                                                                              : "Content-Encoding: deflate\r\n"));
        QZ_STEP("qz_http_sprintf", print(io, head, "Accept-Encoding: identity, deflate, gzip\r\n"));
        // With a stream, even an empty body turns into some bytes of zlib or gzip framing, so the
        // fixed zero is correct only without one.
        if (msg->body.first == nullptr && !has_parts && stream == nullptr) {
            QZ_STEP("qz_http_sprintf", print(io, head, "Content-Length: 0\r\n"));
        } else {
            QZ_STEP("qz_http_sprintf", print(io, head, "Content-Length: "));
            qz_module_output_t *out = io.output(kLengthField);
            length_at = out->buflen;
            memset(out->buf + out->bufstart + out->buflen, ' ', kLengthField);
            out->buflen += kLengthField;
            reserved = true;
            QZ_STEP("qz_http_sprintf", print(io, head, "\r\n"));
        }
    }
    QZ_STEP("qz_http_sprintf", print(io, head, "\r\n"));
    // For a compressed message the count starts here too: its headers bypassed the stream, so the
    // first compressed byte lands right after the blank line.
    size_t body_start = output_len(io);
    // Empty buffers are skipped because a zero length would make compress_bytes end the stream
    // before the rest of the body.
    for (qz_http_buffer_t *b = msg->body.first; b != nullptr; b = b->link.next)
        if (b->len > 0)
            QZ_STEP("qz_http_fill", fill(io, stream, b->data, b->len));
    // Each delimiter begins with its own line break, separating it from whatever came before. A
    // part with parts of its own draws another boundary in its nested call.
    for (qz_http_message_t *p = msg->parts.first; p != nullptr; p = p->link.next) {
        QZ_STEP("qz_http_fill", fill(io, stream, "\r\n--BROLK_", 10));
        QZ_STEP("qz_http_fill", fill(io, stream, boundary, kBoundaryLen));
        QZ_STEP("qz_http_fill", fill(io, stream, "\r\n", 2));
        QZ_STEP("qz_http_message_fill_output_internal", write_message(io, p, stream, type, false));
    }
    if (has_parts) {
        QZ_STEP("qz_http_fill", fill(io, stream, "\r\n--BROLK_", 10));
        QZ_STEP("qz_http_fill", fill(io, stream, boundary, kBoundaryLen));
        QZ_STEP("qz_http_fill", fill(io, stream, "--", 2));
    }
    // Must come before the length is filled in, since finishing pushes out the data zlib still
    // holds plus the trailer, and these count as body.
    if (stream != nullptr && outermost)
        QZ_STEP("qz_http_compress", compress_bytes(io, stream, "", 0));
    if (reserved) {
        qz_module_output_t *out = io.output(0);
        char field[kLengthField + 1];
        // Right-aligned with blanks: 1234 becomes 16 spaces and four digits, and HTTP permits the
        // blanks before a value. Only the 20 characters are copied, not the NUL, which would
        // destroy the line break that follows.
        snprintf(field, sizeof(field), "%*lu", static_cast<int>(kLengthField),
                 static_cast<unsigned long>(out->buflen - body_start));
        memcpy(out->buf + out->bufstart + length_at, field, kLengthField);
    }
    return 0;
}

bool lists_authorization(const qz_http_message_t *msg)
{
    for (const qz_http_header_t *h = msg->headers.first; h != nullptr; h = h->link.next)
        if (qz::http::name_is(h->shared->name, "Authorization"))
            return true;
    return false;
}

// The peer's preference from its Accept-Encoding.
int peer_choice(const qz_http_ctx_t *ctx)
{
    if (ctx->q_deflate > 0 && ctx->q_deflate >= ctx->q_identity) {
        if (ctx->q_gzip > 0 && ctx->q_gzip >= ctx->q_deflate)
            return QZ_HTTP_COMPRESSION_GZIP;
        return QZ_HTTP_COMPRESSION_DEFLATE;
    }
    if (ctx->q_gzip > 0 && ctx->q_gzip >= ctx->q_identity)
        return QZ_HTTP_COMPRESSION_GZIP;
    return QZ_HTTP_COMPRESSION_NONE;
}

// Releases zlib's memory if the scope is left early, for instance by an exception. Clearing s
// hands that duty back to the code that calls deflateEnd itself.
struct deflate_guard {
    z_stream *s;
    ~deflate_guard()
    {
        if (s != nullptr)
            deflateEnd(s);
    }
};

// Settles the coding, then writes the message. Trouble inside zlib doesn't lose the message: it is
// written again without compression.
int write_coded(conn_io &io, qz_http_message_t *message, const qz_http_compression_t *compression)
{
    qz_http_ctx_t *ctx = io.ctx();
    int peer = peer_choice(ctx);
    int type;
    int level = 9, memory_level = 9;
    if (compression == nullptr) {
        type = peer;
    } else {
        level = compression->level;
        memory_level = compression->memory_level;
        // A requested coding holds unless the peer weighted it 0, in which case the peer's
        // preference replaces it. Asking for gzip with gzip at 0, deflate at 1 and identity at 0.5
        // yields deflate.
        switch (compression->type) {
        case QZ_HTTP_COMPRESSION_NONE:
            type = ctx->q_identity == 0 ? peer : QZ_HTTP_COMPRESSION_NONE;
            break;
        case QZ_HTTP_COMPRESSION_DEFLATE:
            type = ctx->q_deflate == 0 ? peer : QZ_HTTP_COMPRESSION_DEFLATE;
            break;
        case QZ_HTTP_COMPRESSION_GZIP:
            type = ctx->q_gzip == 0 ? peer : QZ_HTTP_COMPRESSION_GZIP;
            break;
        default:
            type = compression->type;
            break;
        }
    }
    if (type == QZ_HTTP_COMPRESSION_NONE) {
        write_message(io, message, nullptr, 0, true);
        return 0;
    }
    // Checked only when compressing, so a caller asking for no coding may leave these fields
    // unset. Levels run from -1, zlib's default, to 9.
    QZ_ASSERT_RET(level >= Z_DEFAULT_COMPRESSION, 0);
    QZ_ASSERT_RET(level <= Z_BEST_COMPRESSION, 0);
    QZ_ASSERT_RET(memory_level > 0, 0);
    QZ_ASSERT_RET(memory_level <= MAX_MEM_LEVEL, 0);
    z_stream stream;
    // Zeroed allocator fields make zlib use its own default allocation functions.
    memset(&stream, 0, sizeof(stream));
    // 15 selects the largest window with a zlib wrapper, which is what HTTP calls deflate; adding
    // 16 gives 31 and a gzip wrapper.
    int rc = deflateInit2(&stream, level, Z_DEFLATED, type == QZ_HTTP_COMPRESSION_GZIP ? 31 : 15, memory_level,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        QZ_LOG_DEBUG("zlib compression error (%d) %s; generating non-compressed HTTP message", rc,
                     stream.msg != nullptr ? stream.msg : "");
        write_message(io, message, nullptr, 0, true);
        return 0;
    }
    // zlib keeps a pointer to this header and reads it during deflate, so it must live as long as
    // the stream and be set before the first deflate call. The zeroed fields mean no file name,
    // comment or timestamp.
    gz_header header;
    memset(&header, 0, sizeof(header));
    header.os = 3;
    if (type == QZ_HTTP_COMPRESSION_GZIP)
        deflateSetHeader(&stream, &header);
    size_t before = output_len(io);
    {
        deflate_guard guard{&stream};
        rc = write_message(io, message, &stream, type, true);
        // The guard is disarmed first so the stream isn't ended twice; the explicit call is there
        // to get the result code.
        guard.s = nullptr;
        int end = deflateEnd(&stream);
        if (rc == 0) {
            if (end != Z_OK)
                QZ_LOG_DEBUG("zlib deflate end with error(%d)", end);
            return 0;
        }
    }
    QZ_LOG_DEBUG("zlib compress end with error(%d)", rc);
    // Drops the half-written message, headers included, while keeping what was in the output
    // before it. Without this the plain copy would follow a broken fragment.
    io.output(0)->buflen = before;
    write_message(io, message, nullptr, 0, true);
    return 0;
}

}  // namespace

namespace qz::http {

int message_fill_output(conn_io &io, qz_http_message_t *message, const qz_http_compression_t *compression)
{
    QZ_ASSERT_RET(message != NULL, 0);
    if (io.output(0) == nullptr)
        return 0;
    size_t before = output_len(io);
    // The return value isn't used; growth of the output shows whether a request went out. A
    // request lacking a URL, method or path is given up before its first byte, so growth also
    // means the method is present.
    write_coded(io, message, compression);
    // The parser pairs answers with the requests that went out, in order.
    if (message->type == QZ_HTTP_MESSAGE_REQUEST && output_len(io) > before)
        request_sent(io.ctx(), name_is(message->request.method, "HEAD"));
    return 0;
}

// Writes the whole queue, or only its first message when all is 0, and returns how many were
// attempted. Messages aren't unlinked here, so a second call with the same queue writes them
// again.
int fill_output(conn_io &io, qz_http_messages_t *queue, int all, const qz_http_compression_t *compression)
{
    QZ_ASSERT_RET(queue != NULL, 0);
    io.ctx();
    qz_http_auth_t *auth = io.module() != nullptr ? io.module()->http_auth : nullptr;
    int count = 0;
    for (qz_http_message_t *m = queue->first; m != nullptr; m = m->link.next) {
        if (m->type == QZ_HTTP_MESSAGE_REQUEST && !m->has_authorization) {
            // Basic credentials never go out beside another Authorization header,
            // whichever way that header got into the list.
            if (lists_authorization(m)) {
                // Recording the find spares later calls the scan. The same flag, set after adding
                // credentials below, stops a repeated fill from adding them twice.
                m->has_authorization = TRUE;
            } else if (auth != nullptr && auth->value != nullptr && auth->basic_auth_header != nullptr) {
                qz_http_add_header(&m->headers, qz_string_clone(auth->basic_auth_header), qz_string_clone(auth->value));
                m->has_authorization = TRUE;
            }
        }
        message_fill_output(io, m, compression);
        count++;
        if (!all)
            break;
    }
    return count;
}

}  // namespace qz::http

extern "C" {

QZ_EXPORT int qz_http_fill_output(qz_module_t *module, apr_socket_t *sock, qz_http_messages_t *queue, int all,
                                  const qz_http_compression_t *compression)
{
    QZ_ASSERT_RET(module != NULL, 0);
    qz::http::tcp_io io(module, sock);
    if (io.output(0) == nullptr)
        return 0;
    return qz::http::fill_output(io, queue, all, compression);
}

// Writes one message outside any queue. Basic credentials are added only in the queue path, so a
// request sent this way carries just the Authorization header it already has, if any.
QZ_EXPORT int qz_http_message_fill_output(qz_module_t *module, apr_socket_t *sock, qz_http_message_t *message,
                                          const qz_http_compression_t *compression)
{
    QZ_ASSERT_RET(module != NULL, 0);
    qz::http::tcp_io io(module, sock);
    return qz::http::message_fill_output(io, message, compression);
}

}  // extern "C"
