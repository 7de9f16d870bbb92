/*
 * libqz: thin wrappers over PCRE2 (8-bit).
 */
#ifndef QZ_PCRE_H
#define QZ_PCRE_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* len -1: NUL-terminated. NULL on failure with the message in errbuf and the offset in *erroff. */
QZ_API pcre2_code *qz_pcre_compile(const char *pattern, int64_t len, uint32_t options, char *errbuf, size_t errbufsize,
                                   size_t *erroff);
QZ_API pcre2_match_data *qz_pcre_match_data_create_from_pattern(const pcre2_code *re);
/* Above 0 on a match. len -1: NUL-terminated. */
QZ_API int qz_pcre_match(const pcre2_code *re, const char *subject, int64_t len, size_t start, uint32_t options,
                         pcre2_match_data *md);
QZ_API size_t *qz_pcre_get_ovector_pointer(pcre2_match_data *md);
QZ_API void qz_pcre_match_free(pcre2_match_data *md);
QZ_API void qz_pcre_free(pcre2_code *re);

#ifdef __cplusplus
}
#endif

#endif
