/*
 * The three containers of a bucket's entries: a sorted doubly linked list,
 * an APR skip list and an APR hash table, each behind an operation table.
 *
 * Every kind iterates with the same record: the container it walks, a
 * position (list link, skip-list node or hash index) and the entry there.
 * Only the moves differ by kind; creation, the validity check, the entry,
 * the bucket and destruction are shared.
 */
#include "kvs_internal.h"

#include <apr_hash.h>
#include <apr_skiplist.h>

#include <cstdlib>

namespace kvs_internal {
namespace {

/* ------------------------------------------------------------------ */
/* The iterator of every kind                                         */

struct cntr_it_t {
    // Borrowed: destroying the iterator leaves the bucket alone.
    kvs_bucket_t *bucket;
    void *cntr;        /* the container walked: the bucket's at every step, or the iterator stops */
    void *pos;         /* link, node or index; NULL when on nothing */
    // Points at the container's own entry, not a copy, and is NULL whenever pos is NULL.
    qz_kvs_item *item; /* the entry at pos */
    apr_pool_t *pool;  /* hash: the index lives here, so it outlives an unloaded container */
    const char *check; /* the kind's text for a replaced container */
};

// A NULL iter comes through as NULL, so callers test the result, not the argument.
cntr_it_t *it_of(void *iter)
{
    return static_cast<cntr_it_t *>(iter);
}

// Makes a zeroed iterator that stands on nothing until a first, last or find places it. With load
// the container is fetched at once. Without it cntr stays NULL until the first move fetches it.
void *it_new(kvs_bucket_t *bucket, const char *check, bool load)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    // The guard frees the record on an early exit; release() at the end hands it to the caller,
    // who gives it back through cntr_it_destroy.
    qz::malloc_ptr<cntr_it_t> it(static_cast<cntr_it_t *>(calloc(1, sizeof(cntr_it_t))));
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    it->bucket = bucket;
    it->check = check;
    if (load)
        it->cntr = bucket_get_container(bucket);
    return it.release();
}

// All moves set the position through here, so a NULL pos can never be left with a stale entry
// beside it.
void it_stand(cntr_it_t *it, void *pos, qz_kvs_item *item)
{
    it->pos = pos;
    it->item = pos != nullptr ? item : nullptr;
}

/* Stamps the bucket; false when the bucket no longer holds the walked container. */
bool it_valid(cntr_it_t *it)
{
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(it->bucket != nullptr, "it->bucket"))
        return false;
    // Stamped before the comparison, so the bucket counts as used even when the check below stops
    // the iterator.
    bucket_upd_use_counter(it->bucket);
    // Compares addresses only. If the walk began on a container at A and the bucket now holds one
    // at B, or none, pos points into memory that may be gone and must not be followed. Changes
    // inside the same container are not noticed here.
    if (!KVS_CHECK(it->bucket->container == it->cntr, it->check)) {
        // cntr keeps its old value, so the iterator stays stopped until a first, last or find
        // fetches the current container.
        it_stand(it, nullptr, nullptr);
        return false;
    }
    // With no container on either side the comparison passes, NULL against NULL, but there is
    // still nothing to walk.
    return it->cntr != nullptr;
}

// NULL stands for three cases alike: no iterator, a replaced container, or a position on nothing.
qz_kvs_item *cntr_it_item(void *iter)
{
    cntr_it_t *it = it_of(iter);
    if (it == nullptr || !it_valid(it))
        return nullptr;
    return it->item;
}

// Skips the container check on purpose of its result: the bucket is known even when the container
// walked has been replaced or unloaded.
kvs_bucket_t *cntr_it_bucket(void *iter)
{
    cntr_it_t *it = it_of(iter);
    if (it == nullptr)
        return nullptr;
    if (it->bucket != nullptr)
        bucket_upd_use_counter(it->bucket);
    return it->bucket;
}

