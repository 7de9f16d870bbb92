/*
 * JSON conversion: host records and values to JSON text and back, the JSON
 * object check, JSON path extraction and JSON objects as typed field lists.
 * Built on yajl 2.
 */
#ifndef QZ_JSON_H
#define QZ_JSON_H

#include <stdint.h>

#include <apr_pools.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

struct yajl_handle_t;

/* A key or name component: at most 499 bytes in a 500-byte buffer. */
#define QZ_JSON_KEY_SIZE 500
#define QZ_JSON_KEYSTACK_SIZE 1000

/* Readers refuse deeper nesting and longer texts, each with its own error. */
#define QZ_JSON_MAX_DEPTH 128
#define QZ_JSON_MAX_INPUT (32 * 1024 * 1024)

typedef struct qz_json_ctx_t {
    struct yajl_handle_t *hand;
    qz_string_t *tmpstr;
    qz_record_t *record;
    int32_t in_array;
    int32_t in_map;
    char *current_key;
    qz_string_t *keypath;
    int32_t flatten;
    int32_t unflatten;
    char *keystack[QZ_JSON_KEYSTACK_SIZE];
    int32_t keystack_ptr;
    int32_t key_pending;
    const char *dateformat;
    int32_t parse_date;
    int32_t detect_nested_json;
    int32_t include_hidden;
    int32_t split_records;
    struct {
        qz_record_t *first;
        qz_record_t *last;
    } records;
    const char *input_str;
    const char *raw_event;
} qz_json_ctx_t;

/* A node of the tree that writes dotted field names as nested objects. */
typedef struct qz_json_node_t {
    int32_t type;
    char key[QZ_JSON_KEY_SIZE];
    void *child; /* leaf: the qz_record_field_t; object member: its header node */
    struct qz_json_node_t *next;
} qz_json_node_t;

#define QZ_JSON_NODE_IS_HEADER(n) ((n)->type == 1 && (n)->child == NULL)
#define QZ_JSON_NODE_IS_FIELD(n) ((n)->type == 0 && (n)->child != NULL)

/* ---- Writers and the object check ---- */

/* TRUE when the text is exactly one JSON object; len < 0: NUL-terminated. */
QZ_API int qz_json_is_valid(const char *text, int64_t len);
QZ_API qz_string_t *qz_record_to_json(qz_json_ctx_t *ctx, int pretty);
QZ_API qz_string_t *qz_record_to_json_pooled(apr_pool_t *pool, qz_json_ctx_t *ctx, int pretty);
QZ_API qz_string_t *qz_record_to_json_string_ex(qz_record_t *record);
QZ_API qz_string_t *qz_record_to_json_pooled_string_ex(apr_pool_t *pool, qz_record_t *record);
/* The record's JSON text becomes its raw_event. */
QZ_API void qz_record_to_json_ex(qz_record_t *record);
/* Fills out (or a new heap string when out is NULL) and returns it. */
QZ_API qz_string_t *qz_value_to_json(const qz_value_t *value, qz_json_ctx_t *ctx, int pretty, qz_string_t *out);
QZ_API qz_string_t *qz_record_to_logs_json(apr_pool_t *pool, qz_json_ctx_t *ctx, qz_value_t *data, qz_value_t *body);
QZ_API qz_string_t *qz_record_to_application_logs_json(apr_pool_t *pool, qz_json_ctx_t *ctx, qz_value_t *data);

/* ---- JSON text into records ---- */

QZ_API void qz_json_init_context(qz_json_ctx_t *ctx);
QZ_API void qz_json_parse(qz_json_ctx_t *ctx, const char *text, int64_t len);
QZ_API void qz_json_free_context(qz_json_ctx_t *ctx);

/* ---- JSON text into one value ---- */

QZ_API qz_value_t *qz_json_value_parse(int parse_date, int parse_short_strings, const char *text, int64_t len);

/* ---- JSON path extraction ---- */

QZ_API void qz_jsonpath_extract(apr_pool_t *pool, const qz_string_t *json_string, const qz_string_t *json_path,
                                qz_string_t *retval, int16_t *failed);

/* ---- JSON objects as typed field lists ---- */

#define QZ_JSON_VALUE_BOOLEAN 1
#define QZ_JSON_VALUE_INTEGER 2
#define QZ_JSON_VALUE_DOUBLE 3
#define QZ_JSON_VALUE_STRING 4
#define QZ_JSON_VALUE_OBJECT 5

struct qz_jsondata_parser_ctx_t;

typedef struct qz_json_value_t {
    int32_t type;
    union {
        int32_t boolean;
        int64_t integer;
        double dbl;
        qz_string_t *string; /* NULL for a JSON null */
        struct qz_jsondata_parser_ctx_t *object;
    } v;
} qz_json_value_t;

typedef struct qz_jsondata_field_t {
    struct qz_jsondata_field_t *next;
    struct qz_jsondata_field_t *prev;
    char *key;
    qz_json_value_t *value;
} qz_jsondata_field_t;

typedef struct qz_jsondata_t {
    qz_jsondata_field_t *first;
    qz_jsondata_field_t *last;
} qz_jsondata_t;

typedef struct qz_jsondata_parser_ctx_t {
    qz_string_t *tmpstr;
    qz_jsondata_t *jsondata;
    int32_t in_array;
    int32_t in_map;
    char *key;
} qz_jsondata_parser_ctx_t;

QZ_API void qz_jsondata_parse(qz_jsondata_parser_ctx_t *ctx, const char *text, int64_t len);
QZ_API qz_json_value_t *qz_json_value_new(int type);
QZ_API void qz_jsondata_set_field_value(qz_jsondata_t *jsondata, const char *key, qz_json_value_t *value);
QZ_API void qz_json_value_kill(qz_json_value_t *value);
QZ_API void qz_json_value_free(qz_json_value_t *value);
QZ_API void qz_jsondata_free(qz_jsondata_t *jsondata);
QZ_API void qz_jsondata_parser_ctx_free(qz_jsondata_parser_ctx_t *ctx);

#ifdef __cplusplus
}
#endif

#endif /* QZ_JSON_H */
