/*
 * Persistent key-value store.
 *
 * Entries sit in buckets that cover ascending key ranges; each bucket keeps
 * them in a container (sorted list, APR skip list or APR hash table) reached
 * through the store's copy of the container's operation table.
 *
 * Files: every file is written to "<name>.tmp", synced and renamed over the
 * old one, so a crash or a full disk leaves either the old or the new file.
 * The context file is the commit point: bucket files are renamed before it,
 * and the files of dropped buckets are deleted only once a context file
 * that no longer lists them is on disk.
 */
#define QZ_LOGMODULE 3
#include "qz/kvs.h"
#include "qz/own.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_skiplist.h>
#include <apr_strings.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

/* Reports a failed check; the expression is the caller's condition. */
#define KVS_CHECK(cond, text) \
    ((cond) ? true : (qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, (text)), false))

constexpr size_t kPathMax = 4096;
constexpr uint32_t kMinBucketSize = 65536;
constexpr uint32_t kMaxBucketSize = 16777216;
constexpr uint16_t kMinContainers = 3;
constexpr const char *kCtxFileName = "qzstore";
constexpr const char *kTmpSuffix = ".tmp";

/* The store's files are the baseline of an integrity monitor: owner only. */
constexpr apr_fileperms_t kFilePerms = APR_FPROT_UREAD | APR_FPROT_UWRITE;
constexpr apr_fileperms_t kDirPerms = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE;

static_assert(sizeof(qz_kvs_item) == 24, "an entry's memory size counts a 24-byte record");

/* ------------------------------------------------------------------ */
/* Guards                                                             */

/* Keeps a bucket out of the eviction while an operation holds pointers into it. */
struct pin_guard {
    kvs_bucket_t *b;
    explicit pin_guard(kvs_bucket_t *bucket) : b(bucket) { b->pinned++; }
    ~pin_guard() { b->pinned--; }
    pin_guard(const pin_guard &) = delete;
    pin_guard &operator=(const pin_guard &) = delete;
};

struct cntr_it_guard {
    const kvs_cntr_fns_t *fns;
    void *it;
    ~cntr_it_guard()
    {
        if (it != nullptr)
            fns->it_destroy(&it);
    }
};

/* ------------------------------------------------------------------ */
/* Entries                                                            */

/* 24 + key with NUL + value, in 64 bits so that no length wraps. */
uint64_t entry_size_raw(size_t key_len, uint32_t data_len)
{
    return sizeof(qz_kvs_item) + (uint64_t)key_len + 1 + data_len;
}

/* The same; an over-long key is reported and handled all the same. */
uint64_t entry_size(size_t key_len, uint32_t data_len)
{
    size_t with_nul = key_len + 1;
    KVS_CHECK((int32_t)with_nul > 0 && with_nul <= QZ_KVS_MAX_KEYSIZE,
              "(int32_t) key_len > 0 && key_len <= QZ_KVS_MAX_KEYSIZE");
    return entry_size_raw(key_len, data_len);
}

uint64_t entry_size(const qz_kvs_item *item)
{
    return entry_size(strlen(item->key), item->data_len);
}

/* One heap block: the record, the value bytes, the key with its NUL. */
qz_kvs_item *kvs_item_copy(const char *key, size_t key_len, const void *data, uint32_t data_len)
{
    size_t total = sizeof(qz_kvs_item) + (size_t)data_len + key_len + 1;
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
    return strcmp(static_cast<qz_kvs_item *>(a)->key, static_cast<qz_kvs_item *>(b)->key);
}

int kvs_item_ptr_compare(const void *a, const void *b)
{
    return strcmp((*static_cast<qz_kvs_item *const *>(a))->key, (*static_cast<qz_kvs_item *const *>(b))->key);
}

/* ------------------------------------------------------------------ */
/* Bucket basics                                                      */

bool persistent(const qz_kvs_ctx *ctx)
{
    return ctx->storage_path != nullptr;
}

const char *min_key(const kvs_bucket_t *b)
{
    return b->min_key->buf;
}

void set_min_key(kvs_bucket_t *b, const char *key)
{
    if (qz_string_set(b->min_key, key, (int64_t)strlen(key)) == nullptr)
        QZ_THROW(APR_ENOMEM, "cannot keep the smallest key of a bucket");
}

void note_inserted_key(kvs_bucket_t *b, const char *key)
{
    if (b->min_key->len == 0 || strcmp(key, min_key(b)) < 0)
        set_min_key(b, key);
}

void bucket_upd_use_counter(kvs_bucket_t *b)
{
    b->use_counter = ++b->ctx->use_counter;
}

void *bucket_get_container(kvs_bucket_t *b);
void pers_bucket_load(kvs_bucket_t *b, char **max_key);
void pers_bucket_save(kvs_bucket_t *b);
void store_sync(qz_kvs_ctx *ctx, bool force_ctx);

/* ------------------------------------------------------------------ */
/* List container                                                     */

struct lst_link_t {
    lst_link_t *next;
    lst_link_t *prev;
    qz_kvs_item *item;
};

struct lst_cntr_t {
    lst_link_t *head;
    lst_link_t *tail;
};

struct lst_cntr_it_t {
    kvs_bucket_t *bucket;
    lst_cntr_t *lst;
    lst_link_t *link;
};

void cntr_lst_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || !KVS_CHECK(bucket->container == nullptr, "!bucket->container"))
        return;
    auto *cntr = static_cast<lst_cntr_t *>(calloc(1, sizeof(lst_cntr_t)));
    KVS_CHECK(cntr != nullptr, "cntr");
    bucket->container = cntr;
}

void cntr_lst_destroy(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return;
    auto *cntr = static_cast<lst_cntr_t *>(bucket->container);
    if (cntr == nullptr)
        return;
    for (lst_link_t *l = cntr->head; l != nullptr; l = l->next)
        kvs_item_free(l->item);
    for (lst_link_t *l = cntr->head; l != nullptr;) {
        lst_link_t *next = l->next;
        free(l);
        l = next;
    }
    free(cntr);
    bucket->container = nullptr;
}

lst_cntr_t *lst_of(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *cntr = static_cast<lst_cntr_t *>(bucket_get_container(bucket));
    KVS_CHECK(cntr != nullptr, "cntr");
    return cntr;
}

lst_link_t *lst_find_link(lst_cntr_t *cntr, const char *key)
{
    for (lst_link_t *l = cntr->head; l != nullptr; l = l->next) {
        int c = strcmp(l->item->key, key);
        if (c == 0)
            return l;
        if (c > 0)
            break;
    }
    return nullptr;
}

qz_kvs_item *cntr_lst_find_item(kvs_bucket_t *bucket, const char *key)
{
    if (!KVS_CHECK(key != nullptr, "item_key"))
        return nullptr;
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    lst_link_t *l = lst_find_link(cntr, key);
    return l != nullptr ? l->item : nullptr;
}

int cntr_lst_insert_item(kvs_bucket_t *bucket, const qz_kvs_item *item)
{
    if (!KVS_CHECK(item != nullptr, "item") || !KVS_CHECK(item->key != nullptr, "item->key"))
        return 0;
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr)
        return 0;
    auto *link = static_cast<lst_link_t *>(calloc(1, sizeof(lst_link_t)));
    if (!KVS_CHECK(link != nullptr, "new_link_item"))
        return 0;
    link->item = kvs_item_copy(item);
    if (!KVS_CHECK(link->item != nullptr, "new_link_item->item")) {
        free(link);
        return 0;
    }
    // From the tail: ascending inserts (file reads, splits) take constant time.
    lst_link_t *at = cntr->tail;
    while (at != nullptr && strcmp(at->item->key, item->key) > 0)
        at = at->prev;
    if (at == nullptr) {
        link->next = cntr->head;
        if (cntr->head != nullptr)
            cntr->head->prev = link;
        else
            cntr->tail = link;
        cntr->head = link;
    } else {
        link->prev = at;
        link->next = at->next;
        if (at->next != nullptr)
            at->next->prev = link;
        else
            cntr->tail = link;
        at->next = link;
    }
    note_inserted_key(bucket, link->item->key);
    return 1;
}

int cntr_lst_remove_item(kvs_bucket_t *bucket, const char *key)
{
    if (!KVS_CHECK(key != nullptr, "item_key"))
        return 0;
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr)
        return 0;
    lst_link_t *l = lst_find_link(cntr, key);
    if (l == nullptr)
        return 0;
    if (l->prev != nullptr)
        l->prev->next = l->next;
    else
        cntr->head = l->next;
    if (l->next != nullptr)
        l->next->prev = l->prev;
    else
        cntr->tail = l->prev;
    kvs_item_free(l->item);
    free(l);
    set_min_key(bucket, cntr->head != nullptr ? cntr->head->item->key : "");
    return 1;
}