// Takes the address of the caller's pointer so that it can be cleared, which makes a second call
// on the same variable do nothing.
void cntr_it_destroy(void **iter)
{
    if (iter == nullptr || *iter == nullptr)
        return;
    cntr_it_t *it = it_of(*iter);
    // Only a hash iterator that has been placed owns a pool; its index goes with it. List links
    // and skip-list nodes belong to the container and are not freed here.
    if (it->pool != nullptr)
        apr_pool_destroy(it->pool);
    free(it);
    *iter = nullptr;
}

/* The container's entries in the order walk gives them, as a heap array of
 * num_of_items pointers; NULL for an empty bucket or a count that differs. */
template <typename Walk>
qz_kvs_item **sorted_array(kvs_bucket_t *bucket, Walk walk)
{
    // The array is sized from the bucket's count, not from the container, so the two must agree.
    // The result holds the container's own entries: the caller owns the array but not what it
    // points to.
    uint32_t n = bucket->num_of_items;
    if (n == 0)
        return nullptr;
    qz::malloc_ptr<qz_kvs_item *[]> sorted = qz::malloc_array<qz_kvs_item *>(n);
    if (!KVS_CHECK(sorted != nullptr, "sorted_items"))
        return nullptr;
    uint32_t i = 0;
    walk([&](qz_kvs_item *item) {
        // Refuses an entry beyond the array's end. With n = 3 a fourth entry gets false, and walk
        // must stop on that.
        if (i >= n)
            return false;
        sorted[i++] = item;
        return true;
    });
    // A walk that ends early, say 2 entries for a count of 3, would leave unset slots at the end,
    // so the guard frees the array and the caller gets NULL.
    if (!KVS_CHECK(i == n, "i == bucket->num_of_items"))
        return nullptr;
    return sorted.release();
}

/* ------------------------------------------------------------------ */
/* List container                                                     */

struct lst_link_t {
    // Links run in ascending strcmp order of the entries' keys. Lookup, the smallest key and the
    // sorted array all rest on that order.
    lst_link_t *next;
    lst_link_t *prev;
    // A heap copy owned by the link; it is freed with kvs_item_free before or together with the
    // link.
    qz_kvs_item *item;
};

// Both ends are NULL for an empty list and both are set otherwise; insert and remove must keep
// them in step.
struct lst_cntr_t {
    lst_link_t *head;
    lst_link_t *tail;
};

// Plain text passed to KVS_CHECK and never evaluated, so the names in it need not match the
// members of cntr_it_t.
constexpr const char *kLstCheck = "((lst_cntr_t *) (it->bucket->container)) == it->lst";

void cntr_lst_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || !KVS_CHECK(bucket->container == nullptr, "!bucket->container"))
        return;
    // Zeroed memory already is a valid empty list. If the allocation fails, the bucket simply
    // keeps a NULL container.
    auto *cntr = static_cast<lst_cntr_t *>(calloc(1, sizeof(lst_cntr_t)));
    KVS_CHECK(cntr != nullptr, "cntr");
    bucket->container = cntr;
}

void cntr_lst_destroy(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return;
    // Reads the field instead of calling bucket_get_container, so a bucket without a container
    // returns at once and none is fetched just to be destroyed.
    auto *cntr = static_cast<lst_cntr_t *>(bucket->container);
    if (cntr == nullptr)
        return;
    for (lst_link_t *l = cntr->head; l != nullptr; l = l->next)
        kvs_item_free(l->item);
    // The second pass frees the links themselves, taking next before each free because l cannot be
    // read afterwards.
    for (lst_link_t *l = cntr->head; l != nullptr;) {
        lst_link_t *next = l->next;
        free(l);
        l = next;
    }
    free(cntr);
    // Create insists on a NULL container, and iterators notice the loss by this field. Unlike
    // clear, destroy leaves the bucket's smallest key as it was.
    bucket->container = nullptr;
}

// The common entry of the list operations: it fetches the container through the bucket, and gives
// NULL when there is none so that callers can give up.
lst_cntr_t *lst_of(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return nullptr;
    auto *cntr = static_cast<lst_cntr_t *>(bucket_get_container(bucket));
    KVS_CHECK(cntr != nullptr, "cntr");
    return cntr;
}

