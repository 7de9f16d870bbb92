/*
 * HTTP/1.1 messaging: the message model, URLs with target and proxy hosts,
 * Basic authentication, generation into a connection's output and parsing
 * from its input. Carried by every plug-in.
 */
#ifndef QZ_HTTP_H
#define QZ_HTTP_H

#include "qz/http_url.h"
#include "qz/qz.h"
#include "qz/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_HTTP_MESSAGE_REQUEST 1
#define QZ_HTTP_MESSAGE_RESPONSE 2
#define QZ_HTTP_MESSAGE_BODY_PART 3

#define QZ_HTTP_PARSE_REQUEST 1
#define QZ_HTTP_PARSE_RESPONSE 2

#define QZ_HTTP_COMPRESSION_NONE 0
#define QZ_HTTP_COMPRESSION_DEFLATE 1
#define QZ_HTTP_COMPRESSION_GZIP 2

/* content_length of a body whose end is the end of the connection's input. */
#define QZ_HTTP_LENGTH_UNKNOWN UINT64_MAX

/* Largest body a parsed message may carry unless the context says otherwise;
 * the bound counts inflated bytes. */
#define QZ_HTTP_MAX_BODY_DEFAULT (64u * 1024u * 1024u)

typedef struct qz_http_message_t qz_http_message_t;
typedef struct qz_http_buffer_t qz_http_buffer_t;
typedef struct qz_http_header_t qz_http_header_t;

typedef struct qz_http_path_t {
    qz_string_t *str; /* always begins with "/" */
    uint32_t ref_count;
} qz_http_path_t;

typedef struct qz_http_header_shared_t {
    qz_string_t *name;
    qz_string_t *value;
    uint32_t ref_count;
} qz_http_header_shared_t;

struct qz_http_header_t {
    QZ_DLIST_ENTRY(qz_http_header_t) link;
    qz_http_header_shared_t *shared;
};

typedef QZ_DLIST_HEAD(qz_http_headers_s, qz_http_header_t) qz_http_headers_t;

typedef void (*qz_http_free_func_t)(void *);

/* One body piece. An owned piece (free set) knows the capacity of its memory,
 * so bytes appended to it never overrun what was allocated. */
struct qz_http_buffer_t {
    QZ_DLIST_ENTRY(qz_http_buffer_t) link;
    char *data;
    uint32_t len;             /* never 0 in a list */
    void *owner;              /* handed to free; NULL: data itself */
    qz_http_free_func_t free; /* NULL: the bytes belong to someone else */
    size_t capacity;          /* bytes allocated at data for a piece that grows; 0 when unknown */
};

typedef QZ_DLIST_HEAD(qz_http_buffers_s, qz_http_buffer_t) qz_http_buffers_t;
typedef QZ_DLIST_HEAD(qz_http_messages_s, qz_http_message_t) qz_http_messages_t;

struct qz_http_message_t {
    QZ_DLIST_ENTRY(qz_http_message_t) link;
    int32_t type;
    int32_t is_output;
    union {
        struct {
            qz_string_t *method;
            qz_http_path_t *path;
            qz_value_t *header_map;
        } request;
        struct {
            uint16_t code;
            qz_string_t *status;
        } response;
    };
    qz_http_headers_t headers;
    qz_http_buffers_t body;
    qz_http_messages_t parts;
    int32_t has_authorization;
    qz_string_t *boundary;
    uint32_t opaque_size;
    void **opaque;
};

struct z_stream_s;

