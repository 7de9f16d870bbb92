/*
 * Persistent key-value store: entries, the public interface and the
 * whole-store iterator.
 *
 * Entries sit in buckets that cover ascending key ranges (kvs_buckets.cpp);
 * each bucket keeps them in a container (kvs_containers.cpp) reached
 * through the store's copy of the container's operation table. A store with
 * a name keeps its buckets in files (kvs_persist.cpp). DESIGN.md tells how
 * the files stay whole through crashes and full disks.
 */
#include "kvs_internal.h"

#include <apr_strings.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace kvs_internal {

/* ------------------------------------------------------------------ */
/* Entries                                                            */

/* 24 + key with NUL + value, in 64 bits so that no length wraps. */
uint64_t entry_size_raw(size_t key_len, uint32_t data_len)
{
    return sizeof(qz_kvs_item) + static_cast<uint64_t>(key_len) + 1 + data_len;
}

/* The same; an over-long key is reported and handled all the same. */
uint64_t entry_size(size_t key_len, uint32_t data_len)
{
    size_t with_nul = key_len + 1;
    KVS_CHECK(static_cast<int32_t>(with_nul) > 0 && with_nul <= QZ_KVS_MAX_KEYSIZE,
              "(int32_t) key_len > 0 && key_len <= QZ_KVS_MAX_KEYSIZE");
    return entry_size_raw(key_len, data_len);
}

uint64_t entry_size(const qz_kvs_item *item)
{
    return entry_size(strlen(item->key), item->data_len);
}

/* One heap block: the record, the value bytes, the key with its NUL. */
static qz_kvs_item *kvs_item_copy(const char *key, size_t key_len, const void *data, uint32_t data_len)
{
    // The value follows the record directly and the key comes last, so one allocation and one free
    // cover everything. A 2-byte key with a 5-byte value takes 32 bytes: record 0-23, value 24-28,
    // key and NUL 29-31.
    size_t total = sizeof(qz_kvs_item) + static_cast<size_t>(data_len) + key_len + 1;
    auto *copy = static_cast<qz_kvs_item *>(malloc(total));
    if (!KVS_CHECK(copy != nullptr, "copy"))
        return nullptr;
    char *value = reinterpret_cast<char *>(copy + 1);
    char *k = value + data_len;
    if (data_len > 0)
        memcpy(value, data, data_len);
    memcpy(k, key, key_len);
    k[key_len] = '\0';
    copy->key = k;
    copy->data = value;
    copy->data_len = data_len;
    return copy;
}

qz_kvs_item *kvs_item_copy(const qz_kvs_item *item)
{
    return kvs_item_copy(item->key, strlen(item->key), item->data, item->data_len);
}

void kvs_item_free(void *item)
{
    free(item);
}

int kvs_item_compare(void *a, void *b)
{
    // bucket_find routes keys by the same strcmp order, so entries sorted with this agree with the
    // bucket ranges.
    return strcmp(static_cast<qz_kvs_item *>(a)->key, static_cast<qz_kvs_item *>(b)->key);
}

int kvs_item_ptr_compare(const void *a, const void *b)
{
    return strcmp((*static_cast<qz_kvs_item *const *>(a))->key, (*static_cast<qz_kvs_item *const *>(b))->key);
}

/* ------------------------------------------------------------------ */
/* The store                                                          */

/* Frees the containers and strings that live outside the pools, however the
 * store's pool goes (destroy, failed load, or the caller's pool). */
static apr_status_t store_pool_cleanup(void *data)
{
    auto *ctx = static_cast<qz_kvs_ctx *>(data);
    if (ctx->buckets != nullptr) {
        for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr;) {
            kvs_bucket_t *next = b->next;
            if (b->container != nullptr) {
                ctx->fns.destroy(b);
                b->container = nullptr;
            }
            // min_key is a heap string outside the bucket's pool, so destroying the pools alone
            // would leak it.
            qz_string_free(b->min_key);
            b->min_key = nullptr;
            b = next;
        }
        ctx->buckets->first = ctx->buckets->last = nullptr;
    }
    free(ctx->unlink_ids);
    ctx->unlink_ids = nullptr;
    ctx->unlink_count = ctx->unlink_alloc = 0;
    return APR_SUCCESS;
}

