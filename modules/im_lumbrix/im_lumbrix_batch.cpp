/*
 * im_lumbrix: receives zlib-compressed record batches over TCP or TLS, cuts
 * them into records with the module's input reader, stamps each with the
 * peer's address, hands them to the daemon and answers "OK".
 *
 * All socket work is the transport's; this file holds the per-connection
 * batch protocol, im_lumbrix.cpp the module frame.
 */
#define QZ_LOGMODULE 3

#include "im_lumbrix_internal.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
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

constexpr char lumbrix_ok_answer[] = "OK"; /* sent with its terminating zero byte */
/* Buffers from this size are mapped, so that their pages cost memory only as
 * inflation reaches them and go back to the system with the buffer. */
constexpr size_t lumbrix_map_from = 256 * 1024;
/* What a held record is counted in the bound: its bytes twice over (the
 * text and its fields) and this for the record, its fields and the stamp. */
constexpr size_t lumbrix_record_overhead = 256;

using lumbrix::held_record;
using lumbrix::phase;

size_t record_cost(uint32_t consumed)
{
    return 2 * static_cast<size_t>(consumed) + lumbrix_record_overhead;
}

}  // namespace

namespace lumbrix {

apr_interval_time_t stall_timeout = apr_time_from_sec(QZ_LUMBRIX_STALL_SECONDS);
apr_interval_time_t memory_wait = apr_time_from_sec(QZ_LUMBRIX_MEMORY_WAIT_SECONDS);

}  // namespace lumbrix