// Walks from the head and gives up at the first larger key. In b, d, f a search for c compares b,
// then d, and stops there without reaching f.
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

// Stores a copy, so the caller keeps its own item. Returns 1 when stored and 0 on a bad argument,
// no container or no memory; in those cases the list is unchanged.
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
    // The copy is made before any link is touched, so a failure only has the new link to undo.
    link->item = kvs_item_copy(item);
    if (!KVS_CHECK(link->item != nullptr, "new_link_item->item")) {
        free(link);
        return 0;
    }
    // From the tail: ascending inserts (file reads, splits) take constant time.
    lst_link_t *at = cntr->tail;
    // Stops at the last key not larger than the new one. Inserting d into a, c, e steps back over
    // e and stops at c, so d goes between c and e. An equal key also stops the walk, which puts
    // the new entry behind it.
    while (at != nullptr && strcmp(at->item->key, item->key) > 0)
        at = at->prev;
    // No key is smaller or equal: the entry becomes the head, and also the tail if the list was
    // empty.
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

// Unlinks and frees the entry. Returns 0 when the key is absent, and then the list and the
// smallest key stay as they were.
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
    // The head always has the smallest key, so no search is needed; an emptied list records "".
    // key is not read here, as it may have belonged to the entry just freed.
    set_min_key(bucket, cntr->head != nullptr ? cntr->head->item->key : "");
    return 1;
}

// Empties the list but keeps the container, so iterators on it still pass the address check.
void cntr_lst_clear(kvs_bucket_t *bucket)
{
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr)
        return;
    while (cntr->head != nullptr) {
        lst_link_t *l = cntr->head;
        // The head moves on before the link is freed, so it never points at freed memory.
        cntr->head = l->next;
        kvs_item_free(l->item);
        free(l);
    }
    // Insert starts its walk at the tail, so a stale one would lead it into freed links.
    cntr->tail = nullptr;
    set_min_key(bucket, "");
}

qz_kvs_item **cntr_lst_sort(kvs_bucket_t *bucket)
{
    lst_cntr_t *cntr = lst_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    // The list is already in key order, so copying the pointers from head to tail is the whole
    // sort.
    return sorted_array(bucket, [&](auto add) {
        for (lst_link_t *l = cntr->head; l != nullptr && add(l->item); l = l->next) {
        }
    });
}

void lst_stand(cntr_it_t *it, lst_link_t *link)
{
    it_stand(it, link, link != nullptr ? link->item : nullptr);
}

void *cntr_lst_it_create(kvs_bucket_t *bucket)
{
    return it_new(bucket, kLstCheck, true);
}

