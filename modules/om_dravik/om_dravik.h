/*
 * om_dravik: delivers queued records to an Azure service over HTTP/1.1.
 *
 * The frame (om_dravik.cpp) owns the connection, pairs responses with the
 * requests in order and keeps the response timer; the service chosen by Mode
 * builds, signs and judges the requests through its slots
 * (om_dravik_service.cpp and one file per service).
 */
#ifndef OM_DRAVIK_H
#define OM_DRAVIK_H

#include "qz/expr.h"
#include "qz/http.h"
#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qz_om_dravik_service qz_om_dravik_service;

struct qz_om_dravik_service {
    int (*config)(qz_om_dravik_service *service, qz_module_t *module);
    void (*init)(qz_om_dravik_service *service, qz_module_t *module);
    void (*shutdown)(qz_om_dravik_service *service, qz_module_t *module);
    void (*start)(qz_om_dravik_service *service, qz_module_t *module);
    void (*stop)(qz_om_dravik_service *service, qz_module_t *module);
    void (*pause)(qz_om_dravik_service *service, qz_module_t *module);
    void (*resume)(qz_om_dravik_service *service, qz_module_t *module);
    void (*event)(qz_om_dravik_service *service, qz_module_t *module, qz_event_t *event);
    int (*parse_response)(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *request,
                          qz_http_message_t *response);
    void *config_data;
};

typedef struct om_dravik_conf {
    qz_http_url_t url;
    int32_t url_given;
    apr_array_header_t *non_error_codes; /* of uint16_t */
    qz_http_headers_t headers;
    qz_http_messages_t requests;
    int32_t in_flight;
    int32_t headers_changed;
    int64_t response_timeout;
    qz_om_dravik_service *service;
    /* Beyond the shared fields: */
    qz_http_headers_t pending; /* AddHeader headers while the configuration is read */
    int32_t any_https;         /* some Url is https, or none was given */
    uint16_t local_port;       /* LocalPort, applied once the endpoint exists */
    uint64_t conn_generation;  /* the connection the in-flight requests were written to (qz::net::conn_generation) */
    uint32_t isolate;          /* records still to be sent one per request after a refusal */
    char *endpoint_text;       /* the default endpoint's URL text, writable, in the module pool */
    /* Of the response being read (a parsed response keeps no headers):
     * Content-Range "bytes FIRST-LAST/TOTAL" or "bytes * /TOTAL" (FIRST -1),
     * and x-ms-blob-append-offset; -1 when absent. */
    int64_t answer_range_first;
    int64_t answer_range_total;
    int64_t answer_append_offset;
    int64_t reconnect_fixed; /* Reconnect, seconds; 0: the growing delay */
    uint32_t refusals;       /* failed answers in a row, since the last accepted one */
    apr_time_t hold_until;   /* no connect before this, after a failed answer */
} om_dravik_conf;

/* Request slots. */
#define OM_DRAVIK_SLOT_LENGTH 0
#define OM_DRAVIK_SLOT_STATE 1
#define OM_DRAVIK_SLOT_CONTAINER 2
#define OM_DRAVIK_SLOT_NAME 3
#define OM_DRAVIK_SLOT_RECORDS 4

/* The service's bound on one request body (Log Analytics takes at most 30 MB a post). */
#define OM_DRAVIK_MAX_BODY (30u * 1000u * 1000u)