void cntr_lst_clear(kvs_bucket_t *bucket)
{
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr)
        return;
    while (cntr->head != nullptr) {
        lst_link_t *l = cntr->head;
        cntr->head = l->next;
        kvs_item_free(l->item);
        free(l);
    }
    cntr->tail = nullptr;
    set_min_key(bucket, "");
}

qz_kvs_item **cntr_lst_sort(kvs_bucket_t *bucket)
{
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr || bucket->num_of_items == 0)
        return nullptr;
    auto **sorted = static_cast<qz_kvs_item **>(malloc(sizeof(qz_kvs_item *) * bucket->num_of_items));
    if (!KVS_CHECK(sorted != nullptr, "sorted_items"))
        return nullptr;
    uint32_t i = 0;
    for (lst_link_t *l = cntr->head; l != nullptr && i < bucket->num_of_items; l = l->next)
        sorted[i++] = l->item;
    if (!KVS_CHECK(i == bucket->num_of_items, "i == bucket->num_of_items")) {
        free(sorted);
        return nullptr;
    }
    return sorted;
}

void *cntr_lst_it_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *it = static_cast<lst_cntr_it_t *>(calloc(1, sizeof(lst_cntr_it_t)));
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->bucket = bucket;
    qz::malloc_ptr<lst_cntr_it_t> guard(it);
    it->lst = lst_of(bucket);
    guard.release();
    return it;
}

/* Stamps the bucket; false when the bucket no longer holds the iterated container. */
bool lst_it_valid(lst_cntr_it_t *it)
{
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(it->bucket != nullptr, "it->bucket"))
        return false;
    bucket_upd_use_counter(it->bucket);
    if (!KVS_CHECK(((lst_cntr_t *)(it->bucket->container)) == it->lst,
                   "((lst_cntr_t *) (it->bucket->container)) == it->lst")) {
        it->link = nullptr;
        return false;
    }
    return it->lst != nullptr;
}

void *cntr_lst_it_first(void *iter)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->lst = lst_of(it->bucket);
    it->link = it->lst != nullptr ? it->lst->head : nullptr;
    return it;
}

void *cntr_lst_it_last(void *iter)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->lst = lst_of(it->bucket);
    it->link = it->lst != nullptr ? it->lst->tail : nullptr;
    return it;
}

void *cntr_lst_it_next(void *iter)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (lst_it_valid(it) && it->link != nullptr)
        it->link = it->link->next;
    return it;
}

void *cntr_lst_it_prev(void *iter)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (lst_it_valid(it) && it->link != nullptr)
        it->link = it->link->prev;
    return it;
}

void *cntr_lst_it_find(void *iter, const char *key)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(key != nullptr, "item_key"))
        return it;
    it->lst = lst_of(it->bucket);
    it->link = it->lst != nullptr ? lst_find_link(it->lst, key) : nullptr;
    return it;
}

qz_kvs_item *cntr_lst_it_item(void *iter)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (it == nullptr || !lst_it_valid(it) || it->link == nullptr)
        return nullptr;
    return it->link->item;
}

kvs_bucket_t *cntr_lst_it_bucket(void *iter)
{
    auto *it = static_cast<lst_cntr_it_t *>(iter);
    if (it == nullptr)
        return nullptr;
    if (it->bucket != nullptr)
        bucket_upd_use_counter(it->bucket);
    return it->bucket;
}

void cntr_lst_it_destroy(void **iter)
{
    if (iter == nullptr || *iter == nullptr)
        return;
    free(*iter);
    *iter = nullptr;
}

/* ------------------------------------------------------------------ */
/* Skip-list container                                                */

struct skiplist_cntr_t {
    apr_pool_t *pool;
    apr_skiplist *sl;
};

struct skiplist_cntr_it_t {
    kvs_bucket_t *bucket;
    apr_skiplist *sl;
    apr_skiplistnode *node;
    qz_kvs_item *item;
};

void cntr_sl_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || !KVS_CHECK(bucket->pool != nullptr, "bucket->pool") ||
        !KVS_CHECK(bucket->container == nullptr, "!bucket->container"))
        return;
    auto *cntr = static_cast<skiplist_cntr_t *>(calloc(1, sizeof(skiplist_cntr_t)));
    if (!KVS_CHECK(cntr != nullptr, "cntr"))
        return;
    cntr->pool = qz_pool_create_child(bucket->pool);
    if (!KVS_CHECK(cntr->pool != nullptr, "cntr->pool")) {
        free(cntr);
        return;
    }
    apr_status_t rv = apr_skiplist_init(&(cntr->sl), cntr->pool);
    if (rv != APR_SUCCESS) {
        apr_pool_destroy(cntr->pool);
        free(cntr);
        QZ_THROW_EXPR("apr_skiplist_init(&(cntr->sl), cntr->pool)", rv, "apr_skiplist_init failed");
    }
    if (KVS_CHECK(cntr->sl != nullptr, "cntr->sl"))
        apr_skiplist_set_compare(cntr->sl, kvs_item_compare, kvs_item_compare);
    bucket->container = cntr;
}

void cntr_sl_destroy(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return;
    auto *cntr = static_cast<skiplist_cntr_t *>(bucket->container);
    if (cntr == nullptr)
        return;
    if (cntr->sl != nullptr)
        apr_skiplist_destroy(cntr->sl, kvs_item_free);
    apr_pool_destroy(cntr->pool);
    free(cntr);
    bucket->container = nullptr;
}

skiplist_cntr_t *sl_of(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *cntr = static_cast<skiplist_cntr_t *>(bucket_get_container(bucket));
    if (!KVS_CHECK(cntr != nullptr, "cntr") || !KVS_CHECK(cntr->sl != nullptr, "cntr->sl"))
        return nullptr;
    return cntr;
}

qz_kvs_item search_entry(const char *key)
{
    qz_kvs_item s;
    s.key = key;
    s.data = nullptr;
    s.data_len = 0;
    return s;
}

qz_kvs_item *cntr_sl_find_item(kvs_bucket_t *bucket, const char *key)
{
    if (!KVS_CHECK(key != nullptr, "item_key"))
        return nullptr;
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    qz_kvs_item s = search_entry(key);
    apr_skiplistnode *node = nullptr;
    return static_cast<qz_kvs_item *>(apr_skiplist_find(cntr->sl, &s, &node));
}

int cntr_sl_insert_item(kvs_bucket_t *bucket, const qz_kvs_item *item)
{
    if (!KVS_CHECK(item != nullptr, "item") || !KVS_CHECK(item->key != nullptr, "item->key"))
        return 0;
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr)
        return 0;
    qz_kvs_item *copy = kvs_item_copy(item);
    if (copy == nullptr)
        return 0;
    if (apr_skiplist_insert(cntr->sl, copy) == nullptr) {
        kvs_item_free(copy);
        return 0;
    }
    note_inserted_key(bucket, copy->key);
    return 1;
}

void sl_update_min_key(kvs_bucket_t *bucket, skiplist_cntr_t *cntr)
{
    auto *first = static_cast<qz_kvs_item *>(apr_skiplist_peek(cntr->sl));
    set_min_key(bucket, first != nullptr ? first->key : "");
}

int cntr_sl_remove_item(kvs_bucket_t *bucket, const char *key)
{
    if (key == nullptr)
        return 0;
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr)
        return 0;
    // Decided before the removal: the key may be the removed copy's own.
    bool was_min = strcmp(key, min_key(bucket)) <= 0;
    qz_kvs_item s = search_entry(key);
    if (apr_skiplist_remove(cntr->sl, &s, kvs_item_free) == 0)
        return 0;
    if (was_min)
        sl_update_min_key(bucket, cntr);
    return 1;
}

void cntr_sl_clear(kvs_bucket_t *bucket)
{
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr)
        return;
    apr_skiplist_remove_all(cntr->sl, kvs_item_free);
    set_min_key(bucket, "");
}

