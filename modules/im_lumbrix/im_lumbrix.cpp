/*
 * im_lumbrix: receives zlib-compressed record batches over TCP or TLS, cuts
 * them into records with the module's input reader, stamps each with the
 * peer's address, hands them to the daemon and answers "OK".
 *
 * All socket work is the transport's; this file holds the module frame and
 * the per-connection batch protocol.
 */
#define QZ_LOGMODULE 3

#include "im_lumbrix.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "qz/own.h"
#include "qz/guard.h"
#include "qz/ssl.h"
#include "qz/tcp.h"

const unsigned char QZ_LUMBRIX_MAGIC[5] = {0x00, 'Q', 'Z', 0x08, 0x01};

namespace {

constexpr uint16_t lumbrix_default_port = 2514;
constexpr const char *lumbrix_default_host = "localhost";
constexpr const char *lumbrix_default_reader = "binary";
constexpr uint32_t lumbrix_min_input_bufsize = QZ_LUMBRIX_RESPBUFSIZE + QZ_LUMBRIX_HEADER_LEN;
constexpr char lumbrix_ok_answer[] = "OK"; /* sent with its terminating zero byte */

}  // namespace

/* Batch state of one connection, in the context slot of its input record. */
struct im_lumbrix_ctx_t {
    qz::zstream zlibstream;           /* ended when its batch ends, or with the context */
    qz_module_input_t decompressed{}; /* heap buffer, grown as the batch inflates */
    int in_progress = 0;              /* a header was accepted and its answer is not out yet */
    int duplicate = 0;
    uint64_t compressed_len = 0;
    uint32_t last_batch_id = 0;
    uint32_t announced = 0; /* decompressed_len of the current batch */
};

