/*
 * libqz: the host library interface that plug-ins call.
 *
 * Everything here is C. The exception frame macros need a C++ compiler
 * (the stand-in host builds its exceptions on C++ exceptions).
 *
 * Every source file that uses the logging, assertion, exception or panic
 * macros defines QZ_LOGMODULE (its log-source number) before including this.
 */
#ifndef QZ_QZ_H
#define QZ_QZ_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <apr_general.h>
#include <apr_hash.h>
#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>

#define QZ_API __attribute__((visibility("default")))
#define QZ_EXPORT __attribute__((visibility("default")))

#if defined(__GNUC__)
#define QZ_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QZ_PRINTF(f, a)
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int qz_bool_t;

typedef struct qz_module_t qz_module_t;
typedef struct qz_event_t qz_event_t;
typedef struct qz_record_t qz_record_t;
typedef struct qz_value_t qz_value_t;
typedef struct qz_string_t qz_string_t;
typedef struct qz_module_input_t qz_module_input_t;
typedef struct qz_module_output_t qz_module_output_t;
typedef struct qz_exception_t qz_exception_t;
typedef struct qz_directive_t qz_directive_t;
typedef struct qz_module_descriptor_t qz_module_descriptor_t;
typedef struct qz_module_exports_t qz_module_exports_t;
typedef struct qz_api_declaration_t qz_api_declaration_t;
typedef struct qz_logqueue_t qz_logqueue_t;
typedef struct qz_log_tag_t qz_log_tag_t;
typedef struct qz_ctx_t qz_ctx_t;
typedef struct brolk_t brolk_t;
typedef struct qz_input_func_decl_t qz_input_func_decl_t;
typedef struct qz_expr_eval_ctx_t qz_expr_eval_ctx_t;

/* Objects of the common code that the module record refers to. */
typedef struct qz_tcp_t qz_tcp_t;
typedef struct qz_http_auth_t qz_http_auth_t;

/* ------------------------------------------------------------------ */
/* Intrusive doubly linked lists                                      */

#define QZ_DLIST_HEAD(name, type)                                                                                      \
    struct name {                                                                                                      \
        type *first;                                                                                                   \
        type *last;                                                                                                    \
    }
#define QZ_DLIST_ENTRY(type)                                                                                           \
    struct {                                                                                                           \
        type *next;                                                                                                    \
        type *prev;                                                                                                    \
    }
#define QZ_DLIST_INIT(head)                                                                                            \
    do {                                                                                                               \
        (head)->first = NULL;                                                                                          \
        (head)->last = NULL;                                                                                           \
    } while (0)
#define QZ_DLIST_FIRST(head) ((head)->first)
#define QZ_DLIST_LAST(head) ((head)->last)
#define QZ_DLIST_EMPTY(head) ((head)->first == NULL)
#define QZ_DLIST_NEXT(elm, field) ((elm)->field.next)
#define QZ_DLIST_PREV(elm, field) ((elm)->field.prev)
#define QZ_DLIST_INSERT_TAIL(head, elm, field)                                                                         \
    do {                                                                                                               \
        (elm)->field.next = NULL;                                                                                      \
        (elm)->field.prev = (head)->last;                                                                              \
        if ((head)->last != NULL)                                                                                      \
            (head)->last->field.next = (elm);                                                                          \
        else                                                                                                           \
            (head)->first = (elm);                                                                                     \
        (head)->last = (elm);                                                                                          \
    } while (0)
#define QZ_DLIST_INSERT_HEAD(head, elm, field)                                                                         \
    do {                                                                                                               \
        (elm)->field.prev = NULL;                                                                                      \
        (elm)->field.next = (head)->first;                                                                             \
        if ((head)->first != NULL)                                                                                     \
            (head)->first->field.prev = (elm);                                                                         \
        else                                                                                                           \
            (head)->last = (elm);                                                                                      \
        (head)->first = (elm);                                                                                         \
    } while (0)
#define QZ_DLIST_INSERT_AFTER(head, listelm, elm, field)                                                               \
    do {                                                                                                               \
        (elm)->field.prev = (listelm);                                                                                 \
        (elm)->field.next = (listelm)->field.next;                                                                     \
        if ((listelm)->field.next != NULL)                                                                             \
            (listelm)->field.next->field.prev = (elm);                                                                 \
        else                                                                                                           \
            (head)->last = (elm);                                                                                      \
        (listelm)->field.next = (elm);                                                                                 \
    } while (0)
