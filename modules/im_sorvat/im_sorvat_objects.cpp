/*
 * im_sorvat's objects: each file or directory reached is compared with its
 * baseline entry once per scan; at the end of a scan the entries not reached
 * are the deleted objects.
 */
#define QZ_LOGMODULE 3

#include <unordered_set>
#include <vector>

#include "im_sorvat_internal.h"
#include "qz/own.h"

namespace {
// A hasher of this file's own keeps the set's code out of the plug-in's exports.
struct name_hash {
    size_t operator()(const std::string &s) const { return std::hash<std::string>()(s); }
};
}  // namespace

// What the current scan reached, and the deletions it is reporting.
struct im_sorvat_visited {
    std::unordered_set<std::string, name_hash> names;    /* written, touched or kept */
    std::unordered_set<std::string, name_hash> unlisted; /* directories not seen whole */
    std::vector<std::string> gone;                       /* the baseline entries not reached */
    size_t next_gone = 0;
    bool collected = false;

    // An entry below a directory that was not seen whole may still be there.
    bool below_unlisted(const std::string &key) const
    {
        if (unlisted.empty())
            return false;
        for (size_t at = key.find('/'); at != std::string::npos && at + 1 < key.size(); at = key.find('/', at + 1))
            if (unlisted.count(key.substr(0, at + 1)) != 0)
                return true;
        return false;
    }
};

namespace sorvat {

void visited_create(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->visited != nullptr)
        return;
    conf->visited = qz::pool_new<im_sorvat_visited>(module->pool);
    if (conf->visited == nullptr)
        throw std::bad_alloc();
}

bool visited(const im_sorvat_conf *conf, const char *name)
{
    return conf->visited->names.count(name) != 0;
}

void mark_visited(im_sorvat_conf *conf, const char *name)
{
    conf->visited->names.emplace(name);
}

void mark_unlisted(im_sorvat_conf *conf, const std::string &dir)
{
    conf->visited->unlisted.insert(dir);
}

void visited_clear(im_sorvat_conf *conf)
{
    if (conf->visited == nullptr)
        return;
    im_sorvat_visited *v = conf->visited;
    v->names.clear();
    v->unlisted.clear();
    v->gone.clear();
    v->gone.shrink_to_fit();
    v->next_gone = 0;
    v->collected = false;
    rename_index_clear(conf);
}

void object_processing(qz_module_t *module, const char *name, im_sorvat_object_type kind, const object_at &at)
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
        curr.md_type = "";
        curr.scan_time = conf->now();
        curr.stat_valid = 1;
        curr.md_valid = 1;
        // An unreadable directory is stored with inode 0, which no rename matches.
        curr.inode = at.inode;
    } else {
        switch (process_file(module, &curr, at)) {
        case file_result::taken:
            break;
        case file_result::kept:
            // It exists: its baseline entry stays until a scan can read it.
            mark_visited(conf, name);
            return;
        case file_result::cut:
        case file_result::skipped:
            return;
        }
    }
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

bool filedelete_detector(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_visited *v = conf->visited;
    if (!v->collected) {
        qz_kvs_it *it = qz_kvs_it_create(conf->files_kvs);
        for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it)) {
            std::string key = item->key;
            if (v->names.count(key) == 0 && !v->below_unlisted(key))
                v->gone.push_back(std::move(key));
        }
        qz_kvs_it_destroy(&it);
        v->collected = true;
    }
    while (v->next_gone < v->gone.size()) {
        if (slice_over(conf))
            return false;
        const std::string &key = v->gone[v->next_gone++];
        qz_kvs_item *item = nullptr;
        qz_kvs_get(conf->files_kvs, key.c_str(), &item);
        if (item == nullptr)
            continue;
        const im_sorvat_file_info *e = kvs2file(item, conf->entry_buf);
        // A broken entry is dropped; a refused record keeps the entry for the next scan.
        if (e == nullptr || hand_over(module, change_kind::deleted, e, nullptr))
            qz_kvs_remove(conf->files_kvs, key.c_str());
    }
    return true;
}

}  // namespace sorvat