/* Starts again from the loaded container; pick chooses the link. */
template <typename Pick>
void *lst_restart(void *iter, Pick pick)
{
    // Fetching the container anew is what lets an iterator stopped by a replaced container walk
    // again. If none can be had, the iterator stands on nothing but is still returned.
    cntr_it_t *it = it_of(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    auto *lst = lst_of(it->bucket);
    it->cntr = lst;
    lst_stand(it, lst != nullptr ? pick(lst) : nullptr);
    return it;
}

void *cntr_lst_it_first(void *iter)
{
    return lst_restart(iter, [](lst_cntr_t *lst) { return lst->head; });
}

void *cntr_lst_it_last(void *iter)
{
    return lst_restart(iter, [](lst_cntr_t *lst) { return lst->tail; });
}

// Exact match only: a missing key leaves the iterator on nothing, not on the next larger entry. A
// NULL key leaves the old position in place.
void *cntr_lst_it_find(void *iter, const char *key)
{
    if (!KVS_CHECK(key != nullptr, "item_key"))
        return iter;
    return lst_restart(iter, [key](lst_cntr_t *lst) { return lst_find_link(lst, key); });
}

// Stepping past the tail leaves the iterator on nothing, where further steps in either direction
// have no effect.
void *cntr_lst_it_next(void *iter)
{
    cntr_it_t *it = it_of(iter);
    if (it_valid(it) && it->pos != nullptr)
        lst_stand(it, static_cast<lst_link_t *>(it->pos)->next);
    return it;
}

void *cntr_lst_it_prev(void *iter)
{
    cntr_it_t *it = it_of(iter);
    if (it_valid(it) && it->pos != nullptr)
        lst_stand(it, static_cast<lst_link_t *>(it->pos)->prev);
    return it;
}

/* ------------------------------------------------------------------ */
/* Skip-list container                                                */

struct skiplist_cntr_t {
    // A child of the bucket's pool that holds the skip list and its nodes. The entries are
    // separate heap copies, so destroying the pool does not free them.
    apr_pool_t *pool;
    apr_skiplist *sl;
};

constexpr const char *kSlCheck = "((skiplist_cntr_t *) (it->bucket->container))->sl == it->sl";

void cntr_sl_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || !KVS_CHECK(bucket->pool != nullptr, "bucket->pool") ||
        !KVS_CHECK(bucket->container == nullptr, "!bucket->container"))
        return;
    // Until the releases at the end the two guards own the record and the pool, so a failure on
    // the way leaves the bucket's container NULL.
    qz::malloc_ptr<skiplist_cntr_t> cntr(static_cast<skiplist_cntr_t *>(calloc(1, sizeof(skiplist_cntr_t))));
    if (!KVS_CHECK(cntr != nullptr, "cntr"))
        return;
    qz::pool_guard pool = qz::child_pool(bucket->pool);
    if (!KVS_CHECK(pool, "cntr->pool"))
        return;
    apr_status_t rv = apr_skiplist_init(&(cntr->sl), pool.get());
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_skiplist_init(&(cntr->sl), cntr->pool)", rv, "apr_skiplist_init failed");
    // APR uses the first comparator between entries on insert and the second for searches. They
    // can be the same because searches pass a whole entry, built by search_entry, and not a bare
    // key.
    if (KVS_CHECK(cntr->sl != nullptr, "cntr->sl"))
        apr_skiplist_set_compare(cntr->sl, kvs_item_compare, kvs_item_compare);
    cntr->pool = pool.release();
    bucket->container = cntr.release();
}

void cntr_sl_destroy(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return;
    auto *cntr = static_cast<skiplist_cntr_t *>(bucket->container);
    if (cntr == nullptr)
        return;
    // Must come before the pool goes: the skip list calls kvs_item_free on its elements, and it
    // finds them through nodes that live in the pool.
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

// Wraps a key as an entry for the comparator. The key is borrowed, so the result lasts no longer
// than the key and must not be given to kvs_item_free.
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
    // NULL means the skip list did not take the copy, so it is still owned here and has to be
    // freed.
    if (apr_skiplist_insert(cntr->sl, copy) == nullptr) {
        kvs_item_free(copy);
        return 0;
    }
    note_inserted_key(bucket, copy->key);
    return 1;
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
    // Frees the stored entry through kvs_item_free, so from here on key may point to freed memory.
    // A result of 0 means no entry matched.
    if (apr_skiplist_remove(cntr->sl, &s, kvs_item_free) == 0)
        return 0;
    // Only removing the smallest key can change the minimum. From b, d, f removing d leaves b
    // recorded, while removing b makes the front entry d the new one.
    if (was_min) {
        auto *first = static_cast<qz_kvs_item *>(apr_skiplist_peek(cntr->sl));
        set_min_key(bucket, first != nullptr ? first->key : "");
    }
    return 1;
}

void cntr_sl_clear(kvs_bucket_t *bucket)
{
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr)
        return;
    // Frees the entries but keeps the skip list and its comparators, ready for new inserts.
    apr_skiplist_remove_all(cntr->sl, kvs_item_free);
    set_min_key(bucket, "");
}

