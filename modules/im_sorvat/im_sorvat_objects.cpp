/*
 * im_sorvat's objects: each file or directory reached is compared with its
 * baseline entry once per scan; at the end of a scan the entries not reached
 * are the deleted objects.
 */
#define QZ_LOGMODULE 3

#include <apr_strings.h>

#include <unordered_set>

#include "im_sorvat_internal.h"

namespace {
// A hasher of this file's own keeps the set's code out of the plug-in's exports.
struct name_hash {
    size_t operator()(const std::string &s) const { return std::hash<std::string>()(s); }
};
}  // namespace

// Names written or touched in the current scan.
struct im_sorvat_visited {
    std::unordered_set<std::string, name_hash> names;
};

namespace sorvat {

void visited_create(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->visited != nullptr)
        return;
    conf->visited = new im_sorvat_visited;
    apr_pool_cleanup_register(
        module->pool, conf->visited,
        [](void *v) -> apr_status_t {
            delete static_cast<im_sorvat_visited *>(v);
            return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
}

bool visited(const im_sorvat_conf *conf, const char *name)
{
    return conf->visited->names.count(name) != 0;
}

void mark_visited(im_sorvat_conf *conf, const char *name)
{
    conf->visited->names.emplace(name);
}

void visited_clear(im_sorvat_conf *conf)
{
    if (conf->visited != nullptr)
        conf->visited->names.clear();
}

void object_processing(qz_module_t *module, apr_pool_t *pool, const char *name, im_sorvat_object_type kind)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->tmp_pool == nullptr)
        conf->tmp_pool = qz_pool_create_child(module->pool);
    apr_pool_clear(conf->tmp_pool);
    if (visited(conf, name)) {
        // Reached again in this scan (another File entry): processed once.
        end_suspension(conf);
        return;
    }
    im_sorvat_file_info curr{};
    curr.name = name;
    curr.type = static_cast<uint32_t>(kind);
    qz_kvs_item *item = nullptr;
    qz_kvs_get(conf->files_kvs, name, &item);
    const im_sorvat_file_info *prev = kvs2file(item, conf->prev_entry_buf);
    if (kind == IM_SORVAT_DIRECTORY) {
        curr.md_type = apr_pstrdup(pool, "");
        curr.scan_time = conf->now();
        curr.stat_valid = 1;
        curr.md_valid = 1;
        apr_finfo_t finfo{};
        // An unreadable directory is stored with inode 0, which no rename matches.
        if (apr_stat(&finfo, name, APR_FINFO_INODE, pool) == APR_SUCCESS || (finfo.valid & APR_FINFO_INODE))
            curr.inode = static_cast<uint64_t>(finfo.inode);
    } else {
        process_file(module, &curr);
    }
    if (conf->suspended == 1 || curr.stat_valid != 1 || curr.md_valid != 1)
        return;
    change_result res;
    if (prev == nullptr) {
        res = log_changes(module, nullptr, &curr);
        if (res.made && !res.accepted) {
            // Not written: the next scan reports it again. An old name found
            // for it is kept and counts as reached, so it is not reported deleted.
            if (!res.old_key.empty())
                touch_entry(conf, res.old_key, res.old_value, conf->now());
            return;
        }
    } else if (prev->stat_valid == 1 && prev->md_valid == 1 && entry_changed(prev, &curr)) {
        // The stored value, for a refusal; nothing has called the store since the lookup.
        std::string prev_value(static_cast<const char *>(item->data), item->data_len);
        res = log_changes(module, prev, &curr);
        if (res.made && !res.accepted) {
            // The old content stays, so the next scan sees the change again.
            touch_entry(conf, name, prev_value, conf->now());
            return;
        }
    }
    write_entry(conf, &curr);
}

void filedelete_detector(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->tmp_pool == nullptr)
        conf->tmp_pool = qz_pool_create_child(module->pool);
    qz_kvs_ctx *gone = qz_kvs_ctx_create(conf->tmp_pool, "", 1048576, 0, "list");
    qz_kvs_it *it = qz_kvs_it_create(conf->files_kvs);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it)) {
        if (visited(conf, item->key))
            continue;
        const im_sorvat_file_info *e = kvs2file(item, conf->entry_buf);
        // A broken entry is dropped; a refused record keeps the entry for the next scan.
        if (e == nullptr || hand_over(module, change_kind::deleted, e, nullptr))
            qz_kvs_put(gone, item->key, NULL, 0);
    }
    qz_kvs_it_destroy(&it);
    qz_kvs_it *git = qz_kvs_it_create(gone);
    for (qz_kvs_item *item = qz_kvs_it_first(git); item != nullptr; item = qz_kvs_it_next(git))
        qz_kvs_remove(conf->files_kvs, item->key);
    qz_kvs_it_destroy(&git);
    qz_kvs_ctx_destroy(&gone, 0);
    apr_pool_clear(conf->tmp_pool);
}

}  // namespace sorvat