#define QZ_DLIST_INSERT_BEFORE(head, listelm, elm, field)                                                              \
    do {                                                                                                               \
        (elm)->field.next = (listelm);                                                                                 \
        (elm)->field.prev = (listelm)->field.prev;                                                                     \
        if ((listelm)->field.prev != NULL)                                                                             \
            (listelm)->field.prev->field.next = (elm);                                                                 \
        else                                                                                                           \
            (head)->first = (elm);                                                                                     \
        (listelm)->field.prev = (elm);                                                                                 \
    } while (0)
#define QZ_DLIST_REMOVE(head, elm, field)                                                                              \
    do {                                                                                                               \
        if ((elm)->field.next != NULL)                                                                                 \
            (elm)->field.next->field.prev = (elm)->field.prev;                                                         \
        else                                                                                                           \
            (head)->last = (elm)->field.prev;                                                                          \
        if ((elm)->field.prev != NULL)                                                                                 \
            (elm)->field.prev->field.next = (elm)->field.next;                                                         \
        else                                                                                                           \
            (head)->first = (elm)->field.next;                                                                         \
        (elm)->field.next = NULL;                                                                                      \
        (elm)->field.prev = NULL;                                                                                      \
    } while (0)

/* ------------------------------------------------------------------ */
/* Constants                                                          */

#define QZ_API_VERSION 5

#define QZ_MODULE_TYPE_INPUT 1
#define QZ_MODULE_TYPE_OUTPUT 4

#define QZ_MODULE_STATUS_STOPPED 1
#define QZ_MODULE_STATUS_PAUSED 2
#define QZ_MODULE_STATUS_RUNNING 3

#define QZ_LOGLEVEL_DEBUG 1
#define QZ_LOGLEVEL_INFO 2
#define QZ_LOGLEVEL_WARNING 3
#define QZ_LOGLEVEL_ERROR 4

#define QZ_EVENT_POLL 1
#define QZ_EVENT_READ 3
#define QZ_EVENT_WRITE 4
#define QZ_EVENT_RECONNECT 5
#define QZ_EVENT_DISCONNECT 6
#define QZ_EVENT_DATA_AVAILABLE 7
#define QZ_EVENT_MODULE 12
#define QZ_EVENT_TCP_IDLE_DETECT 20

#define QZ_VALUE_TYPE_INTEGER 1
#define QZ_VALUE_TYPE_STRING 2
#define QZ_VALUE_TYPE_DATETIME 3
#define QZ_VALUE_TYPE_BOOLEAN 5
#define QZ_VALUE_TYPE_BINARY 8
#define QZ_VALUE_TYPE_IPADDR 9
#define QZ_VALUE_TYPE_ARRAY 10
#define QZ_VALUE_TYPE_MAP 11
#define QZ_VALUE_TYPE_UNKNOWN 12

#define QZ_API_KIND_PROCEDURE 2
#define QZ_API_KIND_FUNCTION 3

#define QZ_EXPR_TYPE_VALUE 1

/* Kinds of a per-connection descriptor. */
#define QZ_DESC_NONE 0
#define QZ_DESC_SOCKET 1
#define QZ_DESC_FILE 2

/* Size of the buffer that qz_date_to_string writes. */
#define QZ_DATE_BUFSIZE 50

/* Default size of input and output buffers of a module. */
#define QZ_DEFAULT_BUFSIZE 65000

/* ------------------------------------------------------------------ */
/* Strings                                                            */

struct qz_string_t {
    char *buf;      /* always NUL-terminated after len bytes */
    size_t bufsize; /* capacity of buf */
    uint32_t len;
    uint32_t flags; /* host-private */
};

