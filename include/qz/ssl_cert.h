/*
 * Certificate utilities of the TLS code: a debug dump, the check of a
 * configured thumbprint, the certificate pattern over the host's names, and
 * the export of the TLS context's certificate, key and CA and CRL paths.
 *
 * The key export hands out secret material: an unencrypted PEM private key or
 * a PKCS#12 bundle without a password. The bytes live in the caller's pool
 * and are wiped when that pool is cleared or destroyed; never log them.
 */
#ifndef QZ_SSL_CERT_H
#define QZ_SSL_CERT_H

#include <stddef.h>

#include "qz/expr.h"
#include "qz/ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a SHA-1 thumbprint in bytes, and the size of its hexadecimal text with the NUL. */
#define QZ_SSL_THUMBPRINT_LEN 20
#define QZ_SSL_THUMBPRINT_HEX_SIZE 41

/* Writes the certificate as PEM to the debug log. */
QZ_EXPORT void qz_ssl_dump_cert_info(apr_pool_t *pool, X509 *cert);
/* Keeps the hexadecimal digits of text; 20 bytes go as 40 digits into dest
 * (at least 41 bytes). Otherwise dest is empty and *error the reason, in pool. */
QZ_EXPORT void qz_ssl_cert_thumbprint_validate(const char *text, char *dest, const char **error, apr_pool_t *pool);
/* Evaluates expr over a record with the fields Hostname and Domain (each '.'
 * escaped with a backslash); TRUE with *result, in pool, for a string.
 * Raises what the evaluation raises. */
QZ_EXPORT qz_bool_t qz_ssl_evaluate_cert_pattern(qz_module_t *module, apr_pool_t *pool, const qz_expr_t *expr,
                                                 const char **result);
/* The context's certificate (PEM) and key (PEM, or DER PKCS#12 when
 * as_pkcs12 is non-zero), copied into pool; outputs may be NULL. Raises. */
QZ_EXPORT void qz_ssl_export_certbytes(qz_ssl_ctx_t *ctx, apr_pool_t *pool, int as_pkcs12, char **key_out,
                                       size_t *key_len, char **cert_out, size_t *cert_len);
/* Each output given gets its setting when that is set; the rest stay as they are. */
QZ_EXPORT void qz_ssl_export_ca_crl_paths(const qz_ssl_ctx_t *ctx, const char **cafile, const char **cadir,
                                          const char **crlfile, const char **crldir);
/* PEM bytes of cert in pool, not NUL-terminated. Raises. */
QZ_EXPORT char *qz_ssl_cert_to_bytes(X509 *cert, size_t *len, apr_pool_t *pool);
/* Key bytes in pool, wiped with the pool. Raises. */
QZ_EXPORT char *qz_ssl_key_to_bytes(EVP_PKEY *key, int as_pkcs12, size_t *len, apr_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif
