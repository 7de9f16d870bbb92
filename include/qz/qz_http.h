/*
 * A self-contained HTTP/1.1 message object: one message on the heap with its
 * headers and a payload of entries, generated as text (multipart/mixed for
 * more than one entry) and parsed from a module's input with http-parser.
 * It shares no type with the message model of qz/http.h.
 */
#ifndef QZ_QZ_HTTP_H
#define QZ_QZ_HTTP_H

#include "qz/qz.h"

#include <http_parser.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bound of a parsed body; a longer one is a parse error. */
#define QZ_QZ_HTTP_MAX_BODY (64u * 1024u * 1024u)

/* Results of qz_http_parser_execute and qz_http_parse_input. */
#define QZ_HTTP_PARSE_COMPLETE 0
#define QZ_HTTP_PARSE_INCOMPLETE 1
#define QZ_HTTP_PARSE_ERROR 2

typedef struct qz_http_header_field_t {
    struct qz_http_header_field_t *next;
    struct qz_http_header_field_t *prev;
    char *name;
    char *value;
} qz_http_header_field_t;

typedef struct qz_http_header_list_t {
    qz_http_header_field_t *first;
    qz_http_header_field_t *last;
} qz_http_header_list_t;

typedef struct qz_http_payload_entry_t {
    struct qz_http_payload_entry_t *next;
    struct qz_http_payload_entry_t *prev;
    qz_string_t *entry;
    qz_string_t *declared_length; /* a parsed part's Content-Length value, or NULL */
    qz_string_t *headers;         /* "Name: value\r\n" lines of part_headers, or NULL */
} qz_http_payload_entry_t;

typedef struct qz_http_payload_t {
    qz_http_payload_entry_t *first;
    qz_http_payload_entry_t *last;
    qz_http_payload_entry_t *cursor;
    uint64_t count;
} qz_http_payload_t;

typedef struct qz_http_t {
    qz_http_payload_t *payload;
    int32_t method; /* http-parser method number */
    qz_http_header_list_t *headers;
    qz_http_header_list_t *part_headers;
    int32_t is_response;
    uint64_t content_length;
    char *content_type;
    char *uri;
    int32_t status;
} qz_http_t;

typedef struct qz_http_parser_t {
    int32_t status; /* 1 fresh or parsing, 0 after a completed message */
    int32_t type;   /* 0 requests, else responses */
    http_parser *parser;
    qz_string_t *incomplete_field_name;
    qz_string_t *incomplete_field_value;
    qz_string_t *incomplete_payload;
    int32_t state; /* 3 fresh, 0 name, 1 value, 2 headers done, 4 complete */
    qz_http_t *http;
    http_parser_settings settings;
    int32_t multipart;
    qz_string_t *bound; /* "--" + boundary, or NULL */
    const char *error;  /* own reason of the last error, else NULL */
    /* An exception a callback caught, raised once http-parser has returned:
     * none may unwind through http-parser's frames. */
    qz_exception_t *raised;
} qz_http_parser_t;

typedef struct qz_http_input_ctx_t {
    apr_pool_t *pool;
    qz_http_t *http;
    qz_http_parser_t *parser;
} qz_http_input_ctx_t;

QZ_API qz_http_t *qz_http_request_new(int method);
QZ_API qz_http_t *qz_http_new_response(int status);
QZ_API void qz_http_request_set_uri(qz_http_t *http, const char *uri);
QZ_API int qz_http_header_set_ex(qz_http_t *http, int append, const char *name, const char *value, int per_part);
QZ_API int qz_http_header_set(qz_http_t *http, const char *name, const char *value);
QZ_API int qz_http_header_set_per_part(qz_http_t *http, const char *name, const char *value);
QZ_API void qz_http_header_set_from_directive(qz_http_t *http, const qz_directive_t *directive);
QZ_API void qz_http_header_sprintf(qz_http_t *http, const char *name, const char *fmt, ...) QZ_PRINTF(3, 4);
QZ_API const char *qz_http_header_get_ex(qz_http_t *http, const char *name, int per_part);
QZ_API const char *qz_http_header_get(qz_http_t *http, const char *name);
QZ_API const char *qz_http_header_get_per_part(qz_http_t *http, const char *name);
QZ_API void qz_http_header_set_content_type(qz_http_t *http, const char *content_type);
QZ_API void qz_http_header_list_clear(qz_http_header_list_t *list);

QZ_API qz_http_payload_t *qz_http_payload_add_simple(qz_http_t *http, const char *text);
QZ_API qz_http_payload_t *qz_http_payload_add_str(qz_http_t *http, const char *bytes, size_t len,
                                                  const char *declared_length);
QZ_API qz_http_payload_t *qz_http_payload_add_part(qz_http_t *http, const qz_string_t *str,
                                                   const char *declared_length);
QZ_API void qz_http_payload_add_line(qz_http_t *http, const qz_string_t *str);
QZ_API qz_string_t *qz_http_payload_begin(qz_http_t *http);
QZ_API qz_string_t *qz_http_payload_next(qz_http_t *http);
QZ_API int qz_http_payload_exists(qz_http_t *http);
QZ_API void qz_http_payload_clear(qz_http_t *http);
QZ_API void qz_http_payload_free(qz_http_t *http);

QZ_API qz_string_t *qz_http_generate(qz_http_t *http);
QZ_API void qz_http_clear(qz_http_t *http);
QZ_API void qz_http_free(qz_http_t *http);
QZ_API int32_t qz_http_status_code(qz_http_t *http);
QZ_API uint32_t qz_http_content_length(qz_http_t *http);

QZ_API qz_http_parser_t *qz_http_parser_new(int type);
QZ_API void qz_http_parser_clear(qz_http_parser_t *parser);
QZ_API void qz_http_parser_free(qz_http_parser_t *parser);
QZ_API int32_t qz_http_parser_status(qz_http_parser_t *parser);
/* A run with no bytes (len 0) is the end of the input: it ends a body that
 * runs to the close. qz_http_parse_input takes an empty input alike. */
QZ_API int qz_http_parser_execute(qz_http_parser_t *parser, qz_http_t **http, const char *bytes, size_t len,
                                  size_t *parsed);
QZ_API int qz_http_parse_input(qz_http_parser_t *parser, qz_http_t **http, qz_module_input_t *input);
QZ_API const char *qz_http_parser_errmsg(qz_http_parser_t *parser);
QZ_API uint32_t qz_http_parser_nread(qz_http_parser_t *parser);

QZ_API void qz_http_input_ctx_init(qz_module_input_t *input);
QZ_API qz_http_input_ctx_t *qz_http_input_ctx_get(qz_module_input_t *input);

#ifdef __cplusplus
}
#endif

#endif /* QZ_QZ_HTTP_H */