QZ_API qz_string_t *qz_string_new(void);
QZ_API qz_string_t *qz_string_create(const char *text, int64_t len);
QZ_API qz_string_t *qz_string_create_throw(const char *text, int64_t len);
QZ_API qz_string_t *qz_string_pooled_create_throw(apr_pool_t *pool, const char *text, int64_t len);
QZ_API qz_string_t *qz_string_new_size_throw(size_t size);
QZ_API void qz_string_free(qz_string_t *str);
QZ_API qz_string_t *qz_string_clone(const qz_string_t *str);
QZ_API qz_string_t *qz_string_append(qz_string_t *str, const char *text, int64_t len);
QZ_API qz_string_t *qz_string_prepend(qz_string_t *str, const char *text, int64_t len);
QZ_API qz_string_t *qz_string_set(qz_string_t *str, const char *text, int64_t len);
QZ_API qz_string_t *qz_string_set_throw(qz_string_t *str, const char *text, int64_t len);
QZ_API qz_string_t *qz_string_sprintf(qz_string_t *str, const char *fmt, ...) QZ_PRINTF(2, 3);
QZ_API qz_string_t *qz_string_sprintf_append(qz_string_t *str, const char *fmt, ...) QZ_PRINTF(2, 3);
QZ_API void qz_string_escape(qz_string_t *str);
QZ_API void qz_string_escape_json(qz_string_t *str);
QZ_API void qz_string_escape_char(qz_string_t *str, char c);
QZ_API void qz_string_strip_crlf(qz_string_t *str);
QZ_API int qz_string_split(const char *text, const char *sep, qz_string_t **first, qz_string_t **rest, int mode);

/* ------------------------------------------------------------------ */
/* Values                                                             */

typedef struct qz_value_array_t {
    qz_value_t **elts;
    uint32_t nelts;
    uint32_t nalloc;
} qz_value_array_t;

typedef struct qz_value_pair_t {
    struct qz_value_pair_t *next;
    char *key;
    qz_value_t *value;
} qz_value_pair_t;

typedef struct qz_value_map_t {
    qz_value_pair_t *first;
    qz_value_pair_t *last;
    uint32_t count;
    void *index; /* the host's own lookup by key; NULL while the map is small */
} qz_value_map_t;

typedef struct qz_value_ipaddr_t {
    uint8_t addr[16];
    int32_t family; /* AF_INET or AF_INET6 */
} qz_value_ipaddr_t;

typedef struct qz_value_binary_t {
    uint8_t *data;
    uint32_t len;
} qz_value_binary_t;

struct qz_value_t {
    int32_t type;
    int32_t defined;
    union {
        int64_t integer;
        qz_string_t *string;
        apr_time_t datetime;
        int32_t boolean;
        qz_value_binary_t binary;
        qz_value_ipaddr_t ipaddr;
        qz_value_array_t *array;
        qz_value_map_t *map;
        qz_value_t *ref;
    } v;
};

QZ_API qz_value_t *qz_value_new(int type);
QZ_API qz_value_t *qz_value_new_undef(int type);
QZ_API qz_value_t *qz_value_new_map(void);
QZ_API qz_value_t *qz_value_new_array(void);
QZ_API qz_value_t *qz_value_new_string_n(const char *text, int64_t len);
QZ_API qz_value_t *qz_value_new_integer(int64_t value);
QZ_API qz_value_t *qz_value_new_boolean(int value);
QZ_API qz_value_t *qz_value_new_datetime(apr_time_t t);
/* Frees a value made by qz_value_new*, qz_value_clone(NULL, ...) or
 * qz_value_from_string; harmless on one a record has taken over. */
QZ_API void qz_value_free(qz_value_t *value);
/* Releases the payload of a value that lives elsewhere (stack, record). */
QZ_API void qz_value_kill(qz_value_t *value);
QZ_API qz_value_t *qz_value_clone(qz_value_t *dst, const qz_value_t *src);
QZ_API qz_value_t *qz_value_map_set(qz_value_t *map, const qz_value_t *value, const char *key);
QZ_API qz_value_t *qz_value_map_get(const qz_value_t *map, const char *key);
QZ_API qz_value_t *qz_value_array_get(const qz_value_t *array, uint32_t index);
QZ_API qz_value_t *qz_value_array_push(qz_value_t *array, const qz_value_t *value);
QZ_API uint32_t qz_value_containersize(const qz_value_t *value);
/* Raises when the text does not convert to the type. */
QZ_API qz_value_t *qz_value_from_string(const char *text, int type);
QZ_API int64_t qz_value_parse_int(const char *text);
QZ_API const qz_value_t *qz_value_real_value(const qz_value_t *value);
/* Heap text (free() it), or NULL for an undefined value. */
QZ_API char *qz_value_to_string(const qz_value_t *value);
QZ_API const char *qz_value_type_to_string(int type);

/* ------------------------------------------------------------------ */
/* Records                                                            */

typedef struct qz_record_field_t {
    struct qz_record_field_t *next;
    char *name;
    qz_value_t value;
} qz_record_field_t;