/* Per-connection state of generation and parsing (connection slot 0). */
typedef struct qz_http_ctx_t {
    qz_http_messages_t messages; /* open multipart messages, outermost first */
    qz_http_message_t *current;
    int32_t state; /* 0 head, 1 body */
    int32_t close;
    uint64_t content_length; /* QZ_HTTP_LENGTH_UNKNOWN: to the end of input */
    int32_t chunked;
    struct z_stream_s *decompress;
    qz_module_input_t *plain;
    int32_t q_identity;
    int32_t q_deflate;
    int32_t q_gzip;
    uint64_t max_body;    /* bound of a parsed body, inflated bytes counted */
    uint64_t body_bytes;  /* body bytes of the message being parsed */
    int32_t last_inflate; /* result of the last inflate round of this message */
    int32_t dropping;     /* the rest of the body (a multipart epilogue) is dropped */
    apr_pool_t *pool;     /* the connection's pool */
    /* Requests written and not yet answered, oldest first: for each, whether
     * its answer has no body (HEAD). Responses pair with them in order. */
    uint8_t *unanswered;
    uint32_t unanswered_first, unanswered_count, unanswered_size;
} qz_http_ctx_t;

typedef struct qz_http_url_info_t {
    qz_string_t *host;   /* Host header value, "host:port" */
    qz_string_t *path;   /* default request target */
    qz_string_t *origin; /* proxy entries: "scheme://host:port" of the target, put before a
                          * request's own path; NULL for a target */
} qz_http_url_info_t;

struct qz_http_auth_t {
    const char *user;
    const char *password;
    qz_string_t *basic_auth_header;
    qz_string_t *value;
};

typedef struct qz_http_compression_t {
    int32_t type;         /* QZ_HTTP_COMPRESSION_* */
    int32_t level;        /* -1 to 9 */
    int32_t memory_level; /* 1 to 9 */
} qz_http_compression_t;

typedef void (*qz_http_header_func_t)(qz_module_t *module, qz_http_header_parsed_t *parsed);

/* ---- header lists ---- */
QZ_EXPORT void qz_http_add_header(qz_http_headers_t *headers, qz_string_t *name, qz_string_t *value);
QZ_EXPORT void qz_http_add_header_parsed(qz_http_headers_t *headers, const qz_http_header_parsed_t *parsed);
QZ_EXPORT int qz_http_set_header(qz_http_headers_t *headers, qz_string_t *name, qz_string_t *value);
QZ_EXPORT int qz_http_set_header_parsed(qz_http_headers_t *headers, const qz_http_header_parsed_t *parsed);
QZ_EXPORT qz_bool_t qz_http_delete_header(qz_http_headers_t *headers, const qz_string_t *name);
QZ_EXPORT qz_string_t *qz_http_get_header_value(const qz_http_headers_t *headers, const char *name, uint32_t len);
QZ_EXPORT qz_bool_t qz_http_headers_copy_shared(qz_http_headers_t *dst, const qz_http_headers_t *src, int replace);
QZ_EXPORT void qz_http_headers_move_shared(qz_http_headers_t *dst, qz_http_headers_t *src, int replace);
QZ_EXPORT void qz_http_headers_clear(qz_http_headers_t *headers);
QZ_EXPORT void qz_http_header_release(qz_http_header_t *header);

/* ---- paths ---- */
QZ_EXPORT int qz_http_set_path(qz_http_path_t **where, qz_string_t *str);
QZ_EXPORT void qz_http_path_release(qz_http_path_t *path);

/* ---- messages ---- */
QZ_EXPORT qz_http_message_t *qz_http_message_new_request(qz_string_t *method, qz_http_path_t *path,
                                                         const qz_http_headers_t *headers);
QZ_EXPORT qz_http_message_t *qz_http_message_new_response(uint16_t code, qz_string_t *status,
                                                          const qz_http_headers_t *headers);
QZ_EXPORT qz_http_message_t *qz_http_message_new_body_part(const qz_http_headers_t *headers);
QZ_EXPORT void qz_http_message_free(qz_http_message_t *message);
QZ_EXPORT void qz_http_message_clear_body(qz_http_message_t *message);
QZ_EXPORT int qz_http_message_set_header(qz_http_message_t *message, qz_string_t *name, qz_string_t *value);
QZ_EXPORT void qz_http_message_append_buffer_ex(qz_http_message_t *message, const void *data, uint32_t len, void *owner,
                                                qz_http_free_func_t free_func);
