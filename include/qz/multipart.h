/*
 * Streaming multipart body parser: walks a body byte by byte, matches the
 * delimiter lines against a boundary text and reports header names, header
 * values and part data through callbacks, without copying the data.
 */
#ifndef QZ_MULTIPART_H
#define QZ_MULTIPART_H

#include "qz/qz.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct multipart_parser multipart_parser;

/* A non-zero return of any callback stops the run at the current byte. */
typedef int (*multipart_data_cb)(multipart_parser *parser, const char *at, size_t length);
typedef int (*multipart_notify_cb)(multipart_parser *parser);

/* Every entry may be NULL. Byte ranges are valid only during the call. */
typedef struct multipart_callbacks {
    multipart_data_cb on_header_field;
    multipart_data_cb on_header_value;
    multipart_data_cb on_part_data;
    multipart_notify_cb on_part_data_begin;
    multipart_notify_cb on_headers_complete;
    multipart_notify_cb on_part_data_end;
    multipart_notify_cb on_body_end;
} multipart_callbacks;

/* One allocation: the record, the boundary text and the look-behind buffer. */
struct multipart_parser {
    void *data;
    size_t index;
    size_t boundary_length;
    unsigned char state;
    const multipart_callbacks *settings;
    char *lookbehind;
    char multipart_boundary[];
};

/* The boundary is matched exactly as given (pass "--" + boundary for a
 * delimiter). NULL for a NULL or empty boundary or when memory runs out. */
QZ_API multipart_parser *multipart_parser_init(const char *boundary, const multipart_callbacks *callbacks);
QZ_API void multipart_parser_free(multipart_parser *parser);
QZ_API void multipart_parser_set_data(multipart_parser *parser, void *data);
QZ_API void *multipart_parser_get_data(multipart_parser *parser);
/* Returns length when every byte was consumed, else the position of the
 * byte at which the run stopped; 0 for length 0 or a parser in no state. */
QZ_API size_t multipart_parser_execute(multipart_parser *parser, const char *buf, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* QZ_MULTIPART_H */