namespace {

/* Decompression buffer bytes of every connection and the spare buffer;
 * entry points run one at a time. */
size_t g_memory_held;
/* A large buffer of a finished batch, so that a connection sending batch
 * after batch does not grow one from the start each time. */
char *g_spare;
uint32_t g_spare_size;
size_t g_contexts;

using qz::record_ptr;

uint32_t get_le32(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void consume(qz_module_input_t *input, uint32_t len)
{
    input->buflen -= len;
    input->bufstart = input->buflen == 0 ? 0 : input->bufstart + len;
}

void end_stream(im_lumbrix_ctx_t *ctx)
{
    int rc = ctx->zlibstream.end();
    if (rc != Z_OK)
        QZ_LOG_ERROR("inflateEnd() error %d (%s)", rc, zError(rc));
}

/* Resizes the decompression buffer, keeping its contents, within the
 * module's memory bound. Returns false when the bound or the heap refuses. */
bool resize_buffer(qz_module_input_t &out, uint32_t size)
{
    if (size > out.bufsize && g_memory_held - out.bufsize + size > QZ_LUMBRIX_MAX_MEMORY)
        return false;
    char *buf = nullptr;
    if (size > 0) {
        buf = static_cast<char *>(std::realloc(out.buf, size));
        if (buf == nullptr)
            return false;
    } else {
        std::free(out.buf);
    }
    g_memory_held = g_memory_held - out.bufsize + size;
    out.buf = buf;
    out.bufsize = size;
    return true;
}

void drop_spare()
{
    std::free(g_spare);
    g_memory_held -= g_spare_size;
    g_spare = nullptr;
    g_spare_size = 0;
}

/* Makes room for more of the batch: takes the spare buffer when it is larger,
 * else doubles the buffer up to the announced size; then points the stream at
 * the new room. */
void grow_buffer(im_lumbrix_ctx_t *ctx)
{
    qz_module_input_t &out = ctx->decompressed;
    z_stream &zs = *ctx->zlibstream.get();
    if (g_spare_size > out.bufsize) {
        if (zs.total_out > 0)
            std::memcpy(g_spare, out.buf, zs.total_out);
        resize_buffer(out, 0);
        out.buf = g_spare;
        out.bufsize = g_spare_size;
        g_spare = nullptr;
        g_spare_size = 0;
    } else {
        uint32_t want =
            std::min<uint32_t>(ctx->announced, std::max<uint32_t>(out.bufsize * 2, QZ_LUMBRIX_REUSE_BUFSIZE));
        if (!resize_buffer(out, want))
            QZ_THROW(APR_ENOMEM, "couldn't allocate %u bytes for the decompressed batch", want);
    }
    zs.next_out = reinterpret_cast<Bytef *>(out.buf + zs.total_out);
    zs.avail_out = static_cast<uInt>(std::min(out.bufsize, ctx->announced) - zs.total_out);
}

/* Ends a batch: the stream goes, and the connection keeps at most a small
 * buffer; a larger one becomes the spare when it beats the spare there is. */
void end_batch(im_lumbrix_ctx_t *ctx)
{
    ctx->in_progress = 0;
    end_stream(ctx);
    qz_module_input_t &out = ctx->decompressed;
    out.bufstart = 0;
    out.buflen = 0;
    if (out.bufsize <= QZ_LUMBRIX_REUSE_BUFSIZE)
        return;
    if (out.bufsize <= QZ_LUMBRIX_SPARE_BUFSIZE && out.bufsize > g_spare_size) {
        drop_spare();
        g_spare = out.buf;
        g_spare_size = out.bufsize;
        out.buf = nullptr;
        out.bufsize = 0;
    } else {
        resize_buffer(out, QZ_LUMBRIX_REUSE_BUFSIZE);
    }
}

/* The context lives in its input record's pool, placed there by
 * new_context; this cleanup of the pool ends it. */
apr_status_t im_lumbrix_ctx_cleanup(void *input_ctx)
{
    QZ_ASSERT_RET(input_ctx != NULL, APR_SUCCESS);
    auto *ctx = static_cast<im_lumbrix_ctx_t *>(input_ctx);
    resize_buffer(ctx->decompressed, 0);
    end_stream(ctx);
    ctx->~im_lumbrix_ctx_t();
    if (--g_contexts == 0)
        drop_spare();
    return APR_SUCCESS;
}

im_lumbrix_ctx_t *new_context(qz_module_input_t *input)
{
    void *mem = apr_palloc(input->pool, sizeof(im_lumbrix_ctx_t));
    QZ_ASSERT_RET(mem != NULL, nullptr);
    auto *ctx = new (mem) im_lumbrix_ctx_t();
    ++g_contexts;
    apr_pool_cleanup_register(input->pool, ctx, im_lumbrix_ctx_cleanup, apr_pool_cleanup_null);
    return ctx;
}

const char *zmsg(const z_stream &zs)
{
    return zs.msg != nullptr ? zs.msg : "";
}

[[noreturn]] void throw_inflate_error(int rc, const z_stream &zs)
{
    switch (rc) {
    case Z_STREAM_ERROR:
        QZ_THROW(0, "zlib decompression error, stream error (Z_STREAM_ERROR) %s", zmsg(zs));
    case Z_DATA_ERROR:
        QZ_THROW(0, "zlib decompression error, data error (Z_DATA_ERROR) %s", zmsg(zs));
    case Z_MEM_ERROR:
        QZ_THROW(0, "zlib decompression error, insufficient memory (Z_MEM_ERROR) %s", zmsg(zs));
    case Z_BUF_ERROR:
        QZ_THROW(0, "zlib decompression error, buffer error (Z_BUF_ERROR) %s", zmsg(zs));
    default:
        QZ_THROW(0, "zlib decompression error (%d) %s", rc, zmsg(zs));
    }
}

/* Cuts every record of the inflated batch, stamped with the peer's address.
 * Nothing is handed to the daemon here, so that a batch that fails its last
 * checks delivers nothing. */
std::vector<record_ptr> cut_batch(qz_module_t *module, qz_module_input_t *input, im_lumbrix_ctx_t *ctx)
{
    std::vector<record_ptr> records;
    qz_input_func_decl_t *reader = module->input.inputfunc;
    QZ_ASSERT_RET(reader != NULL, records);
    const char *from = static_cast<const char *>(qz_module_input_data_get(input, "qz_module_recv_from_str"));
    qz_record_t *raw;
    while ((raw = reader->func(&ctx->decompressed, reader->data)) != nullptr) {
        records.emplace_back(raw);
        if (from != nullptr)
            qz_record_set_from_string(raw, "MessageSourceAddress", from, QZ_VALUE_TYPE_IPADDR);
    }
    return records;
}

/* Checks the header at the front of the input and prepares the batch. Returns
 * false when more bytes are needed. */
bool accept_header(im_lumbrix_ctx_t *ctx, qz_module_input_t *input)
{
    const char *p = input->buf + input->bufstart;
    uint32_t n = input->buflen;
    if (n < QZ_LUMBRIX_HEADER_LEN) {
        if (std::memcmp(p, QZ_LUMBRIX_MAGIC, std::min<uint32_t>(n, sizeof(QZ_LUMBRIX_MAGIC))) != 0)
            QZ_THROW(0, "Invalid header, request dropped.");
        input->stalled = 1;
        return false;
    }
    if (std::memcmp(p, QZ_LUMBRIX_MAGIC, sizeof(QZ_LUMBRIX_MAGIC)) != 0)
        QZ_THROW(0, "invalid lumbrix request header");
    uint32_t total_len = get_le32(p + 5);
    auto decompressed_len = static_cast<int32_t>(get_le32(p + 9));
    uint32_t batch_id = get_le32(p + 13);
    if (total_len <= QZ_LUMBRIX_HEADER_LEN)
        QZ_THROW(0, "invalid lumbrix request header (invalid compressed batch size)");
    if (decompressed_len <= 0)
        QZ_THROW(0, "invalid lumbrix request header (decompressed size is 0)");
    if (decompressed_len > QZ_LUMBRIX_MAX_DECOMPRESSED)
        QZ_THROW(0, "invalid lumbrix request header (decompressed size %d is above the limit of %d)", decompressed_len,
                 QZ_LUMBRIX_MAX_DECOMPRESSED);
    ctx->compressed_len = total_len - QZ_LUMBRIX_HEADER_LEN;
    ctx->announced = static_cast<uint32_t>(decompressed_len);

    /* From here on a failure is answered with its message. */
    ctx->in_progress = 1;
    if (batch_id == ctx->last_batch_id) {
        ctx->duplicate = 1;
        QZ_LOG_WARNING("received duplicate batch with batch_id %u, ignoring", batch_id);
    } else {
        ctx->duplicate = 0;
        ctx->last_batch_id = batch_id;
    }

    int rc = ctx->zlibstream.inflate_init(MAX_WBITS);
    if (rc != Z_OK)
        QZ_THROW(0, "inflateInit failed (%d)!", rc);

    /* The buffer grows as the batch inflates, never ahead of it. */
    qz_module_input_t &out = ctx->decompressed;
    out.bufstart = 0;
    out.buflen = 0;
    ctx->zlibstream->next_out = reinterpret_cast<Bytef *>(out.buf);
    ctx->zlibstream->avail_out = std::min(out.bufsize, ctx->announced);
    if (out.bufsize == 0 || (ctx->announced > out.bufsize && g_spare_size > out.bufsize))
        grow_buffer(ctx);

    consume(input, QZ_LUMBRIX_HEADER_LEN);
    if (input->buflen == 0) {
        input->stalled = 1;
        return false;
    }
    return true;
}

[[noreturn]] void throw_incomplete(const im_lumbrix_ctx_t *ctx)
{
    QZ_THROW(0, "zlib stream incomplete: all %" PRIu64 " compressed bytes were read and it did not end!",
             ctx->compressed_len);
}

/* Every compressed byte was inflated into a buffer now full at the announced
 * size, and the stream has not ended: one byte more of room tells a batch
 * longer than announced from a stream cut short (say in its checksum). True
 * when the stream ends there after all. */
bool end_of_full_stream(im_lumbrix_ctx_t *ctx)
{
    z_stream &zs = *ctx->zlibstream.get();
    Bytef probe = 0;
    zs.next_in = nullptr;
    zs.avail_in = 0;
    zs.next_out = &probe;
    zs.avail_out = 1;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END && zs.avail_out == 1)
        return true;
    if (zs.avail_out == 0)
        throw_inflate_error(Z_BUF_ERROR, zs);
    if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw_inflate_error(rc, zs);
    throw_incomplete(ctx);
}

/* Inflates what the input holds of the batch. Returns true once the stream
 * has ended; false when it waits for more bytes. */
bool inflate_some(im_lumbrix_ctx_t *ctx, qz_module_input_t *input)
{
    z_stream &zs = *ctx->zlibstream.get();
    for (;;) {
        uint64_t left = ctx->compressed_len - zs.total_in;
        auto avail = static_cast<uInt>(std::min<uint64_t>(input->buflen, left));
        zs.next_in = reinterpret_cast<Bytef *>(input->buf + input->bufstart);
        zs.avail_in = avail;
        int rc = inflate(&zs, Z_NO_FLUSH);
        consume(input, avail - zs.avail_in);
        if (rc == Z_STREAM_END)
            return true;
        bool fed = zs.total_in == ctx->compressed_len;
        /* Given no bytes after the buffer grew, and with nothing held back to
         * write out: the stream waits for more of its bytes. */
        if (rc == Z_BUF_ERROR && avail == 0 && zs.avail_out > 0) {
            if (fed)
                throw_incomplete(ctx);
            return false;
        }
        if (rc != Z_OK)
            throw_inflate_error(rc, zs);
        if (zs.avail_out == 0) {
            if (zs.total_out < ctx->announced) {
                grow_buffer(ctx);
                continue;
            }
            /* Full at its announced size with bytes still to go: called
             * again, inflate says whether the batch is longer than announced. */
            if (zs.avail_in > 0)
                continue;
            if (fed)
                return end_of_full_stream(ctx);
            return false;
        }
        /* Inflate took all it was given; with the whole request given, the
         * stream will never end. */
        if (fed)
            throw_incomplete(ctx);
        return false;
    }
}

}  // namespace