struct qz_record_t {
    qz_record_t *next;
    qz_record_t *prev;
    qz_record_field_t *fields; /* in insertion order */
    qz_record_field_t *fields_last;
    qz_string_t *raw_event; /* the string of the raw_event field; always present */
    uint64_t host_seq;      /* host-private */
};

QZ_API qz_record_t *qz_record_new(void);
QZ_API void qz_record_free(qz_record_t *record);
QZ_API qz_record_t *qz_record_clone(const qz_record_t *record);
QZ_API void qz_record_set_string(qz_record_t *record, const char *name, const char *text);
QZ_API void qz_record_set_string_n(qz_record_t *record, const char *name, const char *text, int64_t len);
QZ_API void qz_record_set_integer(qz_record_t *record, const char *name, int64_t value);
QZ_API void qz_record_set_boolean(qz_record_t *record, const char *name, int value);
QZ_API void qz_record_set_datetime(qz_record_t *record, const char *name, apr_time_t t);
/* Parses text as a value of the given type; raises when it does not convert. */
QZ_API void qz_record_set_from_string(qz_record_t *record, const char *name, const char *text, int type);
/* Stores the value under the name; "raw_event" replaces the raw text. The
 * record takes the value over:
 *  - a value made by qz_value_new*, qz_value_clone(NULL, ...) or
 *    qz_value_from_string is the record's afterwards, payload and struct: the
 *    caller does not touch it again (a qz_value_free right after is harmless);
 *  - any other value (on the stack, inside a struct) keeps its struct: its
 *    payload moves into the record and it is left undefined and empty. */
QZ_API void qz_record_set_field_value(qz_record_t *record, const char *name, qz_value_t *value);
QZ_API const qz_value_t *qz_record_get_field(const qz_record_t *record, const char *name);
QZ_API int qz_record_delete_field(qz_record_t *record, const char *name);
/* Builds the raw text from the fields: Name=value pairs separated by blanks. */
QZ_API void qz_record_set_raw_event(qz_record_t *record);
/* One JSON object, no newline; the caller frees the string. */
QZ_API qz_string_t *qz_record_to_json_line(const qz_record_t *record);
/* Bytes the record holds, for queue accounting. */
QZ_API uint64_t qz_record_size(const qz_record_t *record);

/* ------------------------------------------------------------------ */
/* Configuration directives                                           */

struct qz_directive_t {
    char *directive; /* keyword as written */
    char *args;      /* argument text, writable, lives as long as the module */
    qz_directive_t *next;
    const char *cfgfile; /* source file */
    int line;            /* source line */
    int flags;           /* passed through unchanged to the expression parser */
};

QZ_API void _qz_conf_error(const qz_directive_t *directive, const char *file, int line, const char *func,
                           const char *fmt, ...) QZ_PRINTF(5, 6) __attribute__((noreturn));
QZ_API void _qz_conf_warn(const qz_directive_t *directive, const char *fmt, ...) QZ_PRINTF(2, 3);
QZ_API void qz_cfg_boolean(const qz_directive_t *directive, int *value);
QZ_API void qz_cfg_eval_boolean_directive(const qz_directive_t *directive, int a, int b, int *aux, int *value);
QZ_API char *qz_cfg_unquote_string(const char *text, apr_pool_t *pool);
/* Returns the port (0 when none); host points into the argument, not NUL-terminated at its end. */
QZ_API uint16_t qz_cfg_host_and_port(const qz_directive_t *directive, const char **host, size_t *len);
QZ_API uint16_t qz_cfg_port(const qz_directive_t *directive);
QZ_API const char *qz_cfg_get_value(const qz_directive_t *directives, const char *name);
QZ_API void qz_cfg_get_boolean(const qz_directive_t *directives, const char *name, int *value);
QZ_API const qz_directive_t *qz_cfg_get_directive(const qz_directive_t *directives, const char *name);
QZ_API qz_bool_t qz_module_common_keyword(const char *keyword);

/* Heap text (free() it) in *text, or NULL. Returns TRUE when found. */
QZ_API qz_bool_t qz_config_cache_get_string(const char *module, const char *key, char **text);
QZ_API void qz_config_cache_set_string(const char *module, const char *key, const char *text);
QZ_API void qz_config_cache_flush(void);

#define QZ_CONF_ERROR(directive, ...) _qz_conf_error((directive), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QZ_CONF_WARN(directive, ...) _qz_conf_warn((directive), __VA_ARGS__)

