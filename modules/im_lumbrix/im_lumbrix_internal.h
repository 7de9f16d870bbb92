/*
 * What im_lumbrix's two halves share: the batch state of a connection, kept
 * in the context slot of its input record, and the module's wake-up events.
 * im_lumbrix_batch.cpp runs the batch protocol, im_lumbrix.cpp the frame.
 */
#ifndef QZ_IM_LUMBRIX_INTERNAL_H
#define QZ_IM_LUMBRIX_INTERNAL_H

#include <vector>

#include "im_lumbrix.h"
#include "qz/own.h"

namespace lumbrix {

/* Read events the module posts for its own connections carry this subtype,
 * so that it knows its wake-up event when it arrives. */
constexpr int wake_subtype = 0x4c42;
/* When the daemon refused a record, the hand-over is tried again after this. */
constexpr apr_interval_time_t refused_retry = apr_time_from_msec(20);

enum class phase {
    header,     /* waiting for a request header */
    waiting,    /* header accepted; waiting for room in the bound */
    inflating,  /* the stream is being inflated */
    checking,   /* stream ended: the whole batch is cut once before any record goes */
    delivering, /* checked: records are handed over */
};

struct held_record {
    qz_record_t *record;
    uint32_t start; /* where its bytes begin in the decompressed batch */
    uint32_t cost;
};

}  // namespace lumbrix

/* Batch state of one connection, in the context slot of its input record. */
struct im_lumbrix_ctx_t {
    qz::zstream zlibstream;           /* ended when its batch ends, or with the context */
    qz_module_input_t decompressed{}; /* buf/bufsize: the buffer; bufstart/buflen: what is left to cut */
    int in_progress = 0;              /* a header was accepted and its answer is not out yet */
    int duplicate = 0;
    uint64_t compressed_len = 0;
    uint32_t last_batch_id = 0;
    uint32_t announced = 0; /* decompressed_len of the current batch */

    lumbrix::phase state = lumbrix::phase::header;
    apr_time_t since = 0; /* waiting: when it began; inflating: when output last grew */
    uint32_t inflated = 0;
    std::vector<lumbrix::held_record> held; /* a prefix of the batch's records, cut and not handed over */
    size_t next_held = 0;
    size_t held_bytes = 0;
    bool holding = true;        /* the check pass still holds what it cuts */
    uint32_t held_end = 0;      /* where the held records end */
    const char *from = nullptr; /* the peer's address text, stamped on each record */

    /* The connection as the event layer knows it: its module, socket, the
     * pending wake-up event and the list of batches waiting for memory. */
    qz_module_t *module = nullptr;
    apr_socket_t *sock = nullptr;
    qz_event_t *wake = nullptr;
    apr_time_t wake_due = 0;
    bool unpolled = false; /* taken out of the poll set while the batch does not read */
    bool closing = false;  /* a disconnect came while the batch was being handed over */
    im_lumbrix_ctx_t *wait_prev = nullptr, *wait_next = nullptr;
    bool queued = false;
};

namespace lumbrix {

/* How long a batch may inflate nothing, and wait for room in the bound. */
extern apr_interval_time_t stall_timeout;
extern apr_interval_time_t memory_wait;

/* Posts the connection's wake-up read event due at `due`, unless one comes
 * earlier. Only connections the event layer drives have a socket. */
void wake_at(im_lumbrix_ctx_t *ctx, apr_time_t due);

}  // namespace lumbrix

#endif /* QZ_IM_LUMBRIX_INTERNAL_H */