// Sizes outside the limits are pulled to the nearest one instead of being refused. A store with a
// null or empty name skips the file setup altogether.
qz_kvs_ctx *store_create(apr_pool_t *pool, const char *name, uint32_t bucket_size, uint16_t max_containers,
                         const char *container_type, bool fresh)
{
    if (!KVS_CHECK(pool != nullptr, "pool") || !KVS_CHECK(container_type != nullptr, "container_type"))
        return nullptr;
    if (name == nullptr)
        name = "";
    if (bucket_size < kMinBucketSize)
        bucket_size = kMinBucketSize;
    if (bucket_size > kMaxBucketSize)
        bucket_size = kMaxBucketSize;
    // Hash is the fallback: container names are matched without regard to case, and an unknown
    // name selects it silently.
    const kvs_cntr_fns_t *fns = &qz_kvs_hash_fns;
    if (strcasecmp(container_type, "skiplist") == 0)
        fns = &qz_kvs_skiplist_fns;
    else if (strcasecmp(container_type, "list") == 0)
        fns = &qz_kvs_lst_fns;
    if (max_containers < kMinContainers)
        max_containers = kMinContainers;

    qz::pool_guard child_pool = qz::child_pool(pool);
    if (!KVS_CHECK(child_pool, "child_pool"))
        return nullptr;
    auto *ctx = static_cast<qz_kvs_ctx *>(apr_pcalloc(child_pool.get(), sizeof(qz_kvs_ctx)));
    ctx->pool = child_pool.get();
    ctx->fns = *fns;
    ctx->bucket_size = bucket_size;
    ctx->max_containers = max_containers;
    ctx->buckets = static_cast<kvs_bucket_list_t *>(apr_pcalloc(pool, sizeof(kvs_bucket_list_t)));
    ctx->name = apr_pstrdup(pool, name);
    KVS_CHECK(ctx->name != nullptr, "ctx->name");
    // A pre-cleanup runs before APR destroys the subpools. The bucket records live in subpools of
    // this pool, so an ordinary cleanup would come too late and walk freed memory.
    apr_pool_pre_cleanup_register(ctx->pool, ctx, store_pool_cleanup);
    if (*name != '\0') {
        pers_ctx_init(ctx);
        if (fresh)
            pers_remove_old_files(ctx);
    }
    child_pool.release();
    return ctx;
}

}  // namespace kvs_internal

using namespace kvs_internal;

/* ------------------------------------------------------------------ */
/* Store                                                              */

extern "C" {

qz_kvs_ctx *qz_kvs_ctx_create(apr_pool_t *pool, const char *name, uint32_t bucket_size, uint16_t max_containers,
                              const char *container_type)
{
    return store_create(pool, name, bucket_size, max_containers, container_type, true);
}

qz_kvs_ctx *qz_kvs_ctx_load(apr_pool_t *pool, const char *name, uint16_t max_containers, const char *container_type)
{
    if (!KVS_CHECK(pool != nullptr, "pool"))
        return nullptr;
    if (name == nullptr || *name == '\0')
        return nullptr;
    return pers_ctx_load(pool, name, max_containers, container_type);
}

void qz_kvs_ctx_destroy(qz_kvs_ctx **ctxp, int remove)
{
    if (!KVS_CHECK(ctxp != nullptr, "ctx") || !KVS_CHECK(*ctxp != nullptr, "*ctx"))
        return;
    qz_kvs_ctx *ctx = *ctxp;
    if (!remove)
        qz_kvs_sync(ctx);
    if (remove && persistent(ctx)) {
        // The buckets go with the pool; their files need no rewrite first.
        pers_remove_store_files(ctx);
    } else {
        while (ctx->buckets->first != nullptr)
            bucket_destroy(ctx->buckets->first, remove);
    }
    // This runs store_pool_cleanup, which frees the containers of buckets still listed when the
    // loop above was skipped.
    apr_pool_destroy(ctx->pool);
    *ctxp = nullptr;
}

// The item handed back is the container's own entry, not a copy made for the caller. It must not
// be used once the entry is removed or replaced, or once its container is unloaded to make room. A
// key that is not stored leaves *item null.
void qz_kvs_get(qz_kvs_ctx *ctx, const char *key, qz_kvs_item **item)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx") || !KVS_CHECK(key != nullptr, "key") ||
        !KVS_CHECK(item != nullptr, "kvs_item"))
        return;
    *item = nullptr;
    kvs_bucket_t *b = bucket_find(ctx, key);
    if (b == nullptr)
        return;
    *item = ctx->fns.find_item(b, key);
}