QZ_EXPORT void qz_http_message_append_buffer(qz_http_message_t *message, void *data, uint32_t len);
QZ_EXPORT void qz_http_message_append_buffer_shared(qz_http_message_t *message, const void *data, uint32_t len);
QZ_EXPORT void qz_http_message_set_body_shared(qz_http_message_t *message, const void *data, uint32_t len);
QZ_EXPORT void qz_http_message_append_string(qz_http_message_t *message, qz_string_t *str, int shared);
QZ_EXPORT void qz_http_message_append_body_part(qz_http_message_t *message, qz_http_message_t *part);
QZ_EXPORT uint16_t qz_http_message_get_code(const qz_http_message_t *message);
QZ_EXPORT qz_string_t *qz_http_message_get_status(const qz_http_message_t *message);
QZ_EXPORT qz_string_t *qz_http_message_get_method(const qz_http_message_t *message);
QZ_EXPORT qz_http_path_t *qz_http_message_get_path(const qz_http_message_t *message);
QZ_EXPORT qz_string_t *qz_http_message_get_path_str(const qz_http_message_t *message);
QZ_EXPORT qz_string_t *qz_http_message_get_header_value(const qz_http_message_t *message, const char *name,
                                                        uint32_t len);
QZ_EXPORT qz_http_headers_t *qz_http_message_get_headers(qz_http_message_t *message);
QZ_EXPORT qz_http_message_t *qz_http_message_get_next_part(const qz_http_message_t *message,
                                                           const qz_http_message_t *part);
QZ_EXPORT uint32_t qz_http_message_get_body(const qz_http_message_t *message, const char **data);
QZ_EXPORT void qz_http_message_set_opaque_ptr(qz_http_message_t *message, uint32_t idx, void *value);
QZ_EXPORT void *qz_http_message_get_opaque_ptr(const qz_http_message_t *message, uint32_t idx);
QZ_EXPORT void qz_http_buffer_free(qz_http_buffer_t *buffer);
QZ_EXPORT uint32_t qz_http_message_append_input(qz_http_message_t *message, const char *data, uint32_t len);
QZ_EXPORT void qz_http_message_detach_buffers(qz_http_message_t *message);

/* ---- queues ---- */
QZ_EXPORT void qz_http_message_push(qz_http_messages_t *queue, qz_http_message_t *message);
QZ_EXPORT void qz_http_message_push_before(qz_http_messages_t *queue, qz_http_message_t *before,
                                           qz_http_message_t *message);
QZ_EXPORT qz_http_message_t *qz_http_message_pop(qz_http_messages_t *queue);
QZ_EXPORT void qz_http_messages_clear(qz_http_messages_t *queue);

/* ---- per-connection context ---- */
QZ_EXPORT qz_http_ctx_t *qz_http_ctx_create(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT void qz_http_ctx_reset(qz_http_ctx_t *ctx);
QZ_EXPORT apr_status_t qz_http_ctx_cleanup(void *ctx);
/* The connection's context, made on first use. */
QZ_EXPORT qz_http_ctx_t *qz_http_ctx_get(qz_module_t *module, apr_socket_t *sock);
/* Bound of a parsed body on this connection (0: the default). */
QZ_EXPORT void qz_http_ctx_set_max_body(qz_http_ctx_t *ctx, uint64_t max_body);

/* ---- URLs, targets, proxies, Basic authentication ---- */
QZ_EXPORT void qz_http_init(qz_tcp_t *tcp);
QZ_EXPORT void qz_http_parse_url(char *text, qz_http_url_t *url);
QZ_EXPORT qz_tcp_host_t *qz_http_add_url_parsed(qz_tcp_t *tcp, const qz_http_url_t *url);
QZ_EXPORT qz_tcp_host_t *qz_http_add_url_parsed_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist,
                                                   const qz_http_url_t *url);