qz_kvs_item **cntr_sl_sort(kvs_bucket_t *bucket)
{
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr || bucket->num_of_items == 0)
        return nullptr;
    auto **sorted = static_cast<qz_kvs_item **>(malloc(sizeof(qz_kvs_item *) * bucket->num_of_items));
    if (!KVS_CHECK(sorted != nullptr, "sorted_items"))
        return nullptr;
    uint32_t i = 0;
    apr_skiplistnode *node = apr_skiplist_getlist(cntr->sl);
    for (void *e = node != nullptr ? apr_skiplist_element(node) : nullptr; e != nullptr && i < bucket->num_of_items;
         e = apr_skiplist_next(cntr->sl, &node))
        sorted[i++] = static_cast<qz_kvs_item *>(e);
    if (!KVS_CHECK(i == bucket->num_of_items, "i == bucket->num_of_items")) {
        free(sorted);
        return nullptr;
    }
    return sorted;
}

void *cntr_sl_it_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *it = static_cast<skiplist_cntr_it_t *>(calloc(1, sizeof(skiplist_cntr_it_t)));
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->bucket = bucket;
    qz::malloc_ptr<skiplist_cntr_it_t> guard(it);
    skiplist_cntr_t *cntr = sl_of(bucket);
    it->sl = cntr != nullptr ? cntr->sl : nullptr;
    guard.release();
    return it;
}

bool sl_it_valid(skiplist_cntr_it_t *it)
{
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(it->bucket != nullptr, "it->bucket"))
        return false;
    bucket_upd_use_counter(it->bucket);
    auto *cntr = static_cast<skiplist_cntr_t *>(it->bucket->container);
    if (!KVS_CHECK(cntr != nullptr && cntr->sl == it->sl,
                   "((skiplist_cntr_t *) (it->bucket->container))->sl == it->sl")) {
        it->node = nullptr;
        it->item = nullptr;
        return false;
    }
    return true;
}

void *cntr_sl_it_first(void *iter)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    skiplist_cntr_t *cntr = sl_of(it->bucket);
    it->sl = cntr != nullptr ? cntr->sl : nullptr;
    it->item = it->sl != nullptr ? static_cast<qz_kvs_item *>(apr_skiplist_peek(it->sl)) : nullptr;
    it->node = it->sl != nullptr ? apr_skiplist_getlist(it->sl) : nullptr;
    return it;
}

void *cntr_sl_it_next(void *iter)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (!sl_it_valid(it))
        return it;
    it->item = it->node != nullptr ? static_cast<qz_kvs_item *>(apr_skiplist_next(it->sl, &it->node)) : nullptr;
    return it;
}

void *cntr_sl_it_prev(void *iter)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (!sl_it_valid(it))
        return it;
    it->item =
        it->node != nullptr ? static_cast<qz_kvs_item *>(apr_skiplist_previous(it->sl, &it->node)) : nullptr;
    if (it->item == nullptr)
        it->node = nullptr;
    return it;
}

/* Linear: the skip list keeps no tail. */
void *cntr_sl_it_last(void *iter)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (cntr_sl_it_first(it) == nullptr)
        return nullptr;
    apr_skiplistnode *last_node = it->node;
    qz_kvs_item *last_item = it->item;
    while (it->item != nullptr) {
        last_node = it->node;
        last_item = it->item;
        it->item = static_cast<qz_kvs_item *>(apr_skiplist_next(it->sl, &it->node));
    }
    it->node = last_node;
    it->item = last_item;
    return it;
}

void *cntr_sl_it_find(void *iter, const char *key)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(key != nullptr, "item_key"))
        return it;
    skiplist_cntr_t *cntr = sl_of(it->bucket);
    it->sl = cntr != nullptr ? cntr->sl : nullptr;
    it->node = nullptr;
    it->item = nullptr;
    if (it->sl != nullptr) {
        qz_kvs_item s = search_entry(key);
        it->item = static_cast<qz_kvs_item *>(apr_skiplist_find(it->sl, &s, &it->node));
        if (it->item == nullptr)
            it->node = nullptr;
    }
    return it;
}

qz_kvs_item *cntr_sl_it_item(void *iter)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (it == nullptr || !sl_it_valid(it))
        return nullptr;
    return it->item;
}

kvs_bucket_t *cntr_sl_it_bucket(void *iter)
{
    auto *it = static_cast<skiplist_cntr_it_t *>(iter);
    if (it == nullptr)
        return nullptr;
    if (it->bucket != nullptr)
        bucket_upd_use_counter(it->bucket);
    return it->bucket;
}

void cntr_sl_it_destroy(void **iter)
{
    if (iter == nullptr || *iter == nullptr)
        return;
    free(*iter);
    *iter = nullptr;
}

/* ------------------------------------------------------------------ */
/* Hash container                                                     */

/* Entry copies live on the heap and are freed on removal, so a bucket that
 * stays loaded does not grow with every replacement. */
struct hash_cntr_t {
    apr_pool_t *pool;
    apr_hash_t *hash;
};

struct hash_cntr_it_t {
    kvs_bucket_t *bucket;
    hash_cntr_t *hash_cntr;
    apr_pool_t *hash_pool;
    apr_hash_index_t *index;
    qz_kvs_item *item;
};

qz_kvs_item *hash_value(apr_hash_index_t *hi)
{
    void *val = nullptr;
    apr_hash_this(hi, nullptr, nullptr, &val);
    return static_cast<qz_kvs_item *>(val);
}

void hash_free_values(apr_hash_t *hash)
{
    // The table's own iterator: no other walk of this table is running here.
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, hash); hi != nullptr; hi = apr_hash_next(hi))
        kvs_item_free(hash_value(hi));
}

void cntr_hash_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || !KVS_CHECK(bucket->pool != nullptr, "bucket->pool") ||
        !KVS_CHECK(bucket->container == nullptr, "!bucket->container"))
        return;
    auto *cntr = static_cast<hash_cntr_t *>(calloc(1, sizeof(hash_cntr_t)));
    if (!KVS_CHECK(cntr != nullptr, "cntr"))
        return;
    cntr->pool = qz_pool_create_child(bucket->pool);
    if (!KVS_CHECK(cntr->pool != nullptr, "cntr->pool = qz_pool_create_child(bucket->pool)")) {
        free(cntr);
        return;
    }
    cntr->hash = apr_hash_make(cntr->pool);
    if (!KVS_CHECK(cntr->hash != nullptr, "cntr->hash = apr_hash_make(cntr->pool)")) {
        apr_pool_destroy(cntr->pool);
        free(cntr);
        return;
    }
    bucket->container = cntr;
}

void cntr_hash_destroy(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return;
    auto *cntr = static_cast<hash_cntr_t *>(bucket->container);
    if (cntr == nullptr)
        return;
    hash_free_values(cntr->hash);
    apr_pool_destroy(cntr->pool);
    free(cntr);
    bucket->container = nullptr;
}

hash_cntr_t *hash_of(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *cntr = static_cast<hash_cntr_t *>(bucket_get_container(bucket));
    if (!KVS_CHECK(cntr != nullptr, "cntr"))
        return nullptr;
    return cntr;
}

qz_kvs_item *cntr_hash_find_item(kvs_bucket_t *bucket, const char *key)
{
    if (!KVS_CHECK(key != nullptr, "item_key"))
        return nullptr;
    hash_cntr_t *cntr = hash_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    return static_cast<qz_kvs_item *>(apr_hash_get(cntr->hash, key, APR_HASH_KEY_STRING));
}

int cntr_hash_insert_item(kvs_bucket_t *bucket, const qz_kvs_item *item)
{
    if (!KVS_CHECK(item != nullptr, "item") || !KVS_CHECK(item->key != nullptr, "item->key") ||
        !KVS_CHECK(item->data != nullptr, "item->data"))
        return 0;
    hash_cntr_t *cntr = hash_of(bucket);
    if (cntr == nullptr)
        return 0;
    if (apr_hash_get(cntr->hash, item->key, APR_HASH_KEY_STRING) != nullptr)
        return 0;
    qz_kvs_item *copy = kvs_item_copy(item);
    if (!KVS_CHECK(copy != nullptr, "dup_item"))
        return 0;
    apr_hash_set(cntr->hash, copy->key, APR_HASH_KEY_STRING, copy);
    note_inserted_key(bucket, copy->key);
    return 1;
}

void hash_update_min_key(kvs_bucket_t *bucket, hash_cntr_t *cntr)
{
    const char *smallest = nullptr;
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, cntr->hash); hi != nullptr; hi = apr_hash_next(hi)) {
        const char *k = hash_value(hi)->key;
        if (smallest == nullptr || strcmp(k, smallest) < 0)
            smallest = k;
    }
    set_min_key(bucket, smallest != nullptr ? smallest : "");
}

