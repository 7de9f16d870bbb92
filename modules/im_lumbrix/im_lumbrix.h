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
/* Largest decompressed batch a peer may announce: the decompression buffer of
 * a connection never grows past this. A larger announcement is refused like a
 * bad header. */
#define QZ_LUMBRIX_MAX_DECOMPRESSED (64 * 1024 * 1024)
/* Decompression buffers of all connections together never pass this; a batch
 * whose buffer would have to grow past it is refused with the allocation
 * failure answer. */
#define QZ_LUMBRIX_MAX_MEMORY (256 * 1024 * 1024)
/* A buffer grows from this size as its batch inflates, and a connection keeps
 * at most this much between batches. */
#define QZ_LUMBRIX_REUSE_BUFSIZE (64 * 1024)
/* The buffer of a finished batch up to this size is kept for the next batch
 * of any connection that needs more, one such buffer for the whole module. */
#define QZ_LUMBRIX_SPARE_BUFSIZE (4 * 1024 * 1024)

extern const unsigned char QZ_LUMBRIX_MAGIC[5];

/* Writes the pending answer of a connection; once it is out, the batch ends
 * (im_lumbrix_answer_written). */
typedef void (*im_lumbrix_answer_func_t)(qz_module_t *module, apr_socket_t *sock);

/* One protocol step on the buffered input of a connection: header checks,
 * inflation of what the input holds, record delivery and the "OK" answer
 * through answer(module, sock). The output must be empty. Throws on a failure;
 * im_lumbrix_batch_open then tells whether its message is the answer. */
void im_lumbrix_step(qz_module_t *module, qz_module_input_t *input, qz_module_output_t *output, apr_socket_t *sock,
                     im_lumbrix_answer_func_t answer);

/* Whether a header of the connection was accepted and its answer is not out
 * yet: a failure in that state is answered with its message. */
int im_lumbrix_batch_open(const qz_module_input_t *input);

/* Ends the batch of the connection whose answer has been written. */
void im_lumbrix_answer_written(qz_module_input_t *input);

/* Bytes of decompression buffer held by all connections of the process. */
size_t im_lumbrix_memory_held(void);

#endif /* QZ_IM_LUMBRIX_H */