int im_lumbrix_batch_open(const qz_module_input_t *input)
{
    const auto *ctx = static_cast<const im_lumbrix_ctx_t *>(input->ctx);
    return ctx != nullptr && ctx->in_progress;
}

size_t im_lumbrix_memory_held(void)
{
    return g_memory_held;
}

void im_lumbrix_answer_written(qz_module_input_t *input)
{
    QZ_ASSERT_RET(input->ctx != NULL, );
    end_batch(static_cast<im_lumbrix_ctx_t *>(input->ctx));
}

void im_lumbrix_step(qz_module_t *module, qz_module_input_t *input, qz_module_output_t *output, apr_socket_t *sock,
                     im_lumbrix_answer_func_t answer)
{
    auto *input_ctx = static_cast<im_lumbrix_ctx_t *>(input->ctx);
    if (input_ctx == nullptr) {
        input_ctx = new_context(input);
        QZ_ASSERT_RET(input_ctx != NULL, );
        input->ctx = input_ctx;
    }
    im_lumbrix_ctx_t *ctx = input_ctx;

    if (!ctx->in_progress && !accept_header(ctx, input))
        return;
    if (!inflate_some(ctx, input))
        return;

    z_stream &zs = *ctx->zlibstream.get();
    std::vector<record_ptr> records;
    if (!ctx->duplicate) {
        qz_module_input_t &out = ctx->decompressed;
        out.bufstart = 0;
        out.buflen = static_cast<uint32_t>(zs.total_out);
        /* A batch shorter than announced passed zlib's checksum: deliver what it holds. */
        if (zs.total_out < ctx->announced)
            QZ_LOG_DEBUG("batch %u inflated to %u bytes, fewer than announced", ctx->last_batch_id, out.buflen);
        records = cut_batch(module, input, ctx);
        if (out.buflen > 0)
            QZ_THROW(0, "invalid decompressed data!");
    }
    if (zs.total_in < ctx->compressed_len)
        QZ_THROW(0, "compressed data size (%" PRIu64 ") was less than expected (%" PRIu64 ")!",
                 static_cast<uint64_t>(zs.total_in), ctx->compressed_len);
    /* The whole batch checked out: only now does any of it reach the daemon. */
    for (record_ptr &record : records)
        qz_module_add_record_input(module, input, record.release());

    output->bufstart = 0;
    std::memcpy(output->buf, lumbrix_ok_answer, sizeof(lumbrix_ok_answer));
    output->buflen = sizeof(lumbrix_ok_answer);
    answer(module, sock);
}