/* ------------------------------------------------------------------ */
/* Global context                                                     */

struct qz_ctx_t {
    apr_pool_t *pool;        /* the global pool */
    apr_time_t idle_timeout; /* default ConnectionIdleTimeout, us; 0: never */
    int loglevel;
    char *cachedir; /* NULL or empty: none */
    int escape_glob_patterns;
    char *moduledir;
    char *logfile;
};

struct brolk_t {
    apr_pool_t *pool;
    apr_thread_mutex_t **openssl_locks;
    int32_t openssl_initialized;
    const char *hostname;
    const char *hostname_fqdn;
};

QZ_API qz_ctx_t *qz_ctx_get(void);
QZ_API brolk_t *brolk_get(void);

/* ------------------------------------------------------------------ */
/* Diagnostics                                                        */

QZ_API void qz_log(int flags, int level, int logsource, const char *fmt, ...) QZ_PRINTF(4, 5);
QZ_API void qz_logv(int flags, int level, int logsource, const char *fmt, va_list ap);
QZ_API void qz_log_aprerror(apr_status_t status, int level, int logsource, const char *fmt, ...) QZ_PRINTF(4, 5);
QZ_API char *qz_strerror(apr_status_t status, char *buf, size_t bufsize);
/* name, value, ..., NULL, NULL */
QZ_API qz_log_tag_t *qz_log_tags(const char *name, const char *value, ...);
QZ_API void qz_log_tag(qz_log_tag_t *tags, int flags, int level, int logsource, const char *fmt, ...) QZ_PRINTF(5, 6);
QZ_API void qz_assertion_failed(int logsource, const char *file, int line, const char *func, const char *expr);
QZ_API void _qz_panic(const char *file, int line, const char *func, int logsource, const char *fmt, ...) QZ_PRINTF(5, 6)
    __attribute__((noreturn));
QZ_API extern const size_t qz_logbuf_size;

/* ------------------------------------------------------------------ */
/* Exceptions                                                         */

#define QZ_EXCEPTION_MAX_MSGS 4
#define QZ_EXCEPTION_MSG_LEN 1024

struct qz_exception_t {
    char msg[QZ_EXCEPTION_MAX_MSGS][QZ_EXCEPTION_MSG_LEN]; /* msg[0] is the thrown text */
    int num_msg;
    const char *file;
    int line;
    const char *func;
    apr_status_t status;
    char expr[256]; /* failed expression or call, may be empty */
    int logsource;
};

typedef struct qz_exception_context_t {
    int depth; /* number of frames installed: 0 means no handler */
    int caught;
    qz_exception_t exception;
} qz_exception_context_t;

QZ_API qz_exception_context_t *qz_get_exception_context(void);
QZ_API void qz_exception_init(qz_exception_t *e, const char *expr, const char *file, int line, const char *func,
                              apr_status_t status, const char *fmt, ...) QZ_PRINTF(7, 8);
/* Throws e to the innermost frame, or logs it as uncaught and panics. */
QZ_API void qz_exception_throw(int logsource, const qz_exception_t *e) __attribute__((noreturn));
QZ_API void qz_exception_throw_new(int logsource, const char *expr, const char *file, int line, const char *func,
                                   apr_status_t status, const char *fmt, ...) QZ_PRINTF(7, 8) __attribute__((noreturn));
/* Passes a caught exception on, adding a message when fmt is not NULL. */
QZ_API void qz_exception_rethrow(const qz_exception_t *e, const char *file, int line, const char *func, const char *fmt,
                                 ...) __attribute__((noreturn));
QZ_API const char *qz_exception_get_message(const qz_exception_t *e, int index);
QZ_API void qz_log_exception(int logsource, const qz_exception_t *e, const char *fmt, ...);
QZ_API void qz_exception_frame_enter(void);
QZ_API void qz_exception_frame_leave(void);

/* ------------------------------------------------------------------ */
/* Pools, lock, termination                                           */

/* A child of parent, or of the global pool when parent is NULL. */
QZ_API apr_pool_t *qz_pool_create_child(apr_pool_t *parent);
/* A new root pool that the caller destroys. */
QZ_API apr_pool_t *qz_pool_create_core(void);
QZ_API void qz_lock(void);
QZ_API void qz_unlock(void);
QZ_API int is_brolk_terminate_req(void);

/* ------------------------------------------------------------------ */
/* Input readers and per-connection records                           */