QZ_EXPORT qz_tcp_host_t *qz_http_add_proxy(qz_tcp_t *tcp, const char *hostname, int64_t len, uint16_t port);
QZ_EXPORT qz_tcp_host_t *qz_http_add_proxy_ex(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, const char *hostname,
                                              int64_t len, uint16_t port);
QZ_EXPORT qz_tcp_host_t *qz_http_hostlist_add_host(qz_tcp_t *tcp, qz_tcp_hostlist_t *hostlist, int list_id,
                                                   qz_tcp_host_t *insert_after, const char *name, int64_t len,
                                                   uint16_t port, int no_ssl);
QZ_EXPORT qz_bool_t qz_http_config_keyword(qz_module_t *module, qz_directive_t *directive);
QZ_EXPORT void qz_http_release_http_auth_config(qz_module_t *module);
QZ_EXPORT qz_http_auth_t *qz_http_auth_new(apr_pool_t *pool);

/* ---- generation ---- */
QZ_EXPORT int qz_http_fill_output(qz_module_t *module, apr_socket_t *sock, qz_http_messages_t *queue, int all,
                                  const qz_http_compression_t *compression);
QZ_EXPORT int qz_http_message_fill_output(qz_module_t *module, apr_socket_t *sock, qz_http_message_t *message,
                                          const qz_http_compression_t *compression);

/* ---- parsing ---- */
QZ_EXPORT qz_http_message_t *qz_http_parse_response(qz_module_t *module, apr_socket_t *sock,
                                                    qz_http_header_func_t callback, int discard);
QZ_EXPORT qz_http_message_t *qz_http_parse_request(qz_module_t *module, apr_socket_t *sock,
                                                   qz_http_header_func_t callback, int discard);
QZ_EXPORT qz_http_message_t *qz_http_parse_message(qz_module_t *module, apr_socket_t *sock, int mode,
                                                   qz_http_header_func_t callback, int discard);
QZ_EXPORT void qz_http_parse_header(const char *text, qz_http_header_parsed_t *parsed);
QZ_EXPORT void qz_http_parsing_error(qz_http_ctx_t *ctx, const char *fmt, ...) QZ_PRINTF(2, 3)
    __attribute__((noreturn));
QZ_EXPORT qz_module_input_t *qz_http_get_input(qz_module_t *module, apr_socket_t *sock, qz_http_ctx_t *ctx,
                                               qz_module_input_t *input);
QZ_EXPORT int qz_http_dechunk_input(qz_http_ctx_t *ctx, qz_module_input_t *input);

/* ---- procedure arguments (the host's argument list, qz/expr.h) ---- */
typedef struct qz_expr_list_t qz_expr_list_t;
QZ_EXPORT int qz_expr_eval_set_http_request_path(qz_expr_eval_ctx_t *eval_ctx, qz_http_path_t **path,
                                                 qz_expr_list_t *args);
/* Refuses names that are not tokens, control characters in values, and the
 * headers the layer writes itself (Host, Content-Length, Transfer-Encoding). */
QZ_EXPORT int qz_expr_eval_add_http_header(qz_expr_eval_ctx_t *eval_ctx, qz_http_headers_t *headers,
                                           qz_expr_list_t *args);

/* ---- request header map and dump ---- */
QZ_EXPORT qz_value_t *qz_http_request_headers_to_value(const qz_http_message_t *request);
QZ_EXPORT qz_value_t *qz_http_request_get_header(const qz_http_message_t *request, const char *key);
/* Authorization values are never shown. */
QZ_EXPORT char *qz_http_message_to_string(const qz_http_message_t *message, apr_pool_t *pool);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace qz::http {
/* A peer's text as it may be logged: what follows "Authorization:" (and
 * "Proxy-Authorization:") on its line, and the credential of a "SharedKey" or
 * "SharedKeyLite" scheme wherever it stands, replaced by "[redacted]". */
std::string redact_secrets(std::string_view text);
}  // namespace qz::http
#endif

#endif /* QZ_HTTP_H */
