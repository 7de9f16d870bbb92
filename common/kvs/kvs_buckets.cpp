/*
 * Buckets: the list of key ranges, the routing of a key to its bucket,
 * loading and unloading of containers under the least-recently-used rule,
 * splitting a bucket that grew too large and merging buckets that shrank.
 */
#include "kvs_internal.h"

#include <cstdio>
#include <cstdlib>

namespace kvs_internal {

void set_min_key(kvs_bucket_t *b, const char *key)
{
    if (qz_string_set(b->min_key, key, static_cast<int64_t>(strlen(key))) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot keep the smallest key of a bucket");
}

void note_inserted_key(kvs_bucket_t *b, const char *key)
{
    // Length 0 stands for no key yet, which works because qz_kvs_put turns empty keys away. After
    // that the value can only go down: with "m" kept, "f" replaces it and "t" does not.
    if (b->min_key->len == 0 || strcmp(key, min_key(b)) < 0)
        set_min_key(b, key);
}

kvs_bucket_t *bucket_new(qz_kvs_ctx *ctx, uint32_t id)
{
    if (!KVS_CHECK(ctx != nullptr, "kvs_ctx") || !KVS_CHECK(ctx->pool != nullptr, "kvs_ctx->pool") ||
        !KVS_CHECK(ctx->buckets != nullptr, "kvs_ctx->buckets"))
        return nullptr;
    // Id 0 asks for the next number; a given id is used as it is and does not advance
    // last_bucket_id. The bucket comes back unlinked, and the caller must link or free it.
    if (id == 0)
        id = ++ctx->last_bucket_id;
    qz::pool_guard pool = qz::child_pool(ctx->pool);
    if (!KVS_CHECK(pool, "pool"))
        return nullptr;
    // The slash and eight hex digits are counted in beforehand, so the name built below fits its
    // buffer uncut: id 26 adds "/0000001a" to the path.
    if (persistent(ctx) && strlen(ctx->storage_path) + 1 + 8 > kPathMax)
        QZ_THROW(0, "Path too long for qz_kvs's new_bucket '%s%s%08x'", ctx->storage_path, "/", id);
    auto *b = static_cast<kvs_bucket_t *>(apr_pcalloc(pool.get(), sizeof(kvs_bucket_t)));
    b->ctx = ctx;
    b->id = id;
    b->pool = pool.get();
    b->dirty = 1;
    b->min_key = qz_string_new();
    if (b->min_key == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot make a bucket");
    if (persistent(ctx)) {
        b->storage_name = static_cast<char *>(apr_palloc(b->pool, kPathMax + 1));
        snprintf(b->storage_name, kPathMax + 1, "%s%s%08x", ctx->storage_path, "/", id);
    }
    pool.release();
    return b;
}

static void bucket_container_free(kvs_bucket_t *b)
{
    if (!KVS_CHECK(b != nullptr, "kvs_bucket"))
        return;
    if (b->container != nullptr) {
        b->ctx->fns.destroy(b);
        b->container = nullptr;
        b->ctx->num_of_containers--;
    }
    // Changes must be written before this call or they are lost with the container. The counts and
    // the smallest key stay, which lets an unloaded bucket still be routed to and loaded again.
    b->dirty = 0;
}

/* Frees a bucket that is not (or no longer) in the list; no file is touched. */
void bucket_free(kvs_bucket_t *b)
{
    bucket_container_free(b);
    qz_string_free(b->min_key);
    b->min_key = nullptr;
    apr_pool_destroy(b->pool);
}

void bucket_unlink(kvs_bucket_t *b)
{
    kvs_bucket_list_t *list = b->ctx->buckets;
    if (b->prev != nullptr)
        b->prev->next = b->next;
    else
        list->first = b->next;
    if (b->next != nullptr)
        b->next->prev = b->prev;
    else
        list->last = b->prev;
    b->next = b->prev = nullptr;
}

static void bucket_link_before(kvs_bucket_t *at, kvs_bucket_t *b)
{
    kvs_bucket_list_t *list = at->ctx->buckets;
    b->next = at;
    b->prev = at->prev;
    if (at->prev != nullptr)
        at->prev->next = b;
    else
        list->first = b;
    at->prev = b;
}

void bucket_link_tail(qz_kvs_ctx *ctx, kvs_bucket_t *b)
{
    // No key is compared: the caller must know that b belongs after the present tail, as
    // qz_kvs_put does when the list is empty.
    kvs_bucket_list_t *list = ctx->buckets;
    b->next = nullptr;
    b->prev = list->last;
    if (list->last != nullptr)
        list->last->next = b;
    else
        list->first = b;
    list->last = b;
}

void queue_file_removal(qz_kvs_ctx *ctx, uint32_t id)
{
    if (ctx->unlink_count == ctx->unlink_alloc) {
        uint32_t n = ctx->unlink_alloc != 0 ? ctx->unlink_alloc * 2 : 8;
        auto *ids = static_cast<uint32_t *>(realloc(ctx->unlink_ids, sizeof(uint32_t) * n));
        if (!KVS_CHECK(ids != nullptr, "unlink_ids"))
            return;  // the file stays behind, unlisted
        ctx->unlink_ids = ids;
        ctx->unlink_alloc = n;
    }
    ctx->unlink_ids[ctx->unlink_count++] = id;
}

kvs_bucket_t *bucket_find(qz_kvs_ctx *ctx, const char *key)
{
    if (!KVS_CHECK(ctx != nullptr, "ctx") || !KVS_CHECK(key != nullptr, "key") ||
        !KVS_CHECK(ctx->buckets != nullptr, "ctx->buckets"))
        return nullptr;
    kvs_bucket_t *b = ctx->buckets->first;
    // Only smallest keys are read, so routing loads no container. With buckets starting at "c",
    // "h" and "p", key "k" goes to "h" and "p" to its own bucket; "a", below them all, goes to the
    // first, whose own smallest key is not looked at.
    while (b != nullptr && b->next != nullptr && strcmp(key, min_key(b->next)) >= 0)
        b = b->next;
    return b;
}

static kvs_bucket_t *bucket_lru(qz_kvs_ctx *ctx)
{
    kvs_bucket_t *lru = nullptr;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next) {
        // A container taking part in a load, split or merge is pinned and must not be taken; the
        // result is null when none can go.
        if (b->container == nullptr || b->pinned != 0)
            continue;
        if (lru == nullptr || b->use_counter < lru->use_counter)
            lru = b;
    }
    return lru;
}

/* Unloads least recently used containers until one more fits. Runs before
 * the new container exists, so a failed sync leaves the caller's bucket as
 * it was. */
static void make_room(qz_kvs_ctx *ctx, kvs_bucket_t *for_bucket)
{
    while (ctx->num_of_containers >= ctx->max_containers) {
        kvs_bucket_t *lru = bucket_lru(ctx);
        // When all loaded containers are pinned, the limit is exceeded rather than the caller
        // refused.
        if (lru == nullptr)
            break;
        KVS_CHECK(lru != for_bucket, "lru_bucket != bucket");
        // Unloading discards the entries in memory, so changes must reach the files first; the
        // whole store is synced, not just this bucket.
        if (lru->dirty)
            qz_kvs_sync(ctx);
        bucket_container_free(lru);
    }
}

/* Creates the bucket's container and, when read_file is set, fills it from
 * the bucket's file. A failed read leaves the bucket unloaded with its counts
 * and smallest key, and clean, so its file is never overwritten by a part of
 * its entries; the next use tries the file again. */
void *bucket_attach_container(kvs_bucket_t *b, bool read_file, char **max_key)
{
    qz_kvs_ctx *ctx = b->ctx;
    // A store without files could not read an unloaded container back, so the limit is not applied
    // there.
    if (persistent(ctx))
        make_room(ctx, b);
    ctx->fns.create(b);
    if (!KVS_CHECK(b->container != nullptr, "kvs_bucket->container"))
        return nullptr;
    ctx->num_of_containers++;
    bucket_upd_use_counter(b);
    if (read_file) {
        uint32_t items_size = b->items_size;
        uint32_t num_of_items = b->num_of_items;
        qz_string_t *saved_min = qz_string_clone(b->min_key);
        if (saved_min == nullptr)
            QZ_THROW(APR_ENOMEM, "cannot load a bucket");
        QZ_TRY
        {
            pin_guard pin(b);
            pers_bucket_load(b, max_key);
        }
        QZ_CATCH(e)
        {
            bucket_container_free(b);
            b->items_size = items_size;
            b->num_of_items = num_of_items;
            qz_string_set(b->min_key, saved_min->buf, saved_min->len);
            qz_string_free(saved_min);
            QZ_RETHROW(e);
        }
        QZ_END_TRY;
        qz_string_free(saved_min);
    }
    bucket_upd_use_counter(b);
    return b->container;
}

void *bucket_get_container(kvs_bucket_t *b)
{
    if (!KVS_CHECK(b != nullptr, "bucket"))
        return nullptr;
    if (b->container != nullptr) {
        bucket_upd_use_counter(b);
        return b->container;
    }
    // A bucket that counts entries but has no container has them in its file; one with no entries
    // starts with an empty container.
    return bucket_attach_container(b, persistent(b->ctx) && b->num_of_items > 0, nullptr);
}

int bucket_insert_item(kvs_bucket_t *b, const qz_kvs_item *item)
{
    if (!KVS_CHECK(b != nullptr, "bucket") || !KVS_CHECK(item != nullptr, "item"))
        return 0;
    uint64_t size = entry_size(item);
    if (b->ctx->fns.insert_item(b, item) != 1)
        return 0;
    // The sum is cut to 32 bits without a test here; qz_kvs_put checks the range of a listed
    // bucket beforehand.
    b->items_size = static_cast<uint32_t>(b->items_size + size);
    b->num_of_items++;
    b->dirty = 1;
    return 1;
}

/* Removes one entry and its count, without merging. */
int bucket_remove_entry(kvs_bucket_t *b, const char *key)
{
    // An emptied bucket stays in the list, unlike in qz_kvs_remove, and is the caller's to handle.
    qz_kvs_item *found = b->ctx->fns.find_item(b, key);
    if (found == nullptr)
        return 0;
    uint64_t size = entry_size(found);
    if (!b->ctx->fns.remove_item(b, key))
        return 0;
    if (KVS_CHECK(b->num_of_items, "bucket->num_of_items"))
        b->num_of_items--;
    b->items_size = b->items_size >= size ? static_cast<uint32_t>(b->items_size - size) : 0;
    b->dirty = 1;
    return 1;
}

void bucket_destroy(kvs_bucket_t *b, int remove)
{
    if (!KVS_CHECK(b != nullptr, "bucket"))
        return;
    qz_kvs_ctx *ctx = b->ctx;
    bool pers = persistent(ctx);
    if (pers && !remove && b->dirty)
        pers_bucket_save(b);
    // The id is copied because bucket_free releases b. The bucket leaves the list before the sync,
    // so whatever replaces its entries must already be linked, as bucket_split does.
    uint32_t id = b->id;
    bucket_unlink(b);
    bucket_free(b);
    if (pers && remove) {
        queue_file_removal(ctx, id);
        store_sync(ctx, true);
    }
}

void bucket_split(kvs_bucket_t *b)
{
    qz_kvs_ctx *ctx = b->ctx;
    if (!KVS_CHECK(ctx != nullptr, "bucket->ctx"))
        return;
    // bucket_lru walks the list, so the two unlisted buckets cannot be chosen for unloading while
    // they are filled. The pin below does the same for b, whose entries the sorted array points
    // to.
    kvs_bucket_t *b1 = bucket_new(ctx, 0);
    if (b1 == nullptr)
        return;
    kvs_bucket_t *b2 = nullptr;
    QZ_TRY
    {
        b2 = bucket_new(ctx, 0);
    }
    QZ_CATCH(e)
    {
        bucket_free(b1);
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
    if (b2 == nullptr) {
        bucket_free(b1);
        return;
    }
    // The new buckets stay out of the list until they are full: a sync that
    // an eviction starts meanwhile then sees only the old, whole bucket.
    bool filled = false;
    QZ_TRY
    {
        pin_guard pin(b);
        qz::malloc_ptr<qz_kvs_item *[]> sorted(ctx->fns.sort(b));
        if (sorted != nullptr) {
            uint32_t n = b->num_of_items;
            // Entries go to b1 in key order until it holds half the bytes, and the rest go to b2,
            // so the ranges do not overlap. Sizes 40, 30, 20 and 10 give half = 50, b1 = 70 and b2
            // = 30. The loop stops short of the last entry, which is put in b2 regardless: with 10
            // and 90 neither side is left empty.
            uint32_t half = b->items_size >> 1;
            for (uint32_t i = 0; i + 1 < n; i++) {
                if (b1->items_size < half)
                    KVS_CHECK(bucket_insert_item(b1, sorted[i]), "bucket_insert_item(b1, item)");
                else
                    KVS_CHECK(bucket_insert_item(b2, sorted[i]), "bucket_insert_item(b2, item)");
            }
            KVS_CHECK(bucket_insert_item(b2, sorted[n - 1]), "bucket_insert_item(b2, item)");
            bool counts = KVS_CHECK(b->num_of_items == (b1->num_of_items + b2->num_of_items),
                                    "bucket->num_of_items == (b1->num_of_items + b2->num_of_items)");
            bool sizes = KVS_CHECK(b->items_size == (b1->items_size + b2->items_size),
                                   "bucket->items_size == (b1->items_size + b2->items_size)");
            // A failed insert above is reported but does not stop the loop; these totals decide
            // whether the split may replace the old bucket.
            filled = counts && sizes;
        }
    }
    QZ_CATCH(e)
    {
        bucket_free(b1);
        bucket_free(b2);
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
    if (!filled || b1->num_of_items == 0 || b2->num_of_items == 0) {
        // Keep the old bucket whole rather than lose or duplicate entries.
        bucket_free(b1);
        bucket_free(b2);
        return;
    }
    // After both links the order is b1, b2, b. bucket_destroy takes b out before it syncs, so the
    // entries are not listed twice by then.
    bucket_link_before(b, b2);
    bucket_link_before(b2, b1);
    bucket_destroy(b, 1);
}

void merge_buckets_data(kvs_bucket_t *dst, kvs_bucket_t *src)
{
    if (!KVS_CHECK(dst != nullptr, "dst_bucket") || !KVS_CHECK(src != nullptr, "src_bucket") ||
        !KVS_CHECK(dst->ctx == src->ctx, "dst_bucket->ctx == src_bucket->ctx"))
        return;
    // The two buckets must be neighbours, or the joined range would cover keys that route to a
    // bucket between them.
    const kvs_cntr_fns_t *fns = &dst->ctx->fns;
    if (src->num_of_items > 0) {
        // Loading one bucket may unload others to make room; without the pins it could push out
        // the other of this pair.
        pin_guard pin_dst(dst);
        pin_guard pin_src(src);
        // Both loaded before anything moves: no load can fail half-way.
        bucket_get_container(src);
        bucket_get_container(dst);
        uint32_t dst_orig_size = dst->num_of_items;
        cntr_it_guard it{fns, fns->it_create(src)};
        fns->it_first(it.it);
        for (qz_kvs_item *item = fns->it_item(it.it); item != nullptr; item = fns->it_item(it.it)) {
            int insert_success = bucket_insert_item(dst, item);
            KVS_CHECK(insert_success, "insert_success");
            fns->it_next(it.it);
        }
        KVS_CHECK(dst->num_of_items == dst_orig_size + src->num_of_items,
                  "dst_bucket->num_of_items == dst_orig_size + src_bucket->num_of_items");
    }
    bucket_destroy(src, 1);
}

}  // namespace kvs_internal