namespace {

/* Writes the pending answer; once it is out, the batch ends. */
void im_lumbrix_send_response(qz_module_t *module, apr_socket_t *sock)
{
    QZ_ASSERT_RET(module != NULL, );
    QZ_ASSERT_RET(sock != NULL, );
    qz_module_output_t *output = qz_tcp_get_output(module, sock, 0);
    bool pending = output != nullptr && output->buflen > 0;
    /* Also when nothing is pending: the write advances a TLS handshake. */
    if (qz_tcp_write(module, sock, 0) == nullptr)
        return;
    if (!pending)
        return;
    qz_module_input_t *input = qz_tcp_get_input(module, sock);
    QZ_ASSERT_RET(input != NULL, );
    im_lumbrix_answer_written(input);
}

void im_lumbrix_read(qz_module_t *module, qz_event_t *event)
{
    QZ_LOG_DEBUG("im_lumbrix_read");
    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING)
        return;
    auto *sock = static_cast<apr_socket_t *>(event->data);
    QZ_ASSERT_RET(sock != NULL, );
    qz_tcp_accept(module, sock);
    qz_module_input_t *input = qz_tcp_read(module, sock, 0);
    if (input == nullptr)
        return;
    qz_module_output_t *output = qz_tcp_get_output(module, sock, 0);
    QZ_ASSERT_RET(output != NULL, );
    QZ_ASSERT_RET(output->bufsize >= QZ_LUMBRIX_RESPBUFSIZE, );
    if (output->buflen > 0)
        return; /* the answer to the previous request is not out yet */

