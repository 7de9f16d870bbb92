/*
 * im_lumbrix internals shared with its fuzz target and tests. Not installed,
 * not exported: the plug-in's only public symbol is its module descriptor.
 */
#ifndef QZ_IM_LUMBRIX_H
#define QZ_IM_LUMBRIX_H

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

extern const unsigned char QZ_LUMBRIX_MAGIC[5];

/* Writes the pending answer of a connection; once it is out, the batch ends
 * (im_lumbrix_answer_written). */
typedef void (*im_lumbrix_answer_func_t)(qz_module_t *module, apr_socket_t *sock);

/* One protocol step on the buffered input of a connection: header checks, one
 * inflate call, record delivery and the "OK" answer through answer(module, sock).
 * The output must be empty. Throws on a failure; *answer_failure then tells
 * whether the failure came after the header was accepted, so that its message
 * is to be sent as the answer. */
void im_lumbrix_step(qz_module_t *module, qz_module_input_t *input, qz_module_output_t *output,
                     apr_socket_t *sock, im_lumbrix_answer_func_t answer, int *answer_failure);

/* Ends the batch of the connection whose answer has been written. */
void im_lumbrix_answer_written(qz_module_input_t *input);

#endif /* QZ_IM_LUMBRIX_H */