// A new key is inserted. For a stored key the value is overwritten in place if the new one is no
// longer than the old, otherwise the entry is removed and put again. An entry larger than a whole
// bucket throws before anything changes.
void qz_kvs_put(qz_kvs_ctx *ctx, const char *key, const void *data, uint32_t len)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx") || !KVS_CHECK(key != nullptr, "key") || !KVS_CHECK(*key, "*key") ||
        !KVS_CHECK(data != nullptr || len == 0, "data || !len"))
        return;
    size_t key_len = strlen(key);
    uint64_t size = entry_size(key_len, len);
    if (size > ctx->bucket_size)
        QZ_THROW(0, "'qz_kvs_put()' error: item size bigger than bucket");
    qz_kvs_item item;
    item.key = key;
    item.data = data;
    item.data_len = len;

    kvs_bucket_t *b = bucket_find(ctx, key);
    if (b == nullptr) {
        b = bucket_new(ctx, 0);
        if (b == nullptr)
            return;
        int inserted = 0;
        // Until it is linked, the bucket is out of reach of store_pool_cleanup, which walks the
        // list, so its container and smallest key have to be freed here before the error goes on.
        QZ_TRY
        {
            inserted = bucket_insert_item(b, &item);
        }
        QZ_CATCH(e)
        {
            bucket_free(b);
            QZ_RETHROW(e);
        }
        QZ_END_TRY;
        if (!KVS_CHECK(inserted, "bucket_insert_item(bucket, &item)")) {
            bucket_free(b);  // an empty bucket must never join the list
            return;
        }
        bucket_link_tail(ctx, b);
        return;
    }

    // Kinds that refuse a second entry of a key are tried with the insert
    // first: a new key then costs one search, not two.
    qz_kvs_item *stored = nullptr;
    bool inserted = false;
    // The store holds a copy of the operation table, so the list kind is recognised by its insert
    // function, not by the table's address. That kind, and calls with null data, look the key up
    // first and insert later.
    if (ctx->fns.insert_item != qz_kvs_lst_fns.insert_item && data != nullptr) {
        if (static_cast<uint64_t>(b->items_size) + size > UINT32_MAX)
            QZ_THROW(0, "'qz_kvs_put()' error: item size bigger than bucket");
        inserted = bucket_insert_item(b, &item) == 1;
        if (!inserted)
            stored = ctx->fns.find_item(b, key);
    } else {
        stored = ctx->fns.find_item(b, key);
    }
    // The stored block may be too small for a longer value. Removal can destroy the bucket or
    // merge it into a neighbour, so b is stale afterwards and the nested call routes the key anew;
    // with the key gone, it takes the insert path.
    if (stored != nullptr && stored->data_len < len) {
        // The arguments may point into the stored copy, which the removal frees.
        qz::malloc_ptr<char> key_copy(strdup(key));
        // len exceeds a stored length here, so it is at least 1: malloc is not asked for zero
        // bytes and data is not null.
        qz::malloc_ptr<unsigned char> data_copy(static_cast<unsigned char *>(malloc(len)));
        if (!KVS_CHECK(key_copy.get() != nullptr && data_copy.get() != nullptr, "copy"))
            QZ_THROW(APR_ENOMEM, "'qz_kvs_put()' error: out of memory");
        memcpy(data_copy.get(), data, len);
        KVS_CHECK(qz_kvs_remove(ctx, key_copy.get()), "qz_kvs_remove(ctx, key)");
        qz_kvs_put(ctx, key_copy.get(), data_copy.get(), len);
        return;
    }
    if (stored != nullptr) {
        if (len > 0)
            memmove(const_cast<void *>(stored->data), data, len);
        // Record and key stay as they are, so only the value length changes the sum: 500 with a
        // value going from 10 to 4 bytes becomes 494. The old length must be read before the next
        // line replaces it. The block keeps its size, yet a later 8-byte value still goes through
        // removal.
        b->items_size = b->items_size - stored->data_len + len;
        stored->data_len = len;
        b->dirty = 1;
    } else if (!inserted) {
        // Stored bucket sizes are not clamped: keep the sum within its 32 bits.
        if (static_cast<uint64_t>(b->items_size) + size > UINT32_MAX)
            QZ_THROW(0, "'qz_kvs_put()' error: item size bigger than bucket");
        KVS_CHECK(bucket_insert_item(b, &item), "bucket_insert_item(bucket, &item)");
    }
    // A single entry cannot be divided, so a bucket holding just one is left alone whatever its
    // size.
    if (b->items_size > ctx->bucket_size && b->num_of_items > 1)
        bucket_split(b);
}