qz_kvs_item **cntr_sl_sort(kvs_bucket_t *bucket)
{
    skiplist_cntr_t *cntr = sl_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    return sorted_array(bucket, [&](auto add) {
        // The bottom level links the entries in key order. getlist gives its first node, or NULL
        // when empty, and each apr_skiplist_next moves node along.
        apr_skiplistnode *node = apr_skiplist_getlist(cntr->sl);
        for (void *e = node != nullptr ? apr_skiplist_element(node) : nullptr;
             e != nullptr && add(static_cast<qz_kvs_item *>(e)); e = apr_skiplist_next(cntr->sl, &node)) {
        }
    });
}

void *cntr_sl_it_create(kvs_bucket_t *bucket)
{
    return it_new(bucket, kSlCheck, true);
}

// Fetches the current container and drops the old position first, so a failed fetch cannot leave a
// node of an earlier container behind.
apr_skiplist *sl_restart(cntr_it_t *it)
{
    skiplist_cntr_t *cntr = sl_of(it->bucket);
    it->cntr = cntr;
    it_stand(it, nullptr, nullptr);
    return cntr != nullptr ? cntr->sl : nullptr;
}

void *cntr_sl_it_first(void *iter)
{
    cntr_it_t *it = it_of(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    // getlist and peek both refer to the first element, one as node and one as entry; for an empty
    // list both give NULL.
    if (apr_skiplist *sl = sl_restart(it))
        it_stand(it, apr_skiplist_getlist(sl), static_cast<qz_kvs_item *>(apr_skiplist_peek(sl)));
    return it;
}

/* The node stays when a step falls off the end, so that the step back from
 * the first entry gives nothing but a step on still works. */
void *sl_step(void *iter, void *(*step)(apr_skiplist *, apr_skiplistnode **))
{
    cntr_it_t *it = it_of(iter);
    if (!it_valid(it) || it->pos == nullptr)
        return it;
    // step moves this local copy of the node; the iterator changes only once the result is known.
    auto *node = static_cast<apr_skiplistnode *>(it->pos);
    auto *item = static_cast<qz_kvs_item *>(step(static_cast<skiplist_cntr_t *>(it->cntr)->sl, &node));
    // A step that yields no entry clears the position too, so later steps return at the check
    // above until first, last or find places the iterator again.
    it_stand(it, item != nullptr ? node : nullptr, item);
    return it;
}

void *cntr_sl_it_next(void *iter)
{
    return sl_step(iter, apr_skiplist_next);
}

void *cntr_sl_it_prev(void *iter)
{
    return sl_step(iter, apr_skiplist_previous);
}

/* Linear: the skip list keeps no tail. */
void *cntr_sl_it_last(void *iter)
{
    cntr_it_t *it = it_of(cntr_sl_it_first(iter));
    if (it == nullptr || it->pos == nullptr)
        return it;
    auto *node = static_cast<apr_skiplistnode *>(it->pos);
    apr_skiplistnode *last_node = node;
    qz_kvs_item *last_item = it->item;
    apr_skiplist *sl = static_cast<skiplist_cntr_t *>(it->cntr)->sl;
    // The call that finds no further entry has already moved node past the end, so the last good
    // node and entry are kept separately.
    while (auto *item = static_cast<qz_kvs_item *>(apr_skiplist_next(sl, &node))) {
        last_node = node;
        last_item = item;
    }
    it_stand(it, last_node, last_item);
    return it;
}

void *cntr_sl_it_find(void *iter, const char *key)
{
    cntr_it_t *it = it_of(iter);
    if (!KVS_CHECK(it != nullptr, "it") || !KVS_CHECK(key != nullptr, "item_key"))
        return it;
    if (apr_skiplist *sl = sl_restart(it)) {
        qz_kvs_item s = search_entry(key);
        apr_skiplistnode *node = nullptr;
        auto *item = static_cast<qz_kvs_item *>(apr_skiplist_find(sl, &s, &node));
        it_stand(it, item != nullptr ? node : nullptr, item);
    }
    return it;
}

/* ------------------------------------------------------------------ */
/* Hash container                                                     */

/* Entry copies live on the heap and are freed on removal, so a bucket that
 * stays loaded does not grow with every replacement. */
struct hash_cntr_t {
    apr_pool_t *pool;
    apr_hash_t *hash;
};

constexpr const char *kHashCheck = "((hash_cntr_t *) (it->bucket->container)) == it->hash_cntr";

// Passes NULL for the key and its length, as the entry carries its own key.
qz_kvs_item *hash_value(apr_hash_index_t *hi)
{
    void *val = nullptr;
    apr_hash_this(hi, nullptr, nullptr, &val);
    return static_cast<qz_kvs_item *>(val);
}

void cntr_hash_create(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket") || !KVS_CHECK(bucket->pool != nullptr, "bucket->pool") ||
        !KVS_CHECK(bucket->container == nullptr, "!bucket->container"))
        return;
    qz::malloc_ptr<hash_cntr_t> cntr(static_cast<hash_cntr_t *>(calloc(1, sizeof(hash_cntr_t))));
    if (!KVS_CHECK(cntr != nullptr, "cntr"))
        return;
    qz::pool_guard pool = qz::child_pool(bucket->pool);
    if (!KVS_CHECK(pool, "cntr->pool = qz_pool_create_child(bucket->pool)"))
        return;
    // The table takes its memory from the child pool, so destroying that pool releases it in one
    // go, though not the entries.
    cntr->hash = apr_hash_make(pool.get());
    if (!KVS_CHECK(cntr->hash != nullptr, "cntr->hash = apr_hash_make(cntr->pool)"))
        return;
    cntr->pool = pool.release();
    bucket->container = cntr.release();
}

void cntr_hash_destroy(kvs_bucket_t *bucket)
{
    if (!KVS_CHECK(bucket != nullptr, "bucket"))
        return;
    auto *cntr = static_cast<hash_cntr_t *>(bucket->container);
    if (cntr == nullptr)
        return;
    // The table's own iterator: no other walk of this table is running here.
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, cntr->hash); hi != nullptr; hi = apr_hash_next(hi))
        kvs_item_free(hash_value(hi));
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

// APR_HASH_KEY_STRING makes APR measure the key with strlen, so keys must end in a NUL.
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
    // A key already present is refused, so replacing an entry takes a removal first. apr_hash_set
    // on an existing key would change the value but keep the old key pointer, which belongs to the
    // old copy.
    if (apr_hash_get(cntr->hash, item->key, APR_HASH_KEY_STRING) != nullptr)
        return 0;
    qz_kvs_item *copy = kvs_item_copy(item);
    if (!KVS_CHECK(copy != nullptr, "dup_item"))
        return 0;
    // The table stores the key pointer and not a copy, so it must be the key of the stored entry,
    // which lives as long as the slot does.
    apr_hash_set(cntr->hash, copy->key, APR_HASH_KEY_STRING, copy);
    note_inserted_key(bucket, copy->key);
    return 1;
}

// Scans the whole table, since a hash has no order to read the minimum from; an empty table
// records "".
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
    // Decided while key is still readable, as it may be the stored entry's own. The scan is needed
    // when no minimum is recorded or the key is not above it: with b recorded, removing b scans
    // and removing d does not.
    bool recompute = bucket->min_key->len == 0 || strcmp(key, min_key(bucket)) <= 0;
    // Setting a NULL value deletes the slot. APR compares stored keys to find it, so this must
    // come before the entry is freed.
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
    // Allocated before anything changes, so running out of memory leaves the table and its entries
    // as they were.
    qz::malloc_ptr<qz_kvs_item *[]> values = qz::malloc_array<qz_kvs_item *>(n);
    if (!KVS_CHECK(values != nullptr, "values"))
        return;
    unsigned int i = 0;
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, cntr->hash); hi != nullptr && i < n; hi = apr_hash_next(hi))
        values[i++] = hash_value(hi);
    // From here values holds the only pointers to the copies, and the loop below frees them.
    apr_hash_clear(cntr->hash);
    while (i > 0)
        kvs_item_free(values[--i]);
    set_min_key(bucket, "");
}

qz_kvs_item **cntr_hash_sort(kvs_bucket_t *bucket)
{
    // An empty bucket returns before its container is asked for.
    if (!KVS_CHECK(bucket != nullptr, "bucket") || bucket->num_of_items == 0)
        return nullptr;
    hash_cntr_t *cntr = hash_of(bucket);
    if (cntr == nullptr)
        return nullptr;
    qz_kvs_item **sorted = sorted_array(bucket, [&](auto add) {
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, cntr->hash); hi != nullptr && add(hash_value(hi));
             hi = apr_hash_next(hi)) {
        }
    });
    // The walk gives entries in table order. The array's elements are pointers, so qsort passes
    // pointers to pointers, hence kvs_item_ptr_compare.
    if (sorted != nullptr)
        qsort(sorted, bucket->num_of_items, sizeof(qz_kvs_item *), kvs_item_ptr_compare);
    return sorted;
}

void *cntr_hash_it_create(kvs_bucket_t *bucket)
{
    // The container is not fetched here; cntr_hash_it_first does that.
    return it_new(bucket, kHashCheck, false);
}

void hash_stand(cntr_it_t *it, apr_hash_index_t *index)
{
    it_stand(it, index, index != nullptr ? hash_value(index) : nullptr);
}

void *cntr_hash_it_first(void *iter)
{
    cntr_it_t *it = it_of(iter);
    if (!KVS_CHECK(it != nullptr, "it"))
        return nullptr;
    auto *cntr = hash_of(it->bucket);
    it->cntr = cntr;
    it_stand(it, nullptr, nullptr);
    if (!KVS_CHECK(cntr != nullptr, "it->hash_cntr"))
        return it;
    // Created on the first placement and kept for later ones, until cntr_it_destroy.
    if (it->pool == nullptr)
        it->pool = qz_pool_create_core();
    if (!KVS_CHECK(it->pool != nullptr, "it->hash_pool"))
        return it;
    // A pool gives this walk its own index. With NULL it would share the table's built-in one,
    // which hash_update_min_key and the sort reset.
    hash_stand(it, apr_hash_first(it->pool, cntr->hash));
    return it;
}

void *cntr_hash_it_next(void *iter)
{
    cntr_it_t *it = it_of(iter);
    // The position is tested before it_valid because an iterator not yet placed has a NULL cntr,
    // which would fail the check against a loaded container.
    if (it == nullptr || it->pos == nullptr || !it_valid(it))
        return it;
    hash_stand(it, apr_hash_next(static_cast<apr_hash_index_t *>(it->pos)));
    return it;
}

}  // namespace
}  // namespace kvs_internal

/* ------------------------------------------------------------------ */
/* Operation tables                                                   */

using namespace kvs_internal;

extern "C" {

// Designated initializers must follow the order of the members in kvs_cntr_fns_t. Here last takes
// constant time, while find walks the links.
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
    .it_destroy = cntr_it_destroy,
    .it_first = cntr_lst_it_first,
    .it_next = cntr_lst_it_next,
    .it_last = cntr_lst_it_last,
    .it_prev = cntr_lst_it_prev,
    .it_item = cntr_it_item,
    .it_bucket = cntr_it_bucket,
};

// Offers the same operations as the list, with the costs the other way round: find descends the
// levels, while last walks all entries.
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
    .it_destroy = cntr_it_destroy,
    .it_first = cntr_sl_it_first,
    .it_next = cntr_sl_it_next,
    .it_last = cntr_sl_it_last,
    .it_prev = cntr_sl_it_prev,
    .it_item = cntr_it_item,
    .it_bucket = cntr_it_bucket,
};

// A hash has no key order, so it_find, it_last and it_prev are NULL and callers must test them
// before use. Entries in key order come from sort.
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
    .it_destroy = cntr_it_destroy,
    .it_first = cntr_hash_it_first,
    .it_next = cntr_hash_it_next,
    .it_last = nullptr,
    .it_prev = nullptr,
    .it_item = cntr_it_item,
    .it_bucket = cntr_it_bucket,
};

}  // extern "C"