QZ_EXPORT qz_bool_t qz_om_dravik_common_keyword(const char *keyword);
QZ_EXPORT qz_string_t *qz_om_dravik_create_path_string(qz_module_t *module);
QZ_EXPORT void qz_om_dravik_remove_record(qz_module_t *module, qz_http_message_t *request);
QZ_EXPORT void qz_om_dravik_init_request_opaque_ptr(qz_http_message_t *request, int state);
QZ_EXPORT void qz_om_dravik_log_request_response(qz_http_message_t *request, qz_http_message_t *response);
QZ_EXPORT void qz_om_dravik_response_timer_arm(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT void qz_om_dravik_response_timer_disarm(qz_module_t *module, apr_socket_t *sock);
QZ_EXPORT void qz_om_dravik_response_timer_process(qz_module_t *module, apr_socket_t *sock);

/* Service table (om_dravik_service.cpp). */
QZ_EXPORT qz_om_dravik_service *qz_om_dravik_service_new(qz_module_t *module, const char *name);
QZ_EXPORT int qz_om_dravik_service_config(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_init(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_shutdown(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_start(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_stop(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_pause(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_resume(qz_om_dravik_service *service, qz_module_t *module);
QZ_EXPORT void qz_om_dravik_service_event(qz_om_dravik_service *service, qz_module_t *module, qz_event_t *event);
QZ_EXPORT int qz_om_dravik_service_parse_response(qz_om_dravik_service *service, qz_module_t *module,
                                                  qz_http_message_t *request, qz_http_message_t *response);
QZ_EXPORT qz_om_dravik_service *qz_om_dravik_analytics_service_new(qz_module_t *module);
QZ_EXPORT qz_om_dravik_service *qz_om_dravik_table_service_new(qz_module_t *module);
QZ_EXPORT qz_om_dravik_service *qz_om_dravik_blob_service_new(qz_module_t *module);

#ifdef __cplusplus
}

#include <functional>
#include <string>
#include <string_view>

#include "qz/own.h"

namespace om_dravik {

om_dravik_conf *conf_of(qz_module_t *module);

/* What a service does to walk the module's directives: handles its own
 * (returns true) or leaves the name to the caller's "Invalid keyword". */
using own_directive_fn = std::function<bool(qz_directive_t *directive)>;
/* Skips the frame's, the transport's, TLS and Basic authentication
 * directives and hands the rest to own; ends the configuration on a name
 * neither knows (invalid_fmt holds one %s). */
void walk_service_directives(qz_module_t *module, const own_directive_fn &own, const char *invalid_fmt);

/* SharedKey: the decoded bytes; ends the configuration on bad Base64. */
qz_string_t *decode_shared_key(const qz_directive_t *directive);
/* TableName / Blob: a string expression of the configuration language. */
qz_expr_t *parse_name_expression(qz_module_t *module, const qz_directive_t *directive, const char *error_msg);

/* A name expression evaluated with the record; raises when it gives undef
 * or no string ("'DIRECTIVE' directive evaluated to ..."). */
std::string evaluate_name(const qz_expr_t *expr, qz_module_t *module, qz_record_t *record, const char *directive);

/* A TableName or Blob directive: a constant must pass valid (else the
 * configuration ends with invalid_msg) and becomes *name; any other
 * expression is kept in *expr. Returns true for a constant. */
bool take_name_directive(qz_module_t *module, const qz_directive_t *directive, const char *parse_error,
                         bool (*valid)(std::string_view), const char *invalid_msg, qz_string_t **name,
                         qz_expr_t **expr);

/* s itself; raises "out of memory" for NULL. */
qz_string_t *checked(qz_string_t *s);

/* A string's text; empty for NULL. */
std::string_view view(const qz_string_t *s);

/* The whole body of a parsed message. */
std::string body_text(const qz_http_message_t *message);

/* Base64(HMAC-SHA256(key, data)); raises when signing fails. */
qz::string_ptr sign(const qz_string_t *key, std::string_view data);

/* "SharedKeyLite account:signature" for the string to sign; raises when
 * signing fails or memory runs out. */
qz::string_ptr shared_key_lite(const qz_string_t *key, const char *account, std::string_view to_sign);

/* Sets the header name of request to value; raises when memory runs out. */
void put_header(qz_http_message_t *request, const char *name, qz::string_ptr value);

/* User-Agent, Connection and Keep-Alive, the default headers of every service. */
void set_common_headers(qz_module_t *module);

/* Runs release (a service's shutdown, which must be harmless when repeated)
 * also when the module pool goes, so that a configuration that ends part-way
 * leaves nothing behind. */
void release_with_pool(qz_module_t *module, qz_om_dravik_service *service,
                       void (*release)(qz_om_dravik_service *, qz_module_t *));

/* Wipes and frees a decoded key. */
void release_key(qz_string_t **key);

/* Adds the default endpoint when no Url was given. */
void add_default_endpoint(qz_module_t *module, const char *host_prefix, const char *suffix, const char *path);

/* Sets a default header of the module-wide list. */
void set_default_header(qz_module_t *module, const char *name, const char *value);

/* The write pass shared by the services. build fills requests (it may
 * leave it empty); stamp sets the dynamic headers of one request. */
struct write_ops {
    const char *debug_name; /* NULL: nothing is logged */
    std::function<void(qz_module_t *, qz_http_messages_t *)> build;
    std::function<void(qz_http_message_t *)> stamp;
};
void write_pass(qz_module_t *module, qz_event_t *event, const write_ops &ops);

/* A service record in the module pool with its four used slots; the others stay empty. */
qz_om_dravik_service *make_service(qz_module_t *module, decltype(qz_om_dravik_service::config) config,
                                   decltype(qz_om_dravik_service::shutdown) shutdown,
                                   decltype(qz_om_dravik_service::event) event,
                                   decltype(qz_om_dravik_service::parse_response) parse_response);

/* x-ms-date into buf (128 bytes); raises on failure. */
void get_x_ms_date(char *buf, size_t size);

/* Takes a record that can never be delivered out of the queue, with the reason logged. */
void drop_record(qz_module_t *module, qz_record_t *record, const char *why);

}  // namespace om_dravik
#endif

#endif
