/*
 * Inside the key-value store: what its four files share. Nothing here is
 * exported; see DESIGN.md for how the parts fit.
 *
 *   kvs.cpp             entries, the public interface, the store iterator
 *   kvs_containers.cpp  the list, skip-list and hash containers
 *   kvs_buckets.cpp     the bucket list: routing, loading, split, merge
 *   kvs_persist.cpp     files: atomic writes, save, load, repair
 */
#ifndef QZ_KVS_INTERNAL_H
#define QZ_KVS_INTERNAL_H

#ifndef QZ_LOGMODULE
#define QZ_LOGMODULE 3
#endif
#include "qz/kvs.h"
#include "qz/own.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

/* Reports a failed check; the expression is the caller's condition. */
#define KVS_CHECK(cond, text)                                                                                          \
    ((cond) ? true : (qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, (text)), false))

namespace kvs_internal {

constexpr size_t kPathMax = 4096;
constexpr uint32_t kMinBucketSize = 65536;
constexpr uint32_t kMaxBucketSize = 16777216;
constexpr uint16_t kMinContainers = 3;
constexpr const char *kCtxFileName = "qzstore";
constexpr const char *kTmpSuffix = ".tmp";

static_assert(sizeof(qz_kvs_item) == 24, "an entry's memory size counts a 24-byte record");

/* Keeps a bucket out of the eviction while an operation holds pointers into it. */
struct pin_guard {
    kvs_bucket_t *b;
    explicit pin_guard(kvs_bucket_t *bucket) : b(bucket) { b->pinned++; }
    ~pin_guard() { b->pinned--; }
    pin_guard(const pin_guard &) = delete;
    pin_guard &operator=(const pin_guard &) = delete;
};

/* A container iterator of the store's kind, destroyed at scope exit. */
struct cntr_it_guard {
    const kvs_cntr_fns_t *fns;
    void *it;
    ~cntr_it_guard()
    {
        if (it != nullptr)
            fns->it_destroy(&it);
    }
};

/* Entries (kvs.cpp) */
uint64_t entry_size_raw(size_t key_len, uint32_t data_len);
uint64_t entry_size(size_t key_len, uint32_t data_len);
uint64_t entry_size(const qz_kvs_item *item);
qz_kvs_item *kvs_item_copy(const qz_kvs_item *item);
void kvs_item_free(void *item);
int kvs_item_compare(void *a, void *b);
int kvs_item_ptr_compare(const void *a, const void *b);

/* Buckets (kvs_buckets.cpp) */
inline bool persistent(const qz_kvs_ctx *ctx)
{
    return ctx->storage_path != nullptr;
}
inline const char *min_key(const kvs_bucket_t *b)
{
    return b->min_key->buf;
}
inline void bucket_upd_use_counter(kvs_bucket_t *b)
{
    b->use_counter = ++b->ctx->use_counter;
}
void set_min_key(kvs_bucket_t *b, const char *key);
void note_inserted_key(kvs_bucket_t *b, const char *key);
kvs_bucket_t *bucket_new(qz_kvs_ctx *ctx, uint32_t id);
void bucket_free(kvs_bucket_t *b);
void bucket_unlink(kvs_bucket_t *b);
void bucket_link_tail(qz_kvs_ctx *ctx, kvs_bucket_t *b);
kvs_bucket_t *bucket_find(qz_kvs_ctx *ctx, const char *key);
void *bucket_attach_container(kvs_bucket_t *b, bool read_file, char **max_key);
void *bucket_get_container(kvs_bucket_t *b);
int bucket_insert_item(kvs_bucket_t *b, const qz_kvs_item *item);
int bucket_remove_entry(kvs_bucket_t *b, const char *key);
void bucket_destroy(kvs_bucket_t *b, int remove);
void bucket_split(kvs_bucket_t *b);
void merge_buckets_data(kvs_bucket_t *dst, kvs_bucket_t *src);
void queue_file_removal(qz_kvs_ctx *ctx, uint32_t id);

/* Files (kvs_persist.cpp) */
void pers_ctx_init(qz_kvs_ctx *ctx);
void pers_remove_old_files(qz_kvs_ctx *ctx);
void pers_bucket_save(kvs_bucket_t *b);
void pers_bucket_load(kvs_bucket_t *b, char **max_key);
void store_sync(qz_kvs_ctx *ctx, bool force_ctx);
/* Deletes the context file, then every bucket and temporary file. */
void pers_remove_store_files(qz_kvs_ctx *ctx);
qz_kvs_ctx *pers_ctx_load(apr_pool_t *pool, const char *name, uint16_t max_containers, const char *container_type);

/* The store (kvs.cpp) */
qz_kvs_ctx *store_create(apr_pool_t *pool, const char *name, uint32_t bucket_size, uint16_t max_containers,
                         const char *container_type, bool fresh);

}  // namespace kvs_internal

#endif /* QZ_KVS_INTERNAL_H */
