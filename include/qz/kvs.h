/*
 * Persistent key-value store: string keys with binary values, kept in key
 * order in size-bounded buckets. A store with a non-empty name lives in a
 * directory named after it under the daemon's cache directory; the store
 * named "" lives in memory only.
 *
 * Pointers to entries handed out by qz_kvs_get and the iterators stay valid
 * only until the next call into the store.
 */
#ifndef QZ_KVS_H
#define QZ_KVS_H

#include <stdint.h>

#include <apr_pools.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest key in bytes, its terminating NUL included. */
#define QZ_KVS_MAX_KEYSIZE 32768

typedef struct qz_kvs_item {
    const char *key;
    const void *data; /* may be NULL with data_len 0, except in hash stores */
    uint32_t data_len;
} qz_kvs_item;

typedef struct kvs_bucket_t kvs_bucket_t;
typedef struct qz_kvs_ctx qz_kvs_ctx;

/* The operations of one container kind. Containers and their iterators are
 * opaque to the store; each operation loads the bucket's container when it
 * needs its content. */
typedef struct kvs_cntr_fns_t {
    void (*create)(kvs_bucket_t *bucket);
    void (*destroy)(kvs_bucket_t *bucket);
    qz_kvs_item *(*find_item)(kvs_bucket_t *bucket, const char *key);
    int (*insert_item)(kvs_bucket_t *bucket, const qz_kvs_item *item);
    int (*remove_item)(kvs_bucket_t *bucket, const char *key);
    void (*clear)(kvs_bucket_t *bucket);
    qz_kvs_item **(*sort)(kvs_bucket_t *bucket);
    void *(*it_create)(kvs_bucket_t *bucket);
    void *(*it_find)(void *it, const char *key);
    void (*it_destroy)(void **it);
    void *(*it_first)(void *it);
    void *(*it_next)(void *it);
    void *(*it_last)(void *it);
    void *(*it_prev)(void *it);
    qz_kvs_item *(*it_item)(void *it);
    kvs_bucket_t *(*it_bucket)(void *it);
} kvs_cntr_fns_t;

QZ_EXPORT extern const kvs_cntr_fns_t qz_kvs_lst_fns;
QZ_EXPORT extern const kvs_cntr_fns_t qz_kvs_skiplist_fns;
QZ_EXPORT extern const kvs_cntr_fns_t qz_kvs_hash_fns;

struct kvs_bucket_t {
    kvs_bucket_t *next; /* higher keys */
    kvs_bucket_t *prev;
    qz_kvs_ctx *ctx;
    uint32_t id; /* names the bucket's file */
    apr_pool_t *pool;
    uint32_t items_size; /* sum of the entries' memory sizes */
    uint32_t num_of_items;
    void *container;      /* NULL while unloaded */
    qz_string_t *min_key; /* smallest key, "" when empty */
    char *storage_name;   /* the bucket's file, NULL in memory */
    uint32_t dirty;       /* changes not in the file */
    uint64_t use_counter; /* store clock at the last use */
    /* private to the store */
    uint32_t pinned; /* an operation holds pointers into the container */
};

typedef struct kvs_bucket_list_t {
    kvs_bucket_t *first;
    kvs_bucket_t *last;
} kvs_bucket_list_t;

struct qz_kvs_ctx {
    kvs_bucket_list_t *buckets;
    char *name;
    apr_pool_t *pool;
    uint32_t bucket_size;
    uint16_t max_containers;
    uint32_t last_bucket_id;
    uint16_t num_of_containers;
    uint64_t use_counter;
    char *storage_path; /* the store's directory, NULL in memory */
    char *storage_name; /* the context file, NULL in memory */
    kvs_cntr_fns_t fns;
    /* private to the store */
    uint32_t *unlink_ids; /* files of dropped buckets, deleted once the context file no longer lists them */
    uint32_t unlink_count;
    uint32_t unlink_alloc;
    int dir_unsynced; /* a rename in the directory is not yet on disk */
    int ctx_unsaved;  /* bucket files were written since the context file last was */
};

typedef struct qz_kvs_it {
    qz_kvs_ctx *ctx;
    void *cntr_it; /* iterator of the current bucket's container, or NULL */
} qz_kvs_it;

/* container_type: "skiplist", "list" or anything else for hash (no case). */
QZ_EXPORT qz_kvs_ctx *qz_kvs_ctx_create(apr_pool_t *pool, const char *name, uint32_t bucket_size,
                                        uint16_t max_containers, const char *container_type);
/* The stored store of that name, or NULL when there is none or it is damaged (logged). */
QZ_EXPORT qz_kvs_ctx *qz_kvs_ctx_load(apr_pool_t *pool, const char *name, uint16_t max_containers,
                                      const char *container_type);
/* remove 0: sync, then free; remove 1: delete the files, then free. */
QZ_EXPORT void qz_kvs_ctx_destroy(qz_kvs_ctx **ctx, int remove);

QZ_EXPORT void qz_kvs_get(qz_kvs_ctx *ctx, const char *key, qz_kvs_item **item);
QZ_EXPORT void qz_kvs_put(qz_kvs_ctx *ctx, const char *key, const void *data, uint32_t len);
QZ_EXPORT int qz_kvs_remove(qz_kvs_ctx *ctx, const char *key);
QZ_EXPORT uint64_t qz_kvs_size(qz_kvs_ctx *ctx);
QZ_EXPORT void qz_kvs_sync(qz_kvs_ctx *ctx);

QZ_EXPORT qz_kvs_it *qz_kvs_it_create(qz_kvs_ctx *ctx);
QZ_EXPORT void qz_kvs_it_destroy(qz_kvs_it **iter);
QZ_EXPORT qz_kvs_item *qz_kvs_it_first(qz_kvs_it *iter);
QZ_EXPORT qz_kvs_item *qz_kvs_it_next(qz_kvs_it *iter);
QZ_EXPORT qz_kvs_item *qz_kvs_it_last(qz_kvs_it *iter);
QZ_EXPORT qz_kvs_item *qz_kvs_it_prev(qz_kvs_it *iter);
QZ_EXPORT qz_kvs_item *qz_kvs_it_find(qz_kvs_it *iter, const char *key);

#ifdef __cplusplus
}
#endif

#endif /* QZ_KVS_H */