typedef qz_record_t *(*qz_input_reader_func_t)(qz_module_input_t *input, void *data);

struct qz_input_func_decl_t {
    const char *name;
    qz_input_reader_func_t func;
    void *data;
};

struct qz_module_input_t {
    apr_pool_t *pool;
    struct {
        int type; /* QZ_DESC_* */
        union {
            apr_socket_t *s;
            apr_file_t *f;
        };
    } desc;
    qz_module_t *module;
    char *buf;
    uint32_t bufsize;
    uint32_t bufstart; /* offset of the first unconsumed byte */
    uint32_t buflen;   /* unconsumed bytes */
    int stalled;       /* a reader needs more bytes */
    void *ctx;         /* per-input state of the module */
    qz_input_func_decl_t *inputfunc;
    char *name;
    apr_hash_t *data; /* named data, host-private */
};

struct qz_module_output_t {
    apr_pool_t *pool;
    qz_module_t *module;
    char *buf;
    size_t bufsize;
    size_t bufstart; /* offset of the first unsent byte */
    size_t buflen;   /* unsent bytes */
    void *data;      /* copied from the module record's output_data */
};

#define QZ_BUFFER_AVAIL(output) ((output)->bufsize - (output)->bufstart - (output)->buflen)

QZ_API qz_module_input_t *qz_module_input_new(qz_module_t *module, apr_pool_t *pool);
QZ_API qz_module_output_t *qz_module_output_new(qz_module_t *module, apr_pool_t *pool);
QZ_API qz_module_output_t *qz_module_output_new_ex(qz_module_t *module, apr_pool_t *pool, size_t size);
QZ_API void qz_module_output_free(qz_module_output_t *output);
QZ_API void *qz_module_input_data_get(qz_module_input_t *input, const char *key);
QZ_API void qz_module_input_data_set(qz_module_input_t *input, const char *key, void *value);
QZ_API void qz_module_input_name_set(qz_module_input_t *input, const char *name);
QZ_API qz_input_func_decl_t *qz_module_input_func_lookup(const char *name);

/* ------------------------------------------------------------------ */
/* Module record, descriptor, exports                                 */

struct qz_module_t {
    apr_pool_t *pool;
    const char *name;
    qz_directive_t *directives;
    void *config;            /* private record of the module */
    qz_tcp_t *tcp;           /* transport object of a network module */
    int type;                /* QZ_MODULE_TYPE_* */
    int priority;            /* copied into every event the module posts */
    qz_module_input_t input; /* input buffer, its pool and the input reader */
    size_t output_bufsize;   /* growth step of output records (output modules) */
    void *output_data;       /* copied into every connection output record */
    int32_t lifecycle_log;   /* 1: lifecycle messages even for a quiet transport */
    apr_time_t empty_poll_start;
    qz_http_auth_t *http_auth;
    qz_logqueue_t *queue; /* the module's record queue (outputs), or NULL */
    const qz_module_descriptor_t *descriptor;
    void *host; /* host-private */
};

typedef int (*qz_module_config_func_t)(qz_module_t *module);
typedef void (*qz_module_func_t)(qz_module_t *module);
typedef void (*qz_module_event_func_t)(qz_module_t *module, qz_event_t *event);

struct qz_module_descriptor_t {
    int32_t api_version;
    int32_t type;
    const char *capability;
    qz_module_config_func_t config;
    qz_module_func_t start;
    qz_module_func_t stop;
    qz_module_func_t pause;
    qz_module_func_t resume;
    qz_module_func_t init;
    qz_module_func_t shutdown;
    qz_module_event_func_t event;
    void *reserved;
    qz_module_exports_t *exports;
};

/* The daemon steps through arrays of these: the layout is fixed (72 bytes on
 * x86-64). A procedure's argument count is argc_or_rettype; a function's
 * arguments are its arg_names up to the first NULL (none when NULL). */
struct qz_api_declaration_t {
    void *reserved[3]; /* left zero */
    const char *name;
    int kind; /* QZ_API_KIND_* */
    void *entry;
    int argc_or_rettype; /* procedure: argument count; function: return type */
    const char *const *arg_names;
    const int *arg_types;
};

struct qz_module_exports_t {
    int num_funcs;
    qz_api_declaration_t *funcs;
    int num_procs;
    qz_api_declaration_t *procs;
};

struct qz_expr_eval_ctx_t {
    qz_module_t *module; /* the calling module */
    qz_record_t *record;
    void *reserved;
};

/* The handler that receives event 20 in every network plug-in. */
typedef void (*qz_event_tcp_idle_detect_func_t)(qz_module_t *module);

/* ------------------------------------------------------------------ */
/* Events                                                             */

struct qz_event_t {
    qz_module_t *module;
    int type;
    int delayed;     /* 1: due at time; 0: due now */
    apr_time_t time; /* us */
    void *data;
    int subtype;
    int priority;
    uint64_t seq; /* host-private */
    int queued;   /* host-private */
};

QZ_API qz_event_t *qz_event_new(void);
/* The host owns the event afterwards; NULL when refused (the event is freed). */
QZ_API qz_event_t *qz_event_add(qz_event_t *event);
QZ_API void qz_event_remove(qz_event_t *event);
QZ_API void qz_event_free(qz_event_t *event);
QZ_API void qz_module_remove_events_by_type(qz_module_t *module, int type);
QZ_API void qz_module_remove_events_by_data(qz_module_t *module, void *data);
QZ_API int qz_module_get_status(const qz_module_t *module);
QZ_API void qz_module_add_poll_event_ex(qz_module_t *module, apr_interval_time_t delay);
QZ_API void qz_module_data_available(qz_module_t *module);

/* ------------------------------------------------------------------ */
/* Poll set                                                           */

#define QZ_POLL_REQEVENTS_KEY "reqevents"

QZ_API void qz_module_pollset_init(qz_module_t *module);
/* Adds the socket or changes its mask; the mask is kept as an apr_int16_t in the socket's data "reqevents". */
QZ_API void qz_module_pollset_add_socket(qz_module_t *module, apr_socket_t *sock, apr_int16_t reqevents);
/* Harmless for a socket not in the set. */
QZ_API void qz_module_pollset_remove_socket(qz_module_t *module, apr_socket_t *sock);
/* Polls without blocking, posts read and write events; returns the number of ready sockets. */
QZ_API int qz_module_ps_poll(qz_module_t *module);
/* The same, and keeps the module's poll chain alive. */
QZ_API int qz_module_pollset_poll(qz_module_t *module, apr_interval_time_t timeout);

/* ------------------------------------------------------------------ */
/* Record flow                                                        */

/* The host takes the record (it is the host's either way); returns 1 when it
 * accepted it, 0 when it refused it (a route's output queue is full). */
QZ_API int qz_module_add_record_input(qz_module_t *module, qz_module_input_t *input, qz_record_t *record);
/* Records of the current batch one after another, removing none; NULL ends the batch. */
QZ_API qz_record_t *qz_module_logqueue_peek_batch_record(qz_module_t *module, qz_record_t *prev);
QZ_API void qz_module_logqueue_remove(qz_module_t *module, qz_record_t *record);
QZ_API uint64_t qz_logqueue_size_bytes(qz_logqueue_t *queue);

/* ------------------------------------------------------------------ */
/* Dates, sockets                                                     */

/* Returns 0 on success; NULL format: "YYYY-MM-DD hh:mm:ss" in local time. */
QZ_API int qz_date_to_string(char *buf, const char *format, size_t *len, apr_time_t t);
QZ_API int qz_date_parse_iso(apr_time_t *t, const char *text, const char **end, void *reserved);
/* The same over len bytes that need no NUL (a parser's slice of a buffer);
 * *end points into text. */
QZ_API int qz_date_parse_iso_n(apr_time_t *t, const char *text, size_t len, const char **end);
QZ_API apr_status_t qz_socket_connect(apr_socket_t *sock, apr_sockaddr_t *sa);
/* ipv6 non-zero: tells whether host is an IPv6 literal; else an IPv4 literal. */
QZ_API int qz_inet_pton_validate(int ipv6, const char *host);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------ */
/* Convenience macros; files define QZ_LOGMODULE first.               */

#define QZ_LOG_DEBUG(...) qz_log(0, QZ_LOGLEVEL_DEBUG, QZ_LOGMODULE, __VA_ARGS__)
#define QZ_LOG_INFO(...) qz_log(0, QZ_LOGLEVEL_INFO, QZ_LOGMODULE, __VA_ARGS__)
#define QZ_LOG_WARNING(...) qz_log(0, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE, __VA_ARGS__)
#define QZ_LOG_ERROR(...) qz_log(0, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, __VA_ARGS__)

