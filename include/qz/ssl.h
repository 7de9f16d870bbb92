/*
 * TLS for the transport: the TLS context of a transport object and its
 * directives, library set-up, and the per-connection TLS objects.
 *
 * OpenSSL 3 throughout. Failures raise daemon exceptions (log source 3);
 * directive errors end the configuration.
 */
#ifndef QZ_SSL_H
#define QZ_SSL_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A boolean setting: its value and whether a directive set it. */
typedef struct qz_ssl_bool_t {
    int32_t value;
    int32_t defined;
} qz_ssl_bool_t;

/* Default protocol-disable options: only TLS 1.2 and TLS 1.3 remain. */
#define QZ_SSL_DEFAULT_OPTIONS 0x16000000ULL
/* All five disable options (SSLv3, TLSv1, TLSv1.2, TLSv1.1, TLSv1.3). */
#define QZ_SSL_ALL_PROTOCOLS_DISABLED 0x3e000000ULL

/* The TLS context of a transport object; allocated zeroed from a pool. */
typedef struct qz_ssl_ctx_t {
    struct {
        STACK_OF(X509) * certs; /* owns cert */
        X509 *cert;             /* from CertFile, or NULL */
        EVP_PKEY *key;          /* from CertKeyFile, or NULL */
    } lib;
    struct {
        apr_pool_t *pool; /* child of the creating pool; owns the texts below */
        const char *sni;
        const char *crldir;
        const char *crlfile;
        const char *cadir;  /* starts as the automatic default, may be NULL */
        const char *cafile; /* starts as the automatic default, may be NULL */
        const char *dhfile;
        const char *keypass;
        const char *certkeyfile;
        const char *certfile;
        const char *cipher;                      /* TLS 1.2 and older */
        const char *ciphersuites;                /* TLS 1.3 */
        uint64_t options;                        /* OpenSSL protocol-disable options */
        qz_ssl_bool_t compression;               /* 0 */
        qz_ssl_bool_t allow_untrusted;           /* 0 */
        qz_ssl_bool_t require_cert;              /* 1 */
        qz_ssl_bool_t allow_expired;             /* 0 */
        qz_ssl_bool_t allow_hostname_validation; /* 0; unset: clients check the peer's name */
        int32_t mode;                            /* 1: directive names carry the prefix "HTTPS" */
        int32_t is_server;                       /* 1 at creation */
        qz_ssl_bool_t tls_cert_log;              /* 0 */
    } conf;
    /* Private to the TLS code: the outcome of qz_ssl_library_ctx_init, so that a
     * failed set-up is reported again without being rerun. */
    struct {
        int32_t state; /* 0 not run, 1 done, -1 failed */
        apr_status_t status;
        const char *error; /* message of the failure, in conf.pool */
    } init;
} qz_ssl_ctx_t;

/* A name/value pair for the warning helpers; a NULL value: not configured. */
typedef struct qz_cfg_nv_t {
    const char *name;
    const char *value;
} qz_cfg_nv_t;

/* A rejected peer certificate, kept while TLSCertLog is on. */
typedef struct qz_peer_cert_info_t {
    struct qz_peer_cert_info_t *next;
    struct qz_peer_cert_info_t *prev;
    const char *subject; /* one-line distinguished names */
    const char *issuer;
    const char *not_before; /* as OpenSSL's ASN.1 time printer writes them */
    const char *not_after;
    apr_pool_t *pool; /* the record's own pool, a child of conf.pool */
} qz_peer_cert_info_t;

typedef struct qz_peer_cert_info_list_t {
    qz_peer_cert_info_t *first;
    qz_peer_cert_info_t *last;
} qz_peer_cert_info_list_t;

/* Attached to every TLS object as ex data under the index "ssl_data_idx". */
typedef struct qz_ssl_data_t {
    qz_ssl_ctx_t *ssl_ctx; /* not owned */
    apr_socket_t *sock;    /* not owned */
    int32_t verify_error;  /* error of the last rejecting verification, 0 when none */
    int32_t no_shutdown;   /* 1 after a fatal error: no close-notify on destroy */
    qz_peer_cert_info_list_t peer_cert_info_list;
} qz_ssl_data_t;

QZ_EXPORT extern const char qz_ssl_data_idx_name[];

/* ------------------------------------------------------------------ */
/* TLS context and directives                                          */

/* mode 1: directive names carry the prefix "HTTPS"; 0: they do not. */
QZ_EXPORT qz_ssl_ctx_t *qz_ssl_ctx_init(qz_module_t *module, int mode);
QZ_EXPORT qz_ssl_ctx_t *qz_ssl_ctx_init_ex(apr_pool_t *pool, int mode);
/* Consumes one TLS directive, creating *ctx on the first; FALSE when the
 * keyword is no TLS directive of this mode. */
QZ_EXPORT qz_bool_t qz_ssl_conf_process_ex(qz_module_t *module, const qz_directive_t *directive, qz_ssl_ctx_t **ctx,
                                           int mode);
QZ_EXPORT qz_bool_t qz_ssl_conf_process(const qz_directive_t *directive, qz_ssl_ctx_t *ctx);
/* SSLProtocol list to a set of disable options, or -1. */
QZ_EXPORT int64_t qz_ssl_parse_protocol(const char *text);
QZ_EXPORT void qz_ssl_conf_check_ex(const qz_directive_t *directive, qz_ssl_ctx_t *ctx, int is_server);
/* type 0: the check above; 1: a certificate or key file ends the configuration;
 * 2: the check above when a certificate or key file is configured. */