int cntr_hash_remove_item(kvs_bucket_t *bucket, const char *key)
{
    if (!KVS_CHECK(key != nullptr, "item_key"))
        return 0;
    hash_cntr_t *cntr = hash_of(bucket);
    if (cntr == nullptr)
        return 0;
    auto *stored = static_cast<qz_kvs_item *>(apr_hash_get(cntr->hash, key, APR_HASH_KEY_STRING));
    if (stored == nullptr)
        return 0;
    bool recompute = bucket->min_key->len == 0 || strcmp(key, min_key(bucket)) <= 0;
    apr_hash_set(cntr->hash, stored->key, APR_HASH_KEY_STRING, nullptr);
    kvs_item_free(stored);
    if (recompute)
        hash_update_min_key(bucket, cntr);
    return 1;
}

void cntr_hash_clear(kvs_bucket_t *bucket)
{
    hash_cntr_t *cntr = hash_of(bucket);
    if (cntr == nullptr)
        return;
    // The table compares keys while it clears: the copies go afterwards.
    unsigned int n = apr_hash_count(cntr->hash);
    qz::malloc_ptr<qz_kvs_item *> values(static_cast<qz_kvs_item **>(malloc(sizeof(qz_kvs_item *) * (n > 0 ? n : 1))));
    if (!KVS_CHECK(values.get() != nullptr, "values"))
        return;
    unsigned int i = 0;
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, cntr->hash); hi != nullptr && i < n; hi = apr_hash_next(hi))
        values.get()[i++] = hash_value(hi);
    apr_hash_clear(cntr->hash);
    while (i > 0)
        kvs_item_free(values.get()[--i]);
    set_min_key(bucket, "");
}

qz_kvs_item **cntr_hash_sort(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || bucket->num_of_items == 0)
        return nullptr;
    hash_cntr_t *cntr = hash_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    auto **sorted = static_cast<qz_kvs_item **>(malloc(sizeof(qz_kvs_item *) * bucket->num_of_items));
    if (!KVS_CHECK(sorted != nullptr, "sorted_items"))
        return nullptr;
    uint32_t i = 0;
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, cntr->hash); hi != nullptr && i < bucket->num_of_items;
         hi = apr_hash_next(hi))
        sorted[i++] = hash_value(hi);
    if (!KVS_CHECK(i == bucket->num_of_items, "i == bucket->num_of_items")) {
        free(sorted);
        return nullptr;
    }
    qsort(sorted, i, sizeof(qz_kvs_item *), kvs_item_ptr_compare);
    return sorted;
}

void *cntr_hash_it_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *it = static_cast<hash_cntr_it_t *>(calloc(1, sizeof(hash_cntr_it_t)));
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->bucket = bucket;
    return it;
}

bool hash_it_valid(hash_cntr_it_t *it)
{
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(it->bucket != nullptr, "it->bucket"))
        return false;
    bucket_upd_use_counter(it->bucket);
    if (!KVS_CHECK(((hash_cntr_t *)(it->bucket->container)) == it->hash_cntr,
                   "((hash_cntr_t *) (it->bucket->container)) == it->hash_cntr")) {
        it->index = nullptr;
        it->item = nullptr;
        return false;
    }
    return true;
}