    QZ_TRY
    {
        /* After the peer's end of input the transport has a disconnect pending,
         * which returns until the input is used up or stalled. A stalled input
         * holds nothing more to work on: close now, and touch nothing after. */
        if (qz_tcp_conn_is_read_eof(module, sock) == 1 && input->stalled) {
            qz_tcp_socket_disconnect(module, sock, 0);
            return;
        }
        im_lumbrix_step(module, input, output, sock, im_lumbrix_send_response);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        if (im_lumbrix_batch_open(input)) {
            const char *msg = qz_exception_get_message(e, 0);
            size_t len = std::min(std::strlen(msg) + 1, output->bufsize);
            output->bufstart = 0;
            std::memcpy(output->buf, msg, len);
            output->buflen = len;
            im_lumbrix_send_response(module, sock);
        }
        /* What else the peer sent goes with the connection, unread on purpose. */
        input->bufstart = 0;
        input->buflen = 0;
        qz_tcp_socket_disconnect(module, sock, 1);
    }
    QZ_END_TRY;
}

/* A disconnect request: the peer closed, writing failed, or the connection is
 * idle. While an answer is pending the transport would defer the close for as
 * long as the next request waits unread behind it, so when the answer cannot
 * be written now the peer is not taking it and the close is forced. */
void im_lumbrix_disconnect(qz_module_t *module, apr_socket_t *sock)
{
    int force = 0;
    if (sock != nullptr && qz_module_get_status(module) == QZ_MODULE_STATUS_RUNNING) {
        qz_module_output_t *output = qz_tcp_get_output(module, sock, 0);
        if (output != nullptr && output->buflen > 0) {
            im_lumbrix_send_response(module, sock);
            output = qz_tcp_get_output(module, sock, 0);
            force = output != nullptr && output->buflen > 0;
        }
    }
    qz_tcp_socket_disconnect(module, sock, force);
}

/* Keeps daemon and C++ exceptions inside the entry points. */
template <class F>
void guarded(F &&body)
{
    qz::entry_guard(QZ_LOGMODULE, "im_lumbrix", std::forward<F>(body));
}

void listen_and_poll(qz_module_t *module)
{
    qz_tcp_listen(module);
    qz_tcp_add_poll_event(module);
}