namespace {

/* Bytes of the bound held by every connection and the spare buffer; entry
 * points run one at a time. */
size_t g_memory_held;
/* A buffer of a finished batch, so that a connection sending batch after
 * batch does not map a fresh one each time. */
char *g_spare;
size_t g_spare_size;
size_t g_contexts;
/* Batches waiting for memory, first come first. */
im_lumbrix_ctx_t *g_wait_first, *g_wait_last;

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

size_t page_round(size_t n)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

/* A buffer of size bytes (page_round'ed when mapped); NULL when the system refuses. */
char *buffer_new(size_t size)
{
    if (size < lumbrix_map_from)
        return static_cast<char *>(std::malloc(size));
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

void buffer_free(char *buf, size_t size)
{
    if (buf == nullptr)
        return;
    if (size < lumbrix_map_from)
        std::free(buf);
    else
        munmap(buf, size);
}

size_t buffer_size(uint32_t announced)
{
    return announced < lumbrix_map_from ? announced : page_round(announced);
}

void drop_spare()
{
    buffer_free(g_spare, g_spare_size);
    g_memory_held -= g_spare_size;
    g_spare = nullptr;
    g_spare_size = 0;
}

bool small_batch(const im_lumbrix_ctx_t *ctx)
{
    return ctx->announced <= QZ_LUMBRIX_SMALL_BATCH;
}

/* How much of the bound a batch of this kind may fill. */
size_t memory_limit(const im_lumbrix_ctx_t *ctx)
{
    return small_batch(ctx) ? QZ_LUMBRIX_MAX_MEMORY : QZ_LUMBRIX_MAX_MEMORY - QZ_LUMBRIX_SMALL_RESERVE;
}

/* Whether size more bytes fit, counting the spare as free (it is given up
 * for them). */
bool fits(const im_lumbrix_ctx_t *ctx, size_t size)
{
    return g_memory_held - g_spare_size + size <= memory_limit(ctx);
}

void wait_unlink(im_lumbrix_ctx_t *ctx)
{
    if (!ctx->queued)
        return;
    (ctx->wait_prev != nullptr ? ctx->wait_prev->wait_next : g_wait_first) = ctx->wait_next;
    (ctx->wait_next != nullptr ? ctx->wait_next->wait_prev : g_wait_last) = ctx->wait_prev;
    ctx->wait_prev = ctx->wait_next = nullptr;
    ctx->queued = false;
}

void wait_append(im_lumbrix_ctx_t *ctx)
{
    if (ctx->queued)
        return;
    ctx->wait_prev = g_wait_last;
    (g_wait_last != nullptr ? g_wait_last->wait_next : g_wait_first) = ctx;
    g_wait_last = ctx;
    ctx->queued = true;
}

/* Large batches take their turn in the order they came; small ones only
 * need room. */
bool my_turn(const im_lumbrix_ctx_t *ctx)
{
    if (small_batch(ctx))
        return true;
    for (const im_lumbrix_ctx_t *w = g_wait_first; w != nullptr && w != ctx; w = w->wait_next)
        if (!small_batch(w))
            return false;
    return true;
}

}  // namespace

namespace lumbrix {

void wake_at(im_lumbrix_ctx_t *ctx, apr_time_t due)
{
    if (ctx->sock == nullptr || ctx->module == nullptr)
        return;
    if (ctx->wake != nullptr) {
        if (ctx->wake_due <= due)
            return;
        qz_event_remove(ctx->wake);
        qz_event_free(ctx->wake);
        ctx->wake = nullptr;
    }
    qz_event_t *ev = qz_event_new();
    if (ev == nullptr)
        return;
    apr_time_t now = apr_time_now();
    ev->module = ctx->module;
    ev->type = QZ_EVENT_READ;
    ev->data = ctx->sock;
    ev->subtype = lumbrix::wake_subtype;
    ev->priority = ctx->module->priority;
    ev->delayed = due > now;
    ev->time = due > now ? due : now;
    ctx->wake = qz_event_add(ev);
    ctx->wake_due = due;
}

}  // namespace lumbrix

namespace {

using lumbrix::wake_at;

/* Room was freed: the waiting batches that now fit are woken. */
void wake_waiters()
{
    bool large_seen = false;
    for (im_lumbrix_ctx_t *w = g_wait_first; w != nullptr; w = w->wait_next) {
        bool small = small_batch(w);
        if (!small && large_seen)
            continue;
        if (fits(w, buffer_size(w->announced)))
            wake_at(w, apr_time_now());
        large_seen = large_seen || !small;
    }
}

/* Gives back reserved bytes of the bound. */
void release(size_t size)
{
    if (size == 0)
        return;
    g_memory_held -= size;
    wake_waiters();
}

void free_held(im_lumbrix_ctx_t *ctx)
{
    for (size_t i = ctx->next_held; i < ctx->held.size(); ++i)
        qz_record_free(ctx->held[i].record);
    ctx->held.clear();
    ctx->held.shrink_to_fit();
    ctx->next_held = 0;
    size_t bytes = ctx->held_bytes;
    ctx->held_bytes = 0;
    release(bytes);
}

/* The batch's memory goes: held records, and the buffer, which becomes the
 * spare when it is small enough and beats the spare there is. */
void free_batch(im_lumbrix_ctx_t *ctx)
{
    free_held(ctx);
    qz_module_input_t &out = ctx->decompressed;
    out.bufstart = 0;
    out.buflen = 0;
    if (out.buf == nullptr)
        return;
    size_t size = out.bufsize;
    if (size <= QZ_LUMBRIX_SPARE_BUFSIZE && size > g_spare_size) {
        drop_spare();
        g_spare = out.buf;
        g_spare_size = size;
        size = 0;
    } else {
        buffer_free(out.buf, size);
    }
    out.buf = nullptr;
    out.bufsize = 0;
    release(size);
}

/* Ends a batch whose answer is out. Bytes of a next request are worked on
 * again: the batch may have marked the input stalled while it did not read. */
void end_batch(im_lumbrix_ctx_t *ctx, qz_module_input_t *input)
{
    ctx->in_progress = 0;
    ctx->state = phase::header;
    end_stream(ctx);
    free_batch(ctx);
    if (input != nullptr && input->buflen > 0)
        input->stalled = 0;
}

/* The context lives in its input record's pool, placed there by
 * new_context; this cleanup of the pool ends it. */
apr_status_t im_lumbrix_ctx_cleanup(void *input_ctx)
{
    QZ_ASSERT_RET(input_ctx != NULL, APR_SUCCESS);
    auto *ctx = static_cast<im_lumbrix_ctx_t *>(input_ctx);
    if (ctx->wake != nullptr) {
        qz_event_remove(ctx->wake);
        qz_event_free(ctx->wake);
        ctx->wake = nullptr;
    }
    wait_unlink(ctx);
    ctx->sock = nullptr;
    free_batch(ctx);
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

    consume(input, QZ_LUMBRIX_HEADER_LEN);
    ctx->state = phase::waiting;
    ctx->since = apr_time_now();
    return true;
}

/* Reserves the batch's buffer in the bound: the spare when it is large
 * enough, else a new one. Returns false while there is no room; past the
 * wait limit the batch fails. */
bool admit(im_lumbrix_ctx_t *ctx, apr_time_t now)
{
    qz_module_input_t &out = ctx->decompressed;
    size_t size = buffer_size(ctx->announced);
    if (g_spare != nullptr && g_spare_size >= ctx->announced && my_turn(ctx)) {
        out.buf = g_spare;
        out.bufsize = g_spare_size;
        g_spare = nullptr;
        g_spare_size = 0;
    } else {
        if (!my_turn(ctx) || !fits(ctx, size)) {
            if (now - ctx->since >= lumbrix::memory_wait)
                QZ_THROW(APR_ENOMEM, "couldn't allocate %zu bytes for the decompressed batch within %d seconds", size,
                         static_cast<int>(apr_time_sec(lumbrix::memory_wait)));
            wait_append(ctx);
            return false;
        }
        if (g_memory_held + size > memory_limit(ctx))
            drop_spare();
        out.buf = buffer_new(size);
        if (out.buf == nullptr)
            QZ_THROW(APR_ENOMEM, "couldn't allocate %zu bytes for the decompressed batch", size);
        out.bufsize = size;
        g_memory_held += size;
    }
    wait_unlink(ctx);
    out.bufstart = 0;
    out.buflen = 0;
    z_stream &zs = *ctx->zlibstream.get();
    zs.next_out = reinterpret_cast<Bytef *>(out.buf);
    zs.avail_out = ctx->announced;
    ctx->state = phase::inflating;
    ctx->since = now;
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

enum class inflated { ended, need_bytes, more };

/* Inflates what the input holds of the batch, at most
 * QZ_LUMBRIX_INFLATE_STEP bytes of output in one step. */
inflated inflate_some(im_lumbrix_ctx_t *ctx, qz_module_input_t *input, apr_time_t now)
{
    z_stream &zs = *ctx->zlibstream.get();
    const uLong step_start = zs.total_out;
    for (;;) {
        uint64_t left = ctx->compressed_len - zs.total_in;
        auto avail = static_cast<uInt>(std::min<uint64_t>(input->buflen, left));
        zs.next_in = reinterpret_cast<Bytef *>(input->buf + input->bufstart);
        zs.avail_in = avail;
        uLong room = ctx->announced - zs.total_out;
        uLong step_room = QZ_LUMBRIX_INFLATE_STEP - (zs.total_out - step_start);
        bool capped = step_room < room;
        zs.next_out = reinterpret_cast<Bytef *>(ctx->decompressed.buf + zs.total_out);
        zs.avail_out = static_cast<uInt>(capped ? step_room : room);
        uLong before = zs.total_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        consume(input, avail - zs.avail_in);
        if (zs.total_out != before)
            ctx->since = now;
        if (rc == Z_STREAM_END)
            return inflated::ended;
        bool fed = zs.total_in == ctx->compressed_len;
        /* Given no bytes, with nothing held back to write out: the stream
         * waits for more of its bytes. */
        if (rc == Z_BUF_ERROR && avail == 0 && zs.avail_out > 0) {
            if (fed)
                throw_incomplete(ctx);
            return inflated::need_bytes;
        }
        if (rc != Z_OK)
            throw_inflate_error(rc, zs);
        if (zs.avail_out == 0) {
            if (capped)
                return inflated::more;
            /* Full at its announced size with bytes still to go: called
             * again, inflate says whether the batch is longer than announced. */
            if (zs.avail_in > 0)
                continue;
            if (fed) {
                end_of_full_stream(ctx);
                return inflated::ended;
            }
            return inflated::need_bytes;
        }
        /* Inflate took all it was given; with the whole request given, the
         * stream will never end. */
        if (fed)
            throw_incomplete(ctx);
        return inflated::need_bytes;
    }
}

/* A slice of the loop: over after its time or QZ_LUMBRIX_SLICE_RECORDS
 * records, whichever comes first; the clock is read every few records. */
struct slice {
    apr_time_t end;
    unsigned count = 0;
    explicit slice(apr_time_t now) : end(now + apr_time_from_msec(QZ_LUMBRIX_SLICE_MSEC)) {}
    bool over()
    {
        ++count;
        return count >= QZ_LUMBRIX_SLICE_RECORDS || ((count & 31) == 0 && apr_time_now() >= end);
    }
};

qz_record_t *cut_one(qz_module_t *module, im_lumbrix_ctx_t *ctx, bool stamp)
{
    qz_input_func_decl_t *reader = module->input.inputfunc;
    qz_record_t *raw = reader->func(&ctx->decompressed, reader->data);
    if (raw != nullptr && stamp && ctx->from != nullptr)
        qz_record_set_from_string(raw, "MessageSourceAddress", ctx->from, QZ_VALUE_TYPE_IPADDR);
    return raw;
}

/* The check pass: cuts the whole batch before any record reaches the daemon,
 * holding a prefix of the records (within the bound) and dropping the rest,
 * which the delivery cuts again. Returns false when its slice ended first. */
bool check_some(qz_module_t *module, im_lumbrix_ctx_t *ctx, apr_time_t now)
{
    qz_module_input_t &view = ctx->decompressed;
    slice s(now);
    while (view.buflen > 0) {
        if (s.over())
            return false;
        uint32_t start = view.bufstart;
        qz_record_t *raw = cut_one(module, ctx, ctx->holding);
        if (raw == nullptr)
            break;
        if (ctx->holding) {
            size_t cost = record_cost(view.bufstart - start);
            if (ctx->held_bytes + cost <= QZ_LUMBRIX_HELD_RECORDS && fits(ctx, cost)) {
                ctx->held.push_back({raw, start, static_cast<uint32_t>(cost)});
                ctx->held_bytes += cost;
                g_memory_held += cost;
                ctx->held_end = view.bufstart;
                continue;
            }
            ctx->holding = false;
        }
        qz_record_free(raw);
    }
    return true;
}

/* Hands over the held records, then cuts and hands over the rest. A record
 * the daemon refuses is cut again later; a pause of the module stops the
 * slice. */
im_lumbrix_step_t deliver_some(qz_module_t *module, qz_module_input_t *input, im_lumbrix_ctx_t *ctx, apr_time_t now)
{
    qz_module_input_t &view = ctx->decompressed;
    slice s(now);
    for (;;) {
        if (s.over())
            return IM_LUMBRIX_MORE_WORK;
        qz_record_t *record;
        uint32_t start;
        if (ctx->next_held < ctx->held.size()) {
            held_record &h = ctx->held[ctx->next_held++];
            record = h.record;
            start = h.start;
            ctx->held_bytes -= h.cost;
            g_memory_held -= h.cost;
        } else {
            if (view.buflen == 0)
                return IM_LUMBRIX_ANSWERED;
            start = view.bufstart;
            record = cut_one(module, ctx, true);
            if (record == nullptr)
                return IM_LUMBRIX_ANSWERED; /* the check pass found nothing left */
        }
        if (qz_module_add_record_input(module, input, record) == 0) {
            /* Refused and freed: cut from this record again once there is room. */
            free_held(ctx);
            view.buflen = view.bufstart + view.buflen - start;
            view.bufstart = start;
            return IM_LUMBRIX_WAIT_OUTPUT;
        }
        if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING)
            return IM_LUMBRIX_WAIT_OUTPUT;
    }
}

void queue_answer(qz_module_t *module, qz_module_output_t *output, apr_socket_t *sock, im_lumbrix_answer_func_t answer,
                  im_lumbrix_ctx_t *ctx)
{
    /* The batch's memory is free for others while the answer waits to be
     * written, and its work is done: a disconnect need not wait for it. */
    free_batch(ctx);
    ctx->state = phase::header;
    output->bufstart = 0;
    std::memcpy(output->buf, lumbrix_ok_answer, sizeof(lumbrix_ok_answer));
    output->buflen = sizeof(lumbrix_ok_answer);
    answer(module, sock);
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

void im_lumbrix_set_limits(int64_t stall, int64_t memory_wait)
{
    lumbrix::stall_timeout = stall > 0 ? stall : apr_time_from_sec(QZ_LUMBRIX_STALL_SECONDS);
    lumbrix::memory_wait = memory_wait > 0 ? memory_wait : apr_time_from_sec(QZ_LUMBRIX_MEMORY_WAIT_SECONDS);
}

void im_lumbrix_answer_written(qz_module_input_t *input)
{
    QZ_ASSERT_RET(input->ctx != NULL, );
    end_batch(static_cast<im_lumbrix_ctx_t *>(input->ctx), input);
}

im_lumbrix_step_t im_lumbrix_step(qz_module_t *module, qz_module_input_t *input, qz_module_output_t *output,
                                  apr_socket_t *sock, im_lumbrix_answer_func_t answer)
{
    auto *input_ctx = static_cast<im_lumbrix_ctx_t *>(input->ctx);
    if (input_ctx == nullptr) {
        input_ctx = new_context(input);
        QZ_ASSERT_RET(input_ctx != NULL, IM_LUMBRIX_NEED_BYTES);
        input->ctx = input_ctx;
    }
    im_lumbrix_ctx_t *ctx = input_ctx;
    QZ_ASSERT_RET(module->input.inputfunc != NULL, IM_LUMBRIX_NEED_BYTES);
    apr_time_t now = apr_time_now();
    z_stream &zs = *ctx->zlibstream.get();
    inflated r;

    switch (ctx->state) {
    case phase::header:
        if (!accept_header(ctx, input))
            return IM_LUMBRIX_NEED_BYTES;
        [[fallthrough]];
    case phase::waiting:
        if (!admit(ctx, now)) {
            /* Not read until there is room: the peer's bytes wait in its socket. */
            input->stalled = 1;
            return IM_LUMBRIX_WAIT_MEMORY;
        }
        input->stalled = input->buflen == 0 ? 1 : 0;
        [[fallthrough]];
    case phase::inflating:
        r = input->buflen == 0 ? inflated::need_bytes : inflate_some(ctx, input, now);
        if (r == inflated::more)
            return IM_LUMBRIX_MORE_WORK;
        if (r == inflated::need_bytes) {
            if (now - ctx->since >= lumbrix::stall_timeout)
                QZ_THROW(0, "batch stalled: nothing was inflated for %d seconds",
                         static_cast<int>(apr_time_sec(lumbrix::stall_timeout)));
            return IM_LUMBRIX_NEED_BYTES;
        }
        ctx->inflated = static_cast<uint32_t>(zs.total_out);
        /* A batch shorter than announced passed zlib's checksum: deliver what it holds. */
        if (zs.total_out < ctx->announced)
            QZ_LOG_DEBUG("batch %u inflated to %u bytes, fewer than announced", ctx->last_batch_id, ctx->inflated);
        if (ctx->duplicate) {
            if (zs.total_in < ctx->compressed_len)
                QZ_THROW(0, "compressed data size (%" PRIu64 ") was less than expected (%" PRIu64 ")!",
                         static_cast<uint64_t>(zs.total_in), ctx->compressed_len);
            queue_answer(module, output, sock, answer, ctx);
            return IM_LUMBRIX_ANSWERED;
        }
        ctx->decompressed.bufstart = 0;
        ctx->decompressed.buflen = ctx->inflated;
        ctx->holding = true;
        ctx->held_end = 0;
        ctx->from = static_cast<const char *>(qz_module_input_data_get(input, "qz_module_recv_from_str"));
        ctx->state = phase::checking;
        /* Bytes of a next request wait until this batch is answered. */
        input->stalled = 1;
        [[fallthrough]];
    case phase::checking:
        if (!check_some(module, ctx, now))
            return IM_LUMBRIX_MORE_WORK;
        if (ctx->decompressed.buflen > 0)
            QZ_THROW(0, "invalid decompressed data!");
        if (zs.total_in < ctx->compressed_len)
            QZ_THROW(0, "compressed data size (%" PRIu64 ") was less than expected (%" PRIu64 ")!",
                     static_cast<uint64_t>(zs.total_in), ctx->compressed_len);
        /* The whole batch checked out: only now does any of it reach the daemon. */
        ctx->decompressed.bufstart = ctx->held_end;
        ctx->decompressed.buflen = ctx->inflated - ctx->held_end;
        ctx->state = phase::delivering;
        [[fallthrough]];
    case phase::delivering: {
        im_lumbrix_step_t rc = deliver_some(module, input, ctx, now);
        if (rc != IM_LUMBRIX_ANSWERED)
            return rc;
        queue_answer(module, output, sock, answer, ctx);
        return IM_LUMBRIX_ANSWERED;
    }
    }
    return IM_LUMBRIX_NEED_BYTES;
}