void *cntr_hash_it_first(void *iter)
{
    auto *it = static_cast<hash_cntr_it_t *>(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->hash_cntr = hash_of(it->bucket);
    it->index = nullptr;
    it->item = nullptr;
    if (!KVS_CHECK(it->hash_cntr != nullptr, "it->hash_cntr"))
        return it;
    // A pool of its own: the iteration state must not die with an unloaded container.
    if (it->hash_pool == nullptr)
        it->hash_pool = qz_pool_create_core();
    if (!KVS_CHECK(it->hash_pool != nullptr, "it->hash_pool"))
        return it;
    it->index = apr_hash_first(it->hash_pool, it->hash_cntr->hash);
    if (it->index != nullptr)
        it->item = hash_value(it->index);
    return it;
}

void *cntr_hash_it_next(void *iter)
{
    auto *it = static_cast<hash_cntr_it_t *>(iter);
    if (it == nullptr || it->index == nullptr)
        return it;
    if (!hash_it_valid(it))
        return it;
    it->item = nullptr;
    it->index = apr_hash_next(it->index);
    if (it->index != nullptr)
        it->item = hash_value(it->index);
    return it;
}

qz_kvs_item *cntr_hash_it_item(void *iter)
{
    auto *it = static_cast<hash_cntr_it_t *>(iter);
    if (it == nullptr || !hash_it_valid(it))
        return nullptr;
    return it->item;
}

kvs_bucket_t *cntr_hash_it_bucket(void *iter)
{
    auto *it = static_cast<hash_cntr_it_t *>(iter);
    if (it == nullptr)
        return nullptr;
    if (it->bucket != nullptr)
        bucket_upd_use_counter(it->bucket);
    return it->bucket;
}

void cntr_hash_it_destroy(void **iter)
{
    if (iter == nullptr || *iter == nullptr)
        return;
    auto *it = static_cast<hash_cntr_it_t *>(*iter);
    if (it->hash_pool != nullptr)
        apr_pool_destroy(it->hash_pool);
    free(it);
    *iter = nullptr;
}

/* ------------------------------------------------------------------ */
/* Buckets                                                            */

kvs_bucket_t *bucket_new(qz_kvs_ctx *ctx, uint32_t id)
{
    if (!KVS_CHECK(ctx != nullptr, "kvs_ctx") || !KVS_CHECK(ctx->pool != nullptr, "kvs_ctx->pool") ||
        !KVS_CHECK(ctx->buckets != nullptr, "kvs_ctx->buckets"))
        return nullptr;
    if (id == 0)
        id = ++ctx->last_bucket_id;
    apr_pool_t *pool = qz_pool_create_child(ctx->pool);
    if (!KVS_CHECK(pool != nullptr, "pool"))
        return nullptr;
    if (persistent(ctx) && strlen(ctx->storage_path) + 1 + 8 > kPathMax) {
        apr_pool_destroy(pool);
        QZ_THROW(0, "Path too long for qz_kvs's new_bucket '%s%s%08x'", ctx->storage_path, "/", id);
    }
    auto *b = static_cast<kvs_bucket_t *>(apr_pcalloc(pool, sizeof(kvs_bucket_t)));
    b->ctx = ctx;
    b->id = id;
    b->pool = pool;
    b->dirty = 1;
    b->min_key = qz_string_new();
    if (b->min_key == nullptr) {
        apr_pool_destroy(pool);
        QZ_THROW(APR_ENOMEM, "cannot make a bucket");
    }
    if (persistent(ctx)) {
        b->storage_name = static_cast<char *>(apr_palloc(pool, kPathMax + 1));
        snprintf(b->storage_name, kPathMax + 1, "%s%s%08x", ctx->storage_path, "/", id);
    }
    return b;
}

void bucket_container_free(kvs_bucket_t *b)
{
    if (!KVS_CHECK(b != nullptr, "kvs_bucket"))
        return;
    if (b->container != nullptr) {
        b->ctx->fns.destroy(b);
        b->container = nullptr;
        b->ctx->num_of_containers--;
    }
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

void bucket_link_before(kvs_bucket_t *at, kvs_bucket_t *b)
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
            return; // the file stays behind, unlisted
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
    while (b != nullptr && b->next != nullptr && strcmp(key, min_key(b->next)) >= 0)
        b = b->next;
    return b;
}

kvs_bucket_t *bucket_lru(qz_kvs_ctx *ctx)
{
    kvs_bucket_t *lru = nullptr;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next) {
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
void make_room(qz_kvs_ctx *ctx, kvs_bucket_t *for_bucket)
{
    while (ctx->num_of_containers >= ctx->max_containers) {
        kvs_bucket_t *lru = bucket_lru(ctx);
        if (lru == nullptr)
            break;
        KVS_CHECK(lru != for_bucket, "lru_bucket != bucket");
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
    return bucket_attach_container(b, persistent(b->ctx) && b->num_of_items > 0, nullptr);
}

int bucket_insert_item(kvs_bucket_t *b, const qz_kvs_item *item)
{
    if (!KVS_CHECK(b != nullptr, "bucket") || !KVS_CHECK(item != nullptr, "item"))
        return 0;
    uint64_t size = entry_size(item);
    if (b->ctx->fns.insert_item(b, item) != 1)
        return 0;
    b->items_size = (uint32_t)(b->items_size + size);
    b->num_of_items++;
    b->dirty = 1;
    return 1;
}

/* Removes one entry and its count, without merging. */
int bucket_remove_entry(kvs_bucket_t *b, const char *key)
{
    qz_kvs_item *found = b->ctx->fns.find_item(b, key);
    if (found == nullptr)
        return 0;
    uint64_t size = entry_size(found);
    if (!b->ctx->fns.remove_item(b, key))
        return 0;
    if (KVS_CHECK(b->num_of_items, "bucket->num_of_items"))
        b->num_of_items--;
    b->items_size = b->items_size >= size ? (uint32_t)(b->items_size - size) : 0;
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
        qz::malloc_ptr<qz_kvs_item *> sorted(ctx->fns.sort(b));
        if (sorted.get() != nullptr) {
            uint32_t n = b->num_of_items;
            uint32_t half = b->items_size >> 1;
            for (uint32_t i = 0; i + 1 < n; i++) {
                if (b1->items_size < half)
                    KVS_CHECK(bucket_insert_item(b1, sorted.get()[i]), "bucket_insert_item(b1, item)");
                else
                    KVS_CHECK(bucket_insert_item(b2, sorted.get()[i]), "bucket_insert_item(b2, item)");
            }
            KVS_CHECK(bucket_insert_item(b2, sorted.get()[n - 1]), "bucket_insert_item(b2, item)");
            bool counts = KVS_CHECK(b->num_of_items == (b1->num_of_items + b2->num_of_items),
                                    "bucket->num_of_items == (b1->num_of_items + b2->num_of_items)");
            bool sizes = KVS_CHECK(b->items_size == (b1->items_size + b2->items_size),
                                   "bucket->items_size == (b1->items_size + b2->items_size)");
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
    bucket_link_before(b, b2);
    bucket_link_before(b2, b1);
    bucket_destroy(b, 1);
}

void merge_buckets_data(kvs_bucket_t *dst, kvs_bucket_t *src)
{
    if (!KVS_CHECK(dst != nullptr, "dst_bucket") || !KVS_CHECK(src != nullptr, "src_bucket") ||
        !KVS_CHECK(dst->ctx == src->ctx, "dst_bucket->ctx == src_bucket->ctx"))
        return;
    const kvs_cntr_fns_t *fns = &dst->ctx->fns;
    if (src->num_of_items > 0) {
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

/* ------------------------------------------------------------------ */
/* Files                                                              */

void put_u32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v);
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

uint32_t get_u32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void sync_directory(qz_kvs_ctx *ctx)
{
    int fd = open(ctx->storage_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        QZ_THROW_EXPR("open(kvs_ctx->storage_path, O_RDONLY | O_DIRECTORY)", errno, "Couldn't sync directory: '%s'",
                      ctx->storage_path);
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    if (rc != 0)
        QZ_THROW_EXPR("fsync(dir)", err, "Couldn't sync directory: '%s'", ctx->storage_path);
    ctx->dir_unsynced = 0;
}

[[noreturn]] void write_failed(apr_file_t *file, const char *tmp_name, const char *path, apr_pool_t *pool,
                               const char *call, apr_status_t rv)
{
    if (file != nullptr)
        apr_file_close(file);
    apr_file_remove(tmp_name, pool);
    QZ_THROW_EXPR(call, rv, "%s failed for '%s'", call, path);
}

/* Writes the file under a temporary name, syncs it and renames it into
 * place. On failure the old file is untouched and the temporary one gone. */
void write_file_atomic(qz_kvs_ctx *ctx, const char *path, const unsigned char *buffer, size_t buffer_len)
{
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    char tmp_name[kPathMax + 8];
    snprintf(tmp_name, sizeof(tmp_name), "%s%s", path, kTmpSuffix);
    apr_file_t *file = nullptr;
    auto fail = [&](const char *call, apr_status_t rv) { write_failed(file, tmp_name, path, sp.get(), call, rv); };
    apr_status_t rv = apr_file_open(&file, tmp_name, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE |
                                                         APR_FOPEN_BINARY, kFilePerms, sp.get());
    if (rv != APR_SUCCESS) {
        file = nullptr;
        fail("apr_file_open(&file, tmp_name, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | "
             "APR_FOPEN_BINARY, APR_FPROT_UREAD | APR_FPROT_UWRITE, pool)",
             rv);
    }
    rv = apr_file_write_full(file, buffer, buffer_len, nullptr);
    if (rv != APR_SUCCESS)
        fail("apr_file_write_full(file, buffer, buffer_len, NULL)", rv);
    rv = apr_file_sync(file);
    if (rv != APR_SUCCESS)
        fail("apr_file_sync(file)", rv);
    rv = apr_file_close(file);
    file = nullptr;
    if (rv != APR_SUCCESS)
        fail("apr_file_close(file)", rv);
    rv = apr_file_rename(tmp_name, path, sp.get());
    if (rv != APR_SUCCESS)
        fail("apr_file_rename(tmp_name, path, pool)", rv);
    ctx->dir_unsynced = 1;
}

void pers_bucket_save(kvs_bucket_t *b)
{
    if (!KVS_CHECK(b != nullptr, "kvs_bucket") || !KVS_CHECK(b->ctx != nullptr, "kvs_bucket->ctx"))
        return;
    qz_kvs_ctx *ctx = b->ctx;
    uint64_t ret = (uint64_t)b->items_size + 8ull * b->num_of_items;
    uint64_t tmp = 24ull * b->num_of_items;
    if (!KVS_CHECK(ret >= tmp, "ret >= tmp"))
        QZ_THROW(0, "Bucket %08x does not match its counts", b->id);
    uint64_t buffer_len = ret - tmp + 4;
    qz::malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(buffer_len)));
    if (!KVS_CHECK(buffer.get() != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, "Bucket %08x does not fit in memory", b->id);
    put_u32(buffer.get(), (uint32_t)buffer_len);
    uint64_t offset = 4;
    uint32_t items_count = 0;
    bool fits = true;
    {
        pin_guard pin(b);
        cntr_it_guard it{&ctx->fns, ctx->fns.it_create(b)};
        ctx->fns.it_first(it.it);
        for (qz_kvs_item *item = ctx->fns.it_item(it.it); item != nullptr; item = ctx->fns.it_item(it.it)) {
            uint32_t key_len = (uint32_t)(entry_size(item) - sizeof(qz_kvs_item) - item->data_len);
            uint32_t data_len = item->data_len;
            if (!KVS_CHECK(offset + (uint32_t)sizeof(key_len) + (uint32_t)sizeof(data_len) + key_len + data_len <=
                               buffer_len,
                           "offset + (uint32_t) sizeof (key_len) + (uint32_t) sizeof (data_len) + key_len + "
                           "data_len <= buffer_len")) {
                fits = false;
                break;
            }
            put_u32(buffer.get() + offset, key_len);
            offset += 4;
            memcpy(buffer.get() + offset, item->key, key_len);
            offset += key_len;
            put_u32(buffer.get() + offset, data_len);
            offset += 4;
            if (data_len > 0)
                memcpy(buffer.get() + offset, item->data, data_len);
            offset += data_len;
            items_count++;
            ctx->fns.it_next(it.it);
        }
    }
    if (!fits || !KVS_CHECK(offset == buffer_len, "offset == buffer_len")) {
        KVS_CHECK(items_count == b->num_of_items, "items_count == kvs_bucket->num_of_items");
        // A file that disagrees with the counts would not load again.
        QZ_THROW(0, "Bucket %08x does not match its counts", b->id);
    }
    write_file_atomic(ctx, b->storage_name, buffer.get(), buffer_len);
    b->dirty = 0;
    ctx->ctx_unsaved = 1;
}

[[noreturn]] void bucket_file_invalid(const kvs_bucket_t *b)
{
    QZ_THROW(0, "File '%s' is not valid for a bucket.", b->storage_name);
}

void pers_bucket_load(kvs_bucket_t *b, char **max_key)
{
    if (!KVS_CHECK(b != nullptr, "kvs_bucket"))
        return;
    qz_kvs_ctx *ctx = b->ctx;
    qz::pool_guard sp = qz::child_pool(b->pool);
    apr_file_t *file = nullptr;
    apr_status_t rv = apr_file_open(&file, b->storage_name, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT,
                                    sp.get());
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_open(&file, kvs_bucket->storage_name, APR_FOPEN_READ | APR_FOPEN_BINARY, "
                      "APR_FPROT_OS_DEFAULT, kvs_bucket->pool)",
                      rv, "File open error : '%s'", b->storage_name);
    apr_finfo_t finfo;
    rv = apr_file_info_get(&finfo, APR_FINFO_SIZE, file);
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_info_get(&finfo, APR_FINFO_SIZE, file)", rv, "Couldn't get the size of '%s'",
                      b->storage_name);
    if (finfo.size < 4)
        bucket_file_invalid(b);
    unsigned char size_field[4];
    apr_size_t read_bytes = 0;
    rv = apr_file_read_full(file, size_field, sizeof(size_field), &read_bytes);
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_read(file, (void *) &size_in_file, &read_bytes)", rv, "Couldn't read '%s'",
                      b->storage_name);
    KVS_CHECK(read_bytes == sizeof(size_field), "read_bytes == sizeof (size_in_file)");
    uint32_t size_in_file = get_u32(size_field);
    if ((apr_off_t)size_in_file != finfo.size)
        bucket_file_invalid(b);
    size_t n = size_in_file - 4;
    qz::malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(n > 0 ? n : 1)));
    if (!KVS_CHECK(buffer.get() != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, "File '%s' does not fit in memory", b->storage_name);
    read_bytes = 0;
    if (n > 0) {
        rv = apr_file_read_full(file, buffer.get(), n, &read_bytes);
        if (rv != APR_SUCCESS)
            QZ_THROW_EXPR("apr_file_read(file, (void *) buffer, &read_bytes)", rv, "Couldn't read '%s'",
                          b->storage_name);
    }
    rv = apr_file_close(file);
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_close(file)", rv, "Couldn't close '%s'", b->storage_name);
    if (!KVS_CHECK(read_bytes == n, "read_bytes == size_in_file - sizeof (size_in_file)"))
        bucket_file_invalid(b);

    ctx->fns.clear(b);
    b->items_size = 0;
    b->num_of_items = 0;
    // Every length is checked against what is left before it is used.
    const unsigned char *p = buffer.get();
    uint64_t offset = 0;
    uint64_t total = 0;
    const char *largest = nullptr;
    while (offset < read_bytes) {
        if (read_bytes - offset < 4)
            bucket_file_invalid(b);
        uint32_t key_len = get_u32(p + offset);
        offset += 4;
        if (key_len < 2 || key_len > read_bytes - offset)
            bucket_file_invalid(b);
        const char *key = reinterpret_cast<const char *>(p + offset);
        const void *nul = memchr(key, '\0', key_len);
        if (nul == nullptr || nul == key)
            bucket_file_invalid(b);
        offset += key_len;
        if (read_bytes - offset < 4)
            bucket_file_invalid(b);
        uint32_t data_len = get_u32(p + offset);
        offset += 4;
        if (data_len > read_bytes - offset)
            bucket_file_invalid(b);
        qz_kvs_item item;
        item.key = key;
        item.data = p + offset;
        item.data_len = data_len;
        offset += data_len;
        total += entry_size_raw(strlen(key), data_len);
        if (total > UINT32_MAX)
            bucket_file_invalid(b);
        KVS_CHECK(bucket_insert_item(b, &item), "bucket_insert_item(kvs_bucket, &item)");
        if (largest == nullptr || strcmp(key, largest) > 0)
            largest = key;
    }
    KVS_CHECK(offset == read_bytes, "offset == read_bytes");
    if (max_key != nullptr) {
        free(*max_key);
        *max_key = largest != nullptr ? strdup(largest) : nullptr;
    }
    b->dirty = 0;
}

void remove_queued_files(qz_kvs_ctx *ctx)
{
    if (ctx->unlink_count == 0)
        return;
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    char path[kPathMax + 8];
    for (uint32_t i = 0; i < ctx->unlink_count; i++) {
        snprintf(path, sizeof(path), "%s%s%08x", ctx->storage_path, "/", ctx->unlink_ids[i]);
        apr_file_remove(path, sp.get()); // a file that is already gone is fine
    }
    ctx->unlink_count = 0;
}

void pers_ctx_save(qz_kvs_ctx *ctx)
{
    if (!KVS_CHECK(ctx != nullptr, "kvs_ctx") || !KVS_CHECK(ctx->pool != nullptr, "kvs_ctx->pool"))
        return;
    uint64_t count = 0;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next)
        count++;
    uint64_t name_len = strlen(ctx->name) + 1;
    uint64_t buffer_len = 20 + name_len + 4 * count;
    if (buffer_len > UINT32_MAX)
        QZ_THROW(0, "Storage ctx file '%s' would be too large", ctx->storage_name);
    qz::malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(buffer_len)));
    if (!KVS_CHECK(buffer.get() != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, "Storage ctx file '%s' does not fit in memory", ctx->storage_name);
    unsigned char *p = buffer.get();
    uint64_t offset = 0;
    put_u32(p + offset, (uint32_t)buffer_len);
    offset += 4;
    put_u32(p + offset, ctx->bucket_size);
    offset += 4;
    put_u32(p + offset, ctx->last_bucket_id);
    offset += 4;
    put_u32(p + offset, (uint32_t)name_len);
    offset += 4;
    memcpy(p + offset, ctx->name, name_len);
    offset += name_len;
    put_u32(p + offset, (uint32_t)count);
    offset += 4;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next) {
        put_u32(p + offset, b->id);
        offset += 4;
    }
    KVS_CHECK(offset == buffer_len, "offset == buffer_len");
    // The bucket files it lists must be in place before it is.
    if (ctx->dir_unsynced)
        sync_directory(ctx);
    write_file_atomic(ctx, ctx->storage_name, buffer.get(), buffer_len);
    sync_directory(ctx);
    ctx->ctx_unsaved = 0;
    remove_queued_files(ctx);
}