#define QZ_ASSERT(expr)                                                                                                \
    do {                                                                                                               \
        if (!(expr))                                                                                                   \
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, #expr);                                    \
    } while (0)

/* Checks and returns from the function when the check fails. */
#define QZ_ASSERT_RET(expr, ret)                                                                                       \
    do {                                                                                                               \
        if (!(expr)) {                                                                                                 \
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, #expr);                                    \
            return ret;                                                                                                \
        }                                                                                                              \
    } while (0)

#define QZ_PANIC(...) _qz_panic(__FILE__, __LINE__, __func__, QZ_LOGMODULE, __VA_ARGS__)

#define QZ_THROW(status, ...)                                                                                          \
    qz_exception_throw_new(QZ_LOGMODULE, NULL, __FILE__, __LINE__, __func__, (status), __VA_ARGS__)
/* Carries the text of the failed call or expression. */
#define QZ_THROW_EXPR(expr_text, status, ...)                                                                          \
    qz_exception_throw_new(QZ_LOGMODULE, (expr_text), __FILE__, __LINE__, __func__, (status), __VA_ARGS__)
/* Runs an APR call; raises with its text and status when it fails. */
#define QZ_CHECKERR(call)                                                                                              \
    do {                                                                                                               \
        apr_status_t qz_rv_ = (call);                                                                                  \
        if (qz_rv_ != APR_SUCCESS)                                                                                     \
            qz_exception_throw_new(QZ_LOGMODULE, #call, __FILE__, __LINE__, __func__, qz_rv_, "%s failed", #call);     \
    } while (0)
#define QZ_CHECKERR_MSG(call, ...)                                                                                     \
    do {                                                                                                               \
        apr_status_t qz_rv_ = (call);                                                                                  \
        if (qz_rv_ != APR_SUCCESS)                                                                                     \
            qz_exception_throw_new(QZ_LOGMODULE, #call, __FILE__, __LINE__, __func__, qz_rv_, __VA_ARGS__);            \
    } while (0)
#define QZ_RETHROW(e) qz_exception_rethrow((e), __FILE__, __LINE__, __func__, NULL)
#define QZ_RETHROW_MSG(e, ...) qz_exception_rethrow((e), __FILE__, __LINE__, __func__, __VA_ARGS__)

#ifdef __cplusplus
namespace qz {

/* What a throw carries. Its type information lives in libqz (key function),
 * so a throw in one plug-in is caught in the host or another plug-in. */
class QZ_API exception_box {
public:
    qz_exception_t e;
    exception_box();
    exception_box(const exception_box &);
    exception_box &operator=(const exception_box &);
    virtual ~exception_box();
    qz_exception_t *get() { return &e; }
};

/* A configuration error: leaves the module's config entry for the host. */
class QZ_API conf_error {
public:
    char message[2048];
    char file[512];
    int line;
    conf_error();
    conf_error(const conf_error &);
    virtual ~conf_error();
};

/* A frame installs a handler for its lifetime. */
class frame_guard {
public:
    frame_guard() { qz_exception_frame_enter(); }
    ~frame_guard() { qz_exception_frame_leave(); }
    frame_guard(const frame_guard &) = delete;
    frame_guard &operator=(const frame_guard &) = delete;
};

}  // namespace qz

/*
 * Exception frame:
 *
 *   QZ_TRY {
 *       ...
 *   } QZ_CATCH(e) {
 *       qz_log_exception(QZ_LOGMODULE, e, "...");
 *   } QZ_END_TRY;
 *
 * The handler is restored before the catch branch runs, so the branch may
 * throw again or end the configuration.
 */
/* Frames nest, so an inner guard hides the outer one on purpose. */
#define QZ_TRY                                                                                                         \
    {                                                                                                                  \
        try {                                                                                                          \
            _Pragma("GCC diagnostic push")                                                                             \
                _Pragma("GCC diagnostic ignored \"-Wshadow\"")::qz::frame_guard qz_try_guard_;                         \
        _Pragma("GCC diagnostic pop")
#define QZ_CATCH(e)                                                                                                    \
    }                                                                                                                  \
    catch (::qz::exception_box & qz_try_ex_)                                                                           \
    {                                                                                                                  \
        qz_exception_t *e = qz_try_ex_.get();                                                                          \
        (void)e;
#define QZ_END_TRY                                                                                                     \
    }                                                                                                                  \
    }
#endif /* __cplusplus */

#endif /* QZ_QZ_H */