int qz_kvs_remove(qz_kvs_ctx *ctx, const char *key)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx") || !KVS_CHECK(key != nullptr, "key"))
        return 0;
    kvs_bucket_t *b = bucket_find(ctx, key);
    if (b == nullptr)
        return 0;
    qz_kvs_item *found = ctx->fns.find_item(b, key);
    if (found == nullptr)
        return 0;
    uint64_t size = entry_size(found);
    // key may be the found copy's own, which the removal frees: not used after.
    if (!ctx->fns.remove_item(b, key))
        return 0;
    if (KVS_CHECK(b->num_of_items, "bucket->num_of_items"))
        b->num_of_items--;
    b->dirty = 1;
    if (b->num_of_items == 0) {
        // The last entry takes the bucket and its file with it; b is freed here, so nothing below
        // may run.
        bucket_destroy(b, 1);
        return 1;
    }
    b->items_size = b->items_size >= size ? static_cast<uint32_t>(b->items_size - size) : 0;

    kvs_bucket_t *prev = b->prev;
    kvs_bucket_t *next = b->next;
    // Two buckets merge when together they stay under two thirds of a bucket: for 30000 the limit
    // is 20000, so 12000 and 7000 merge while 12000 and 8000 do not. That leaves room before the
    // result has to split again. Doubling is done in 64 bits so it cannot wrap.
    uint64_t threshold = (2 * static_cast<uint64_t>(ctx->bucket_size)) / 3;
    kvs_bucket_t *cur = b;
    for (kvs_bucket_t *nb : {prev, next}) {
        if (nb == nullptr)
            continue;
        if (static_cast<uint64_t>(cur->items_size) + nb->items_size < threshold) {
            // The bucket with fewer entries is emptied into the other, which means less copying;
            // on a tie the neighbour is emptied. cur follows the survivor, so after a merge into
            // prev the test against next uses the combined bucket, by then adjacent to it.
            if (cur->num_of_items < nb->num_of_items) {
                merge_buckets_data(nb, cur);
                cur = nb;
            } else {
                merge_buckets_data(cur, nb);
            }
        }
    }
    return 1;
}

uint64_t qz_kvs_size(qz_kvs_ctx *ctx)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx"))
        return 0;
    uint64_t n = 0;
    // The counts kept in the bucket records are added up, so no container has to be loaded.
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next)
        n += b->num_of_items;
    return n;
}

void qz_kvs_sync(qz_kvs_ctx *ctx)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx"))
        return;
    store_sync(ctx, false);
}

/* ------------------------------------------------------------------ */
/* Iterators                                                          */

qz_kvs_it *qz_kvs_it_create(qz_kvs_ctx *ctx)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx"))
        return nullptr;
    // Zeroed memory leaves cntr_it null, so next and prev return nothing until first, last or find
    // has set a position.
    auto *it = static_cast<qz_kvs_it *>(calloc(1, sizeof(qz_kvs_it)));
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->ctx = ctx;
    return it;
}

static bool it_ok(qz_kvs_it *iter)
{
    return KVS_CHECK(iter != nullptr, "iter") && KVS_CHECK(iter->ctx != nullptr, "iter->ctx");
}

static void it_end_bucket(qz_kvs_it *iter)
{
    // Repositioning goes through here first, because it_enter and qz_kvs_it_find overwrite cntr_it
    // and would otherwise leak the old container iterator.
    if (iter->cntr_it != nullptr)
        iter->ctx->fns.it_destroy(&iter->cntr_it);
    iter->cntr_it = nullptr;
}