QZ_EXPORT void qz_ssl_conf_check(const qz_directive_t *directive, qz_ssl_ctx_t *ctx, int type, int is_server);
/* TRUE when a certificate or key file is configured; its directive name goes
 * into name (64 bytes) when given. */
QZ_EXPORT qz_bool_t qz_ssl_conf_is_set(const qz_ssl_ctx_t *ctx, char *name);

/* Configuration warnings naming the directive's file and line. The list of
 * pairs after first ends with a NULL pair. */
QZ_EXPORT void qz_cfg_warn_exclusive_ex(const qz_directive_t *directive, const char *prefix,
                                        const qz_cfg_nv_t *exclusive, const qz_cfg_nv_t *first, ...);
QZ_EXPORT void qz_cfg_warn_exclusive(const qz_directive_t *directive, const char *first, const char *first_value,
                                     const char *second, const char *second_value, const char *prefix);
QZ_EXPORT void qz_cfg_warn_missing(const qz_directive_t *directive, const char *first, const char *first_value,
                                   const char *second, const char *second_value, const char *prefix);
/* Ends the configuration when both are configured. */
QZ_EXPORT void cfg_error_exclusive(const qz_directive_t *directive, const char *first, const char *first_value,
                                   const char *second, const char *second_value, const char *prefix);

/* ------------------------------------------------------------------ */
/* Library set-up                                                      */

/* Once per transport, before its first TLS object: library set-up under the
 * global lock, then the certificate and key. Throws. */
QZ_EXPORT void qz_ssl_library_ctx_init(qz_ssl_ctx_t *ctx);
QZ_EXPORT qz_bool_t qz_ssl_compression_allowed(void);
QZ_EXPORT void qz_openssl_init(brolk_t *global);
QZ_EXPORT void qz_openssl_cleanup(brolk_t *global);
QZ_EXPORT void qz_openssl_thread_cleanup(brolk_t *global);
QZ_EXPORT void init_ssl_providers(void);
QZ_EXPORT void cleanup_ssl_providers(void);
QZ_EXPORT void qz_ssl_ctx_free(qz_ssl_ctx_t *ctx);
/* Checks a context before its first connection: library set-up, certificate
 * and key (files, pass phrase, match), CA and CRL locations, DH parameters and
 * cipher settings; a server must have a certificate. Throws with the reason,
 * so that a bad setting stops the daemon rather than every handshake. */
QZ_EXPORT void qz_ssl_ctx_check(qz_ssl_ctx_t *ctx, int is_server);
/* Raises a TLS exception: "SSL error, ..." with the OpenSSL error queue (or
 * errno when use_errno is 1). Never returns. */
QZ_EXPORT void qz_ssl_error(int use_errno, const char *fmt, ...) QZ_PRINTF(2, 3) __attribute__((noreturn));

/* ------------------------------------------------------------------ */
/* Per-connection TLS objects                                          */

/* A new OpenSSL library context for one connection. Throws. */
QZ_EXPORT SSL_CTX *qz_ssl_create_ssl_ctx(qz_ssl_ctx_t *ctx);
/* The TLS object of a connection; the caller then sets connect or accept
 * state. name: the server name of a client connection, or NULL. Throws. */
QZ_EXPORT SSL *qz_ssl_from_socket_ex(qz_ssl_ctx_t *ctx, apr_socket_t *sock, int close_flag, const char *name);
QZ_EXPORT int verify_callback(int ok, X509_STORE_CTX *store);
/* Read or write up to *size bytes (above 0); *size becomes the count done.
 * 0, or an OpenSSL error code (SSL_ERROR_WANT_READ ...); throws on real errors. */
QZ_EXPORT int qz_ssl_read(SSL *ssl, char *buf, int32_t *size);
QZ_EXPORT int qz_ssl_write(SSL *ssl, const char *buf, int32_t *size);
/* Classifies a failed TLS call by its return value; throws on real errors. */
QZ_EXPORT int qz_ssl_check_io_error(SSL *ssl, int ret);
/* Sends the close-notify (unless a fatal error happened), frees, sets *ssl NULL. */
QZ_EXPORT void qz_ssl_destroy(SSL **ssl);
/* TRUE when the bytes begin like a TLS record. */
QZ_EXPORT qz_bool_t qz_ssl_probe_tls_record(const char *bytes, size_t length);

QZ_EXPORT qz_peer_cert_info_t *qz_peer_get_cert_info_x509(apr_pool_t *pool, X509 *cert);
QZ_EXPORT void qz_peer_print_cert_info(qz_peer_cert_info_list_t *list);
QZ_EXPORT void qz_peer_cert_info_list_clear(qz_peer_cert_info_list_t *list);

/* ------------------------------------------------------------------ */
/* Shared with the rest of the transport code; not exported.            */

/* The automatic CA defaults (searched once per process), or NULL. */
const char *qz_ssl_get_ca_dir_default_path(void);
const char *qz_ssl_get_ca_file_default_path(void);
/* Ex-data index of qz_ssl_data_t, -1 until the library set-up made it. */
extern int qz_ssl_data_idx;
/* The time as OpenSSL prints it, copied into the pool; NULL on failure. */
const char *qz_ssl_time_to_string(apr_pool_t *pool, const ASN1_TIME *t);

#ifdef __cplusplus
}
#endif

#endif /* QZ_SSL_H */
