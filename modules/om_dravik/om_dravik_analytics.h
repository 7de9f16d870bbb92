/*
 * om_dravik's Log Analytics service (the HTTP Data Collector API).
 */
#ifndef OM_DRAVIK_ANALYTICS_H
#define OM_DRAVIK_ANALYTICS_H

#include "om_dravik.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct om_dravik_analytics_conf {
    qz_string_t *post_method;
    qz_http_path_t *path;
    const char *workspace_id;
    qz_string_t *decoded_shared_key;
    qz_string_t *table_name;
    qz_expr_t *table_name_expr;
} om_dravik_analytics_conf;

/* The Authorization value of a request of content_length body bytes. */
QZ_EXPORT qz_string_t *om_dravik_analytics_get_auth_string(const char *workspace_id, const char *shared_key,
                                                           int32_t shared_key_length, uint64_t content_length,
                                                           const char *x_ms_date);

#ifdef __cplusplus
}
#endif

#endif