/* Starts on the first (forward) or last entry of b, going on to the
 * following (preceding) buckets when one holds nothing. */
static qz_kvs_item *it_enter(qz_kvs_it *iter, kvs_bucket_t *b, bool forward)
{
    const kvs_cntr_fns_t *fns = &iter->ctx->fns;
    for (; b != nullptr; b = forward ? b->next : b->prev) {
        // On success the container iterator stays open for the next step. A failed it_create ends
        // the walk with nullptr, which looks the same as running out of buckets.
        iter->cntr_it = fns->it_create(b);
        if (iter->cntr_it == nullptr)
            return nullptr;
        if (forward)
            fns->it_first(iter->cntr_it);
        else
            fns->it_last(iter->cntr_it);
        qz_kvs_item *item = fns->it_item(iter->cntr_it);
        if (item != nullptr)
            return item;
        it_end_bucket(iter);
    }
    return nullptr;
}

void qz_kvs_it_destroy(qz_kvs_it **iter)
{
    if (iter == nullptr || *iter == nullptr)
        return;
    if ((*iter)->ctx != nullptr)
        it_end_bucket(*iter);
    free(*iter);
    *iter = nullptr;
}

qz_kvs_item *qz_kvs_it_first(qz_kvs_it *iter)
{
    if (!it_ok(iter))
        return nullptr;
    it_end_bucket(iter);
    // Buckets are visited in ascending key ranges, while the order inside a bucket is whatever the
    // container's iterator gives.
    return it_enter(iter, iter->ctx->buckets->first, true);
}

qz_kvs_item *qz_kvs_it_next(qz_kvs_it *iter)
{
    if (!it_ok(iter) || iter->cntr_it == nullptr)
        return nullptr;
    const kvs_cntr_fns_t *fns = &iter->ctx->fns;
    fns->it_next(iter->cntr_it);
    qz_kvs_item *item = fns->it_item(iter->cntr_it);
    if (item != nullptr)
        return item;
    // The bucket has to be read from the container iterator before that is closed. After the last
    // bucket cntr_it stays null, so further calls return nullptr too.
    kvs_bucket_t *b = fns->it_bucket(iter->cntr_it);
    it_end_bucket(iter);
    return b != nullptr ? it_enter(iter, b->next, true) : nullptr;
}

qz_kvs_item *qz_kvs_it_last(qz_kvs_it *iter)
{
    if (!it_ok(iter))
        return nullptr;
    it_end_bucket(iter);
    if (iter->ctx->fns.it_last == nullptr)
        return nullptr;
    return it_enter(iter, iter->ctx->buckets->last, false);
}

qz_kvs_item *qz_kvs_it_prev(qz_kvs_it *iter)
{
    if (!it_ok(iter))
        return nullptr;
    const kvs_cntr_fns_t *fns = &iter->ctx->fns;
    if (fns->it_prev == nullptr || iter->cntr_it == nullptr)
        return nullptr;
    fns->it_prev(iter->cntr_it);
    qz_kvs_item *item = fns->it_item(iter->cntr_it);
    if (item != nullptr)
        return item;
    kvs_bucket_t *b = fns->it_bucket(iter->cntr_it);
    it_end_bucket(iter);
    return b != nullptr ? it_enter(iter, b->prev, false) : nullptr;
}

qz_kvs_item *qz_kvs_it_find(qz_kvs_it *iter, const char *key)
{
    if (!it_ok(iter) || !KVS_CHECK(key != nullptr, "key"))
        return nullptr;
    const kvs_cntr_fns_t *fns = &iter->ctx->fns;
    if (fns->it_find == nullptr)
        return nullptr;
    it_end_bucket(iter);
    kvs_bucket_t *b = bucket_find(iter->ctx, key);
    if (b == nullptr)
        return nullptr;
    iter->cntr_it = fns->it_create(b);
    if (iter->cntr_it == nullptr)
        return nullptr;
    // Only the bucket covering the key is searched, with no step into a neighbour; what a miss
    // yields is up to the container's it_find. The container iterator stays open, so next and prev
    // can go on from there.
    fns->it_find(iter->cntr_it, key);
    return fns->it_item(iter->cntr_it);
}

}  // extern "C"
