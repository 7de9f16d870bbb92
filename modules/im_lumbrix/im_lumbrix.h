/*
 * im_lumbrix internals shared with its fuzz target and tests. Not installed,
 * not exported: the plug-in's only public symbol is its module descriptor.
 */
#ifndef QZ_IM_LUMBRIX_H
#define QZ_IM_LUMBRIX_H

#include <stddef.h>
#include <stdint.h>

#include "qz/qz.h"

/* Smallest connection output buffer the read handler works with. */
#define QZ_LUMBRIX_RESPBUFSIZE 4096
/* 5 magic bytes, then total length, decompressed length and batch id. */
#define QZ_LUMBRIX_HEADER_LEN 17
/* Largest decompressed batch a peer may announce. A larger announcement is
 * refused like a bad header. */
#define QZ_LUMBRIX_MAX_DECOMPRESSED (64 * 1024 * 1024)
/* What all batches of the module hold together never passes this: their
 * decompression buffers (reserved at the announced size when a header is
 * accepted), the records cut and not handed over yet, and the spare buffer. */
#define QZ_LUMBRIX_MAX_MEMORY (256 * 1024 * 1024)
/* A batch announcing at most this is small: small batches may use all of the
 * bound, larger ones leave the last QZ_LUMBRIX_SMALL_RESERVE bytes to them. */
#define QZ_LUMBRIX_SMALL_BATCH (1024 * 1024)
#define QZ_LUMBRIX_SMALL_RESERVE (32 * 1024 * 1024)
/* The buffer of a finished batch up to this size is kept for the next batch
 * of any connection, one such buffer for the whole module. */
#define QZ_LUMBRIX_SPARE_BUFSIZE (4 * 1024 * 1024)
/* Records of one batch held back until the whole batch has been cut; past
 * this the batch is checked to its end first and its records cut again as
 * they are handed over. */
#define QZ_LUMBRIX_HELD_RECORDS (16 * 1024 * 1024)
/* A batch that inflates nothing new for this long is failed. */
#define QZ_LUMBRIX_STALL_SECONDS 10
/* A batch that finds the bound full waits this long for memory, then fails. */
#define QZ_LUMBRIX_MEMORY_WAIT_SECONDS 60
/* Longest stretch one batch keeps the event loop for cutting and handing over
 * records; then it yields and goes on in a later event. */
#define QZ_LUMBRIX_SLICE_MSEC 20
/* ... or this many records, whichever comes first. */
#define QZ_LUMBRIX_SLICE_RECORDS 16384
/* Most bytes one step inflates; the rest of the stream waits for a later event. */
#define QZ_LUMBRIX_INFLATE_STEP (1024 * 1024)

extern const unsigned char QZ_LUMBRIX_MAGIC[5];

/* Writes the pending answer of a connection; once it is out, the batch ends
 * (im_lumbrix_answer_written). */
typedef void (*im_lumbrix_answer_func_t)(qz_module_t *module, apr_socket_t *sock);

/* What a step left to do. */
typedef enum {
    IM_LUMBRIX_NEED_BYTES = 0,  /* waits for more of the request */
    IM_LUMBRIX_MORE_WORK = 1,   /* its slice ended: call again soon, no new bytes needed */
    IM_LUMBRIX_WAIT_MEMORY = 2, /* waits for the bound to free up; call again then */
    IM_LUMBRIX_WAIT_OUTPUT = 3, /* the daemon took no more records (paused, or a queue is full) */
    IM_LUMBRIX_ANSWERED = 4     /* the answer was put into the output and answer() called */
} im_lumbrix_step_t;

/* One protocol step on the buffered input of a connection: header checks,
 * inflation of what the input holds, then, in slices, the check of the whole
 * batch and the hand-over of its records, and the "OK" answer through
 * answer(module, sock). The output must be empty. Throws on a failure;
 * im_lumbrix_batch_open then tells whether its message is the answer. */
im_lumbrix_step_t im_lumbrix_step(qz_module_t *module, qz_module_input_t *input, qz_module_output_t *output,
                                  apr_socket_t *sock, im_lumbrix_answer_func_t answer);

/* Whether a header of the connection was accepted and its answer is not out
 * yet: a failure in that state is answered with its message. */
int im_lumbrix_batch_open(const qz_module_input_t *input);

/* Ends the batch of the connection whose answer has been written. */
void im_lumbrix_answer_written(qz_module_input_t *input);

/* Bytes of the bound that all connections of the process hold. */
size_t im_lumbrix_memory_held(void);

/* Shorter stall and memory-wait limits (microseconds), for tests; 0 keeps
 * the default. */
void im_lumbrix_set_limits(int64_t stall, int64_t memory_wait);

#endif /* QZ_IM_LUMBRIX_H */