void store_sync(qz_kvs_ctx *ctx, bool force_ctx)
{
    if (!persistent(ctx))
        return;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next) {
        if (b->dirty)
            pers_bucket_save(b);
    }
    // Also after an earlier sync that failed before its context file.
    if (ctx->ctx_unsaved || force_ctx || ctx->buckets->first == nullptr || ctx->unlink_count > 0)
        pers_ctx_save(ctx);
}

/* Frees the containers and strings that live outside the pools, however the
 * store's pool goes (destroy, failed load, or the caller's pool). */
apr_status_t store_pool_cleanup(void *data)
{
    auto *ctx = static_cast<qz_kvs_ctx *>(data);
    if (ctx->buckets != nullptr) {
        for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr;) {
            kvs_bucket_t *next = b->next;
            if (b->container != nullptr) {
                ctx->fns.destroy(b);
                b->container = nullptr;
            }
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

bool is_store_file_name(const char *name)
{
    if (strcmp(name, kCtxFileName) == 0)
        return true;
    size_t len = strlen(name);
    if (len == 12 && strcmp(name + 8, kTmpSuffix) == 0)
        len = 8;
    else if (len != 8)
        return strcmp(name, "qzstore.tmp") == 0;
    for (size_t i = 0; i < 8; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

/* A created store starts empty: the files of an older store in the same
 * directory go first, the context file before the buckets, so that a crash
 * never mixes their buckets with the new store's. */
void pers_remove_old_files(qz_kvs_ctx *ctx)
{
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_status_t rv = apr_file_remove(ctx->storage_name, sp.get());
    if (rv != APR_SUCCESS && !APR_STATUS_IS_ENOENT(rv))
        QZ_THROW_EXPR("apr_file_remove(kvs_ctx->storage_name, pool)", rv, "Couldn't remove '%s'",
                      ctx->storage_name);
    apr_dir_t *dir = nullptr;
    if (apr_dir_open(&dir, ctx->storage_path, sp.get()) != APR_SUCCESS)
        return;
    apr_finfo_t finfo;
    char path[kPathMax + 16];
    for (;;) {
        rv = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, dir);
        if (rv != APR_SUCCESS && rv != APR_INCOMPLETE)
            break;
        if (finfo.name == nullptr || finfo.filetype == APR_DIR || !is_store_file_name(finfo.name))
            continue;
        snprintf(path, sizeof(path), "%s/%s", ctx->storage_path, finfo.name);
        apr_file_remove(path, sp.get());
    }
    apr_dir_close(dir);
}

void pers_ctx_init(qz_kvs_ctx *ctx)
{
    qz_ctx_t *global = qz_ctx_get();
    const char *cachedir = global != nullptr ? global->cachedir : nullptr;
    if (cachedir == nullptr || *cachedir == '\0')
        QZ_THROW(0, "There is no CacheDir specified.");
    ctx->storage_path = static_cast<char *>(apr_palloc(ctx->pool, kPathMax + 1));
    ctx->storage_name = static_cast<char *>(apr_palloc(ctx->pool, kPathMax + 1));
    size_t dir_len = strlen(cachedir);
    const char *sep = cachedir[dir_len - 1] == '/' ? "" : "/";
    int path_len = snprintf(ctx->storage_path, kPathMax + 1, "%s%s%s", cachedir, sep, ctx->name);
    // The context file's path must fit as well as the directory's.
    if (path_len < 0 || (size_t)path_len + 1 + strlen(kCtxFileName) > kPathMax) {
        ctx->storage_path = nullptr;
        ctx->storage_name = nullptr;
        QZ_THROW(0, "Path too long for qz_kvs_ctx '%s%s%s'", cachedir, "/", ctx->name);
    }
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_status_t rv = apr_dir_make_recursive(ctx->storage_path, kDirPerms, sp.get());
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_dir_make_recursive(kvs_ctx->storage_path, APR_FPROT_UREAD | APR_FPROT_UWRITE | "
                      "APR_FPROT_UEXECUTE, pool)",
                      rv, "Couldn't create directory: '%s'", ctx->storage_path);
    snprintf(ctx->storage_name, kPathMax + 1, "%s%s%s", ctx->storage_path, "/", kCtxFileName);
}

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
    apr_pool_pre_cleanup_register(ctx->pool, ctx, store_pool_cleanup);
    if (*name != '\0') {
        pers_ctx_init(ctx);
        if (fresh)
            pers_remove_old_files(ctx);
    }
    child_pool.release();
    return ctx;
}

/* A failed load is logged; the caller's guard then releases the store made
 * for it, without writing. */
qz_kvs_ctx *load_failed(qz_kvs_ctx *ctx, const char *fmt)
{
    qz_log(0, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, fmt, ctx->storage_name);
    return nullptr;
}

#define KVS_LOAD_INSUFFICIENT "Storage ctx file '%s' has insufficient data. pers_ctx_load() failed."
#define KVS_LOAD_BAD_COUNT "Storage ctx file '%s' has inconsistent bucket count.  pers_ctx_load() failed."
#define KVS_LOAD_BAD_LAST_ID "Storage ctx file '%s' has inconsistent last bucket id.  pers_ctx_load() failed."
#define KVS_LOAD_BAD_SIZE "Storage ctx file '%s' has invalid bucket size.  pers_ctx_load() failed."

struct loaded_bucket {
    kvs_bucket_t *bucket;
    char *max_key;
};

struct loaded_buckets {
    loaded_bucket *v = nullptr;
    uint32_t n = 0;
    ~loaded_buckets()
    {
        for (uint32_t i = 0; i < n; i++)
            free(v[i].max_key);
        free(v);
    }
};

void drop_loaded_bucket(kvs_bucket_t *b)
{
    qz_kvs_ctx *ctx = b->ctx;
    uint32_t id = b->id;
    bucket_unlink(b);
    bucket_free(b);
    queue_file_removal(ctx, id);
}

/* Entries that routing can never reach (at or above the next bucket's
 * smallest key) are left by a crash between the two file writes of a merge.
 * They are dropped, and so are buckets left empty, so that no entry is seen
 * twice and iteration never stops at an empty bucket. */
void pers_repair_loaded(qz_kvs_ctx *ctx, loaded_buckets &lb)
{
    uint32_t dropped_entries = 0;
    uint32_t dropped_buckets = 0;
    for (uint32_t i = 0; i < lb.n; i++) {
        if (lb.v[i].bucket->num_of_items == 0) {
            drop_loaded_bucket(lb.v[i].bucket);
            lb.v[i].bucket = nullptr;
            dropped_buckets++;
        }
    }
    kvs_bucket_t *following = nullptr;
    for (uint32_t i = lb.n; i-- > 0;) {
        kvs_bucket_t *b = lb.v[i].bucket;
        if (b == nullptr)
            continue;
        if (following != nullptr && lb.v[i].max_key != nullptr &&
            strcmp(lb.v[i].max_key, min_key(following)) >= 0) {
            const char *bound = min_key(following);
            uint32_t n = 0;
            char **keys = nullptr;
            {
                pin_guard pin(b);
                qz::malloc_ptr<qz_kvs_item *> sorted(ctx->fns.sort(b));
                if (sorted.get() != nullptr) {
                    uint32_t first = b->num_of_items;
                    while (first > 0 && strcmp(sorted.get()[first - 1]->key, bound) >= 0)
                        first--;
                    n = b->num_of_items - first;
                    keys = static_cast<char **>(calloc(n > 0 ? n : 1, sizeof(char *)));
                    if (!KVS_CHECK(keys != nullptr, "keys"))
                        n = 0;
                    for (uint32_t k = 0; k < n; k++)
                        keys[k] = strdup(sorted.get()[first + k]->key);
                }
            }
            for (uint32_t k = 0; k < n; k++) {
                if (keys[k] != nullptr && bucket_remove_entry(b, keys[k]))
                    dropped_entries++;
                free(keys[k]);
            }
            free(keys);
            if (b->num_of_items == 0) {
                drop_loaded_bucket(b);
                lb.v[i].bucket = nullptr;
                dropped_buckets++;
                continue;
            }
        }
        following = b;
    }
    if (dropped_entries > 0 || dropped_buckets > 0)
        qz_log(0, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE,
               "Storage ctx file '%s': dropped %u unreachable entries and %u empty buckets.", ctx->storage_name,
               dropped_entries, dropped_buckets);
}

enum class ctx_read_result { missing, read };

/* Reads the context file's bytes after its size field; buffer stays NULL
 * when the file is shorter than it says. Its pool is gone before the caller
 * may release the store. */
ctx_read_result pers_ctx_read(qz_kvs_ctx *ctx, qz::malloc_ptr<unsigned char> &buffer, uint32_t &read_len)
{
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_file_t *file = nullptr;
    apr_status_t rv =
        apr_file_open(&file, ctx->storage_name, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, sp.get());
    if (rv != APR_SUCCESS) {
        // No file is no store; anything else must not pass for one silently.
        if (!APR_STATUS_IS_ENOENT(rv))
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Couldn't open storage ctx file '%s'",
                            ctx->storage_name);
        return ctx_read_result::missing;
    }
    apr_finfo_t finfo;
    QZ_CHECKERR(apr_file_info_get(&finfo, APR_FINFO_SIZE, file));
    if (finfo.size >= 4) {
        unsigned char size_field[4];
        apr_size_t read_bytes = 0;
        rv = apr_file_read_full(file, size_field, sizeof(size_field), &read_bytes);
        if (rv != APR_SUCCESS)
            QZ_THROW_EXPR("apr_file_read(file, (void *) &size_in_file, &read_bytes)", rv, "Couldn't read '%s'",
                          ctx->storage_name);
        KVS_CHECK(read_bytes == sizeof(size_field), "read_bytes == sizeof (size_in_file)");
        uint32_t size_in_file = get_u32(size_field);
        if (size_in_file >= 4 && (apr_off_t)size_in_file <= finfo.size) {
            read_len = size_in_file - 4;
            buffer.reset(static_cast<unsigned char *>(malloc(read_len > 0 ? read_len : 1)));
            if (!KVS_CHECK(buffer.get() != nullptr, "buffer"))
                QZ_THROW(APR_ENOMEM, "Storage ctx file '%s' does not fit in memory", ctx->storage_name);
            read_bytes = 0;
            if (read_len > 0) {
                rv = apr_file_read_full(file, buffer.get(), read_len, &read_bytes);
                if (rv != APR_SUCCESS)
                    QZ_THROW_EXPR("apr_file_read(file, (void *) buffer, &read_bytes)", rv, "Couldn't read '%s'",
                                  ctx->storage_name);
            }
            if (!KVS_CHECK(read_bytes == read_len, "read_bytes == size_in_file - sizeof (size_in_file)")) {
                buffer.reset();
            }
        }
    }
    rv = apr_file_close(file);
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_close(file)", rv, "Couldn't close '%s'", ctx->storage_name);
    return ctx_read_result::read;
}

qz_kvs_ctx *pers_ctx_load(apr_pool_t *pool, const char *name, uint16_t max_containers, const char *container_type)
{
    if (!KVS_CHECK(name != nullptr && *name, "name && *name"))
        return nullptr;
    qz_kvs_ctx *ctx = store_create(pool, name, kMaxBucketSize, max_containers, container_type, false);
    if (!KVS_CHECK(ctx != nullptr, "ctx"))
        return nullptr;

    // Every way out but the last releases the store, after any message
    // about it is made: its names live in its pool.
    qz::pool_guard owner(ctx->pool);
    qz::malloc_ptr<unsigned char> buffer;
    uint32_t read_len = 0;
    if (pers_ctx_read(ctx, buffer, read_len) == ctx_read_result::missing)
        return nullptr;
    if (buffer.get() == nullptr)
        return load_failed(ctx, KVS_LOAD_INSUFFICIENT);

    // All arithmetic on stored lengths is in 64 bits against what was read.
    const unsigned char *p = buffer.get();
    uint64_t n = read_len;
    if (n < 12)
        return load_failed(ctx, KVS_LOAD_BAD_COUNT);
    uint32_t bucket_size = get_u32(p);
    uint32_t last_id = get_u32(p + 4);
    uint64_t name_len = get_u32(p + 8);
    if (bucket_size == 0)
        return load_failed(ctx, KVS_LOAD_BAD_SIZE);
    if (name_len < 1 || 12 + name_len + 4 > n)
        return load_failed(ctx, KVS_LOAD_BAD_COUNT);
    const char *stored_name = reinterpret_cast<const char *>(p + 12);
    if (memchr(stored_name, '\0', name_len) != stored_name + name_len - 1)
        return load_failed(ctx, KVS_LOAD_BAD_COUNT);
    uint64_t count = get_u32(p + 12 + name_len);
    if (16 + name_len + 4 * count != n)
        return load_failed(ctx, KVS_LOAD_BAD_COUNT);
    const unsigned char *ids = p + 16 + name_len;
    for (uint64_t i = 0; i < count; i++) {
        uint32_t id = get_u32(ids + 4 * i);
        if (id == 0 || id > last_id)
            return load_failed(ctx, KVS_LOAD_BAD_LAST_ID);
    }
    if (count > 1) {
        // Two entries of one id would share a file.
        qz::malloc_ptr<uint32_t[]> sorted = qz::malloc_array<uint32_t>(count);
        if (!KVS_CHECK(sorted != nullptr, "buffer"))
            QZ_THROW(APR_ENOMEM, "Storage ctx file '%s' does not fit in memory", ctx->storage_name);
        for (uint64_t i = 0; i < count; i++)
            sorted[i] = get_u32(ids + 4 * i);
        qsort(sorted.get(), count, sizeof(uint32_t), [](const void *a, const void *b) {
            uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
            return x < y ? -1 : x > y ? 1 : 0;
        });
        for (uint64_t i = 1; i < count; i++)
            if (sorted[i] == sorted[i - 1])
                return load_failed(ctx, KVS_LOAD_BAD_COUNT);
    }

    ctx->bucket_size = bucket_size;
    ctx->name = apr_pstrdup(ctx->pool, stored_name);
    ctx->last_bucket_id = last_id;
    loaded_buckets lb;
    lb.v = static_cast<loaded_bucket *>(calloc(count > 0 ? count : 1, sizeof(loaded_bucket)));
    if (!KVS_CHECK(lb.v != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, "Storage ctx file '%s' does not fit in memory", ctx->storage_name);
    for (uint64_t i = 0; i < count; i++) {
        kvs_bucket_t *b = bucket_new(ctx, get_u32(ids + 4 * i));
        if (b == nullptr)
            QZ_THROW(0, "Storage ctx file '%s' lists a bucket that cannot be made", ctx->storage_name);
        b->dirty = 0; // mirrors its file
        bucket_link_tail(ctx, b);
        lb.v[lb.n++].bucket = b;
    }
    for (uint32_t i = 0; i < lb.n; i++)
        bucket_attach_container(lb.v[i].bucket, true, &lb.v[i].max_key);
    pers_repair_loaded(ctx, lb);
    owner.release();
    return ctx;
}

} // namespace

/* ------------------------------------------------------------------ */
/* Operation tables                                                   */

extern "C" {

const kvs_cntr_fns_t qz_kvs_lst_fns = {
    .create = cntr_lst_create,
    .destroy = cntr_lst_destroy,
    .find_item = cntr_lst_find_item,
    .insert_item = cntr_lst_insert_item,
    .remove_item = cntr_lst_remove_item,
    .clear = cntr_lst_clear,
    .sort = cntr_lst_sort,
    .it_create = cntr_lst_it_create,
    .it_find = cntr_lst_it_find,
    .it_destroy = cntr_lst_it_destroy,
    .it_first = cntr_lst_it_first,
    .it_next = cntr_lst_it_next,
    .it_last = cntr_lst_it_last,
    .it_prev = cntr_lst_it_prev,
    .it_item = cntr_lst_it_item,
    .it_bucket = cntr_lst_it_bucket,
};

const kvs_cntr_fns_t qz_kvs_skiplist_fns = {
    .create = cntr_sl_create,
    .destroy = cntr_sl_destroy,
    .find_item = cntr_sl_find_item,
    .insert_item = cntr_sl_insert_item,
    .remove_item = cntr_sl_remove_item,
    .clear = cntr_sl_clear,
    .sort = cntr_sl_sort,
    .it_create = cntr_sl_it_create,
    .it_find = cntr_sl_it_find,
    .it_destroy = cntr_sl_it_destroy,
    .it_first = cntr_sl_it_first,
    .it_next = cntr_sl_it_next,
    .it_last = cntr_sl_it_last,
    .it_prev = cntr_sl_it_prev,
    .it_item = cntr_sl_it_item,
    .it_bucket = cntr_sl_it_bucket,
};

const kvs_cntr_fns_t qz_kvs_hash_fns = {
    .create = cntr_hash_create,
    .destroy = cntr_hash_destroy,
    .find_item = cntr_hash_find_item,
    .insert_item = cntr_hash_insert_item,
    .remove_item = cntr_hash_remove_item,
    .clear = cntr_hash_clear,
    .sort = cntr_hash_sort,
    .it_create = cntr_hash_it_create,
    .it_find = nullptr,
    .it_destroy = cntr_hash_it_destroy,
    .it_first = cntr_hash_it_first,
    .it_next = cntr_hash_it_next,
    .it_last = nullptr,
    .it_prev = nullptr,
    .it_item = cntr_hash_it_item,
    .it_bucket = cntr_hash_it_bucket,
};

/* ------------------------------------------------------------------ */
/* Store                                                              */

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
    while (ctx->buckets->first != nullptr)
        bucket_destroy(ctx->buckets->first, remove);
    if (remove && persistent(ctx)) {
        qz::pool_guard sp = qz::child_pool(ctx->pool);
        apr_file_remove(ctx->storage_name, sp.get());
        remove_queued_files(ctx);
    }
    apr_pool_destroy(ctx->pool);
    *ctxp = nullptr;
}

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
            bucket_free(b); // an empty bucket must never join the list
            return;
        }
        bucket_link_tail(ctx, b);
        return;
    }

    // Kinds that refuse a second entry of a key are tried with the insert
    // first: a new key then costs one search, not two.
    qz_kvs_item *stored = nullptr;
    bool inserted = false;
    if (ctx->fns.insert_item != qz_kvs_lst_fns.insert_item && data != nullptr) {
        if ((uint64_t)b->items_size + size > UINT32_MAX)
            QZ_THROW(0, "'qz_kvs_put()' error: item size bigger than bucket");
        inserted = bucket_insert_item(b, &item) == 1;
        if (!inserted)
            stored = ctx->fns.find_item(b, key);
    } else {
        stored = ctx->fns.find_item(b, key);
    }
    if (stored != nullptr && stored->data_len < len) {
        // The arguments may point into the stored copy, which the removal frees.
        qz::malloc_ptr<char> key_copy(strdup(key));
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
        b->items_size = b->items_size - stored->data_len + len;
        stored->data_len = len;
        b->dirty = 1;
    } else if (!inserted) {
        // Stored bucket sizes are not clamped: keep the sum within its 32 bits.
        if ((uint64_t)b->items_size + size > UINT32_MAX)
            QZ_THROW(0, "'qz_kvs_put()' error: item size bigger than bucket");
        KVS_CHECK(bucket_insert_item(b, &item), "bucket_insert_item(bucket, &item)");
    }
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
        bucket_destroy(b, 1);
        return 1;
    }
    b->items_size = b->items_size >= size ? (uint32_t)(b->items_size - size) : 0;

    kvs_bucket_t *prev = b->prev;
    kvs_bucket_t *next = b->next;
    uint64_t threshold = (2 * (uint64_t)ctx->bucket_size) / 3;
    kvs_bucket_t *cur = b;
    for (kvs_bucket_t *nb : {prev, next}) {
        if (nb == nullptr)
            continue;
        if ((uint64_t)cur->items_size + nb->items_size < threshold) {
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
    fns->it_find(iter->cntr_it, key);
    return fns->it_item(iter->cntr_it);
}

} // extern "C"
