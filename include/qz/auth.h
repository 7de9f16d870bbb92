/*
 * libqz: Base64 and the Azure shared-key helpers.
 */
#ifndef QZ_AUTH_H
#define QZ_AUTH_H

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_BASE64_TOO_SMALL (-42)

/* Encodes in into out. Returns 0, or QZ_BASE64_TOO_SMALL with the needed length
 * (NUL not counted) in *outlen. A NUL is written only when room remains. */
QZ_API int qz_base64_encode(char *out, size_t outsize, size_t *outlen, const void *in, size_t inlen);

/* Strict Base64 decoding of a shared key into a new string; raises on bad text.
 * No error text ever contains the key. */
QZ_API qz_string_t *qz_azure_auth_base64_decode(const char *text, size_t len);

/* The current time as an x-ms-date text (RFC 1123, GMT); non-zero on success. */
QZ_API int qz_azure_auth_get_x_ms_date(char *buf, size_t size);

/* dst := Base64(HMAC-SHA256(key, data)). Returns 0, or -1 on failure. */
QZ_API int qz_azure_auth_hmac_sha256(qz_string_t *dst, const char *data, size_t len, const void *key, size_t keylen);

#ifdef __cplusplus
}
#endif

#endif
