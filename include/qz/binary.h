/*
 * The "binary" record framing of the host's input reader of that name: a
 * writer, and a reader for tools. docs/binary-framing.md describes the bytes.
 */
#ifndef QZ_BINARY_H
#define QZ_BINARY_H

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every framed record starts with these four bytes. */
#define QZ_BINARY_MAGIC "QZB\x01"
#define QZ_BINARY_MAGIC_LEN 4
/* Fixed part before the body: magic and the body's length. */
#define QZ_BINARY_HEADER_LEN 8
/* Largest body the framing carries; a longer one is not a record. */
#define QZ_BINARY_MAX_BODY (64u * 1024u * 1024u)
/* Containers nest at most this deep. */
#define QZ_BINARY_MAX_DEPTH 32

/* Results of qz_binary_record_read in *status. */
#define QZ_BINARY_INVALID (-1) /* the bytes are not a record */
#define QZ_BINARY_MORE 0       /* a record may start here; more bytes are needed */
#define QZ_BINARY_OK 1

/* Appends one framed record (every field in order, raw_event among them) to out.
 * Returns 0, or -1 when the record cannot be framed (a name longer than 65535
 * bytes or holding a NUL, a value type the framing lacks, containers nested
 * deeper than QZ_BINARY_MAX_DEPTH, a body above QZ_BINARY_MAX_BODY); out is
 * then unchanged. */
QZ_API int qz_binary_record_write(const qz_record_t *record, qz_string_t *out);

/* Decodes the record that starts at data. On success returns it (free it with
 * qz_record_free) and stores its framed length in *used. Otherwise returns NULL
 * with *used 0. status, when not NULL, receives QZ_BINARY_OK, QZ_BINARY_MORE or
 * QZ_BINARY_INVALID. */
QZ_API qz_record_t *qz_binary_record_read(const void *data, size_t len, size_t *used, int *status);

#ifdef __cplusplus
}
#endif

#endif /* QZ_BINARY_H */