void configure(qz_module_t *module)
{
    module->tcp = qz_tcp_new(module->pool, QZ_TCP_PROTOCOL_TCP);
    qz_tcp_t *tcp = module->tcp;
    bool listen_addr = false;
    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        if (qz_module_common_keyword(d->directive))
            continue;
        if (qz_tcp_config_keyword(module, d, 1))
            continue;
        if (strcasecmp(d->directive, "ListenAddr") == 0) {
            const char *host = nullptr;
            size_t len = 0;
            uint16_t port = qz_cfg_host_and_port(d, &host, &len);
            qz_tcp_add_host(tcp, host, static_cast<int64_t>(len), port);
            listen_addr = true;
        } else if (strcasecmp(d->directive, "Port") == 0) {
            QZ_LOG_WARNING("The 'Port' directive is deprecated in favor of the the new 'host:port' syntax from "
                           "'ListenAddr', and will be removed in a future version");
            if (qz_tcp_get_default_port(tcp) != 0)
                QZ_CONF_ERROR(d, "'Port' is already defined");
            qz_tcp_set_default_port(tcp, qz_cfg_port(d));
        } else {
            QZ_CONF_ERROR(d, "Invalid keyword: '%s'", d->directive);
        }
    }
    if (module->input.inputfunc == nullptr) {
        module->input.inputfunc = qz_module_input_func_lookup(lumbrix_default_reader);
        QZ_ASSERT(module->input.inputfunc != NULL);
    }
    if (qz_tcp_get_default_port(tcp) == 0)
        qz_tcp_set_default_port(tcp, lumbrix_default_port);
    if (!listen_addr)
        qz_tcp_add_host(tcp, lumbrix_default_host, -1, 0);
}

int im_lumbrix_config(qz_module_t *module)
{
    QZ_ASSERT(module->directives != NULL);
    /* A failure other than a bad directive also fails the configuration,
     * rather than escaping into the daemon. */
    try {
        QZ_TRY
        {
            configure(module);
            qz_bool_t tls = qz_tcp_config_check(module, 1, 2);
            // A bad TLS setting stops the daemon now rather than failing every handshake.
            if (tls)
                qz_ssl_ctx_check(qz_tcp_get_ssl_ctx(module), 1);
            return tls;
        }
        QZ_CATCH(e)
        {
            QZ_CONF_ERROR(module->directives, "%s", qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
    } catch (const std::exception &ex) {
        QZ_CONF_ERROR(module->directives, "im_lumbrix: %s", ex.what());
    }
    return FALSE;
}

void im_lumbrix_init(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] {
        if (module->input.bufsize < lumbrix_min_input_bufsize) {
            module->input.bufsize = lumbrix_min_input_bufsize;
            module->input.buf = static_cast<char *>(apr_palloc(module->input.pool, lumbrix_min_input_bufsize));
        }
        qz_module_pollset_init(module);
    });
}

void im_lumbrix_start(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] { listen_and_poll(module); });
}

void im_lumbrix_stop(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] { qz_tcp_socket_close_all(module); });
}

void im_lumbrix_pause(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] { qz_tcp_pause_connections(module); });
}

void im_lumbrix_resume(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, );
    guarded([&] {
        qz_tcp_resume_connections(module);
        qz_tcp_add_poll_event(module);
    });
}

void im_lumbrix_event(qz_module_t *module, qz_event_t *event)
{
    QZ_ASSERT_RET(event != NULL, );
    QZ_ASSERT_RET(module != NULL, );
    switch (event->type) {
    case QZ_EVENT_POLL:
        guarded([&] { qz_tcp_event_poll(module); });
        break;
    case QZ_EVENT_READ:
        guarded([&] { im_lumbrix_read(module, event); });
        break;
    case QZ_EVENT_WRITE:
        guarded([&] { im_lumbrix_send_response(module, static_cast<apr_socket_t *>(event->data)); });
        break;
    case QZ_EVENT_RECONNECT:
        guarded([&] { listen_and_poll(module); });
        break;
    case QZ_EVENT_DISCONNECT:
        guarded([&] { im_lumbrix_disconnect(module, static_cast<apr_socket_t *>(event->data)); });
        break;
    default:
        QZ_PANIC("invalid event type: %d", event->type);
    }
}

}  // namespace

extern "C" {

QZ_EXPORT extern const qz_module_descriptor_t qz_im_lumbrix_module;

const qz_module_descriptor_t qz_im_lumbrix_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = "CAP_NET_BIND_SERVICE",
    .config = im_lumbrix_config,
    .start = im_lumbrix_start,
    .stop = im_lumbrix_stop,
    .pause = im_lumbrix_pause,
    .resume = im_lumbrix_resume,
    .init = im_lumbrix_init,
    .shutdown = nullptr,
    .event = im_lumbrix_event,
    .reserved = nullptr,
    .exports = nullptr,
};

}  // extern "C"
