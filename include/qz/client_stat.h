/*
 * Per-client statistics of the transport: for each client id the largest
 * value reported and the sum of the amounts reported.
 */
#ifndef QZ_CLIENT_STAT_H
#define QZ_CLIENT_STAT_H

#include <stdint.h>

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qz_client_stat_entry_t {
    const char *id;
    int64_t max;
    int64_t total;
} qz_client_stat_entry_t;

/* At most this many clients are kept: a new id past it is dropped (logged
 * at most once an hour), so ids taken from the network cannot grow the table
 * without end. Known ids keep being updated. */
#define QZ_CLIENT_STAT_MAX_CLIENTS 65536

/* Lives in its own child pool of the pool given to qz_client_stat_new. */
typedef struct qz_client_stat_t {
    apr_hash_t *clients; /* id -> qz_client_stat_entry_t * */
} qz_client_stat_t;

QZ_EXPORT qz_client_stat_t *qz_client_stat_new(apr_pool_t *pool);
QZ_EXPORT void qz_client_stat_update(qz_client_stat_t *stat, const char *id, int64_t value, int64_t amount);
/* An array of qz_client_stat_entry_t * copied into pool, sorted by id. With
 * pool NULL a new root pool is made, which the caller then owns (arr->pool). */
QZ_EXPORT apr_array_header_t *qz_client_stat_to_array(const qz_client_stat_t *stat, apr_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif
