/* Per-client statistics: a hash of entries in the table's own pool. */
#define QZ_LOGMODULE 2
#include "qz/client_stat.h"

#include <apr_strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Keeps the largest value and a running total for each client id, in a hash whose entries live as
// long as the table's own pool. An update looks the id up first and adds an entry only while there
// is room; the array call gives a sorted deep copy, so its readers hold nothing of the live table.
// The tables take no lock, so callers must serialise access to each one. This time of the last
// "full" warning is shared by all tables, hence atomic.
std::atomic<apr_time_t> last_full_report{0};

}  // namespace

extern "C" {

qz_client_stat_t *qz_client_stat_new(apr_pool_t *pool)
{
    apr_pool_t *own = qz_pool_create_child(pool);
    QZ_ASSERT_RET(own != NULL, nullptr);
    auto *ret = static_cast<qz_client_stat_t *>(apr_pcalloc(own, sizeof(qz_client_stat_t)));
    ret->clients = apr_hash_make(own);
    QZ_ASSERT(ret->clients != NULL);
    return ret;
}

void qz_client_stat_update(qz_client_stat_t *stat, const char *id, int64_t value, int64_t amount)
{
    QZ_ASSERT_RET(stat != NULL, );
    QZ_ASSERT_RET(id != NULL, );
    auto *entry = static_cast<qz_client_stat_entry_t *>(apr_hash_get(stat->clients, id, APR_HASH_KEY_STRING));
    if (entry != nullptr) {
        if (entry->max < value)
            entry->max = value;
        // Wraps like the daemon's counters rather than overflowing into undefined behaviour.
        entry->total = static_cast<int64_t>(static_cast<uint64_t>(entry->total) + static_cast<uint64_t>(amount));
        return;
    }
    // A full table still updates the ids it knows, because the lookup came first; only new ids are
    // dropped.
    if (apr_hash_count(stat->clients) >= QZ_CLIENT_STAT_MAX_CLIENTS) {
        apr_time_t now = apr_time_now();
        apr_time_t last = last_full_report.load();
        // At most one warning an hour: of several threads that read the same last value, one wins
        // the exchange and logs. 0 means no warning yet.
        if ((last == 0 || now - last >= apr_time_from_sec(3600)) && last_full_report.compare_exchange_strong(last, now))
            QZ_LOG_WARNING("client statistics are full (%d clients), not adding '%s'", QZ_CLIENT_STAT_MAX_CLIENTS, id);
        return;
    }
    apr_pool_t *pool = apr_hash_pool_get(stat->clients);
    entry = static_cast<qz_client_stat_entry_t *>(apr_palloc(pool, sizeof(qz_client_stat_entry_t)));
    // The hash keeps the key pointer, not a copy, so the key must be this duplicate, which lives
    // as long as the entry.
    entry->id = apr_pstrdup(pool, id);
    entry->max = value;
    entry->total = amount;
    apr_hash_set(stat->clients, entry->id, APR_HASH_KEY_STRING, entry);
}

apr_array_header_t *qz_client_stat_to_array(const qz_client_stat_t *stat, apr_pool_t *pool)
{
    QZ_ASSERT_RET(stat != NULL, nullptr);
    if (pool == nullptr)
        pool = qz_pool_create_core();
    apr_array_header_t *arr =
        apr_array_make(pool, static_cast<int>(apr_hash_count(stat->clients)), sizeof(qz_client_stat_entry_t *));
    QZ_ASSERT_RET(arr != NULL, nullptr);
    // A null pool selects the iterator inside the hash, so no other walk of the same table may run
    // meanwhile.
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, stat->clients); hi != nullptr; hi = apr_hash_next(hi)) {
        const auto *src = static_cast<const qz_client_stat_entry_t *>(apr_hash_this_val(hi));
        auto *copy = static_cast<qz_client_stat_entry_t *>(apr_palloc(pool, sizeof(qz_client_stat_entry_t)));
        copy->id = apr_pstrdup(pool, src->id);
        copy->max = src->max;
        copy->total = src->total;
        APR_ARRAY_PUSH(arr, qz_client_stat_entry_t *) = copy;
    }
    // Hash order is arbitrary; sorting by id in byte order makes the result repeatable.
    auto **first = reinterpret_cast<qz_client_stat_entry_t **>(arr->elts);
    std::sort(first, first + arr->nelts, [](const qz_client_stat_entry_t *a, const qz_client_stat_entry_t *b) {
        return strcmp(a->id, b->id) < 0;
    });
    return arr;
}

}  // extern "C"
