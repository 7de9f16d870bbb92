/*
 * im_sorvat's change records: what differs between an object and its baseline
 * entry, the old name of a new object (a rename), and the record handed to
 * the daemon.
 */
#define QZ_LOGMODULE 3

#include <sys/stat.h>

#include <cstring>

#include "im_sorvat_internal.h"

namespace sorvat {

void touch_entry(im_sorvat_conf *conf, const std::string &key, std::string value, apr_time_t now)
{
    if (!restamp_value(value, now))
        return;
    qz_kvs_put(conf->files_kvs, key.c_str(), value.data(), static_cast<uint32_t>(value.size()));
    mark_visited(conf, key.c_str());
}

}  // namespace sorvat

namespace {

using sorvat::change_kind;
using sorvat::change_result;
using sorvat::conf_of;
using sorvat::visited;

std::string hex(const unsigned char *md, uint16_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * len);
    for (uint16_t i = 0; i < len; i++) {
        s += digits[md[i] >> 4];
        s += digits[md[i] & 0xf];
    }
    return s;
}

// The daemon's file type of a name, without a directory's final '/'.
int get_filetype_by_name(const char *name)
{
    std::string n = name;
    if (n.size() > 1 && n.back() == '/')
        n.pop_back();
    apr_pool_t *pool = qz_pool_create_core();
    int type = qz_filepath_file_type(n.c_str(), pool);
    apr_pool_destroy(pool);
    return type;
}

// Another link to the same inode under the old name is not a rename.
bool still_linked(const char *name, uint64_t inode)
{
    std::string n = name;
    if (n.size() > 1 && n.back() == '/')
        n.pop_back();
    struct stat st;
    return lstat(n.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode;
}

bool same_digest_kind(const im_sorvat_file_info *a, const im_sorvat_file_info *b)
{
    return a->md_type != nullptr && b->md_type != nullptr && strcmp(a->md_type, b->md_type) == 0;
}

void set_record_fields(qz_record_t *r, change_kind kind, const im_sorvat_file_info *prev,
                       const im_sorvat_file_info *curr, apr_time_t now)
{
    const im_sorvat_file_info *obj = curr != nullptr ? curr : prev;
    bool is_file = obj->type == IM_SORVAT_FILE;
    static const char *const types[] = {"", "NEW", "RENAME", "CHANGE", "DELETE"};
    qz_record_set_datetime(r, "EventTime", now);
    qz_record_set_string(r, "EventType", types[static_cast<int>(kind)]);
    qz_record_set_string(r, "Object", is_file ? "FILE" : "DIRECTORY");
    auto digest = [&] {
        qz_record_set_string(r, "DigestName", curr->md_type != nullptr ? curr->md_type : "");
        qz_record_set_string(r, "Digest", curr->md_len != 0 ? hex(curr->md_value, curr->md_len).c_str() : "");
    };
    switch (kind) {
    case change_kind::created:
        qz_record_set_string(r, "FileName", curr->name);
        if (is_file) {
            qz_record_set_datetime(r, "ModificationTime", curr->mtime);
            qz_record_set_integer(r, "FileSize", curr->size);
        }
        digest();
        break;
    case change_kind::renamed:
    case change_kind::changed:
        qz_record_set_string(r, "PrevFileName", prev->name);
        if (is_file) {
            qz_record_set_datetime(r, "PrevModificationTime", prev->mtime);
            qz_record_set_string(r, "FileName", curr->name);
            qz_record_set_datetime(r, "ModificationTime", curr->mtime);
            qz_record_set_integer(r, "PrevFileSize", prev->size);
            qz_record_set_integer(r, "FileSize", curr->size);
            digest();
            if (same_digest_kind(prev, curr))
                qz_record_set_string(r, "PrevDigest",
                                     prev->md_len != 0 ? hex(prev->md_value, prev->md_len).c_str() : "");
        } else {
            qz_record_set_string(r, "FileName", curr->name);
            digest();
        }
        break;
    case change_kind::deleted:
        qz_record_set_string(r, "PrevFileName", prev->name);
        if (is_file) {
            qz_record_set_datetime(r, "PrevModificationTime", prev->mtime);
            qz_record_set_integer(r, "PrevFileSize", prev->size);
        }
        break;
    case change_kind::none:
        break;
    }
    qz_record_set_string(r, "Severity", "WARNING");
    qz_record_set_integer(r, "SeverityValue", 3);
}

// The stored entry that is the old name of a new object, copied out of the store.
bool find_renamed(qz_module_t *module, const im_sorvat_file_info *curr, change_result &res)
{
    im_sorvat_conf *conf = conf_of(module);
    if (curr->inode == 0)
        return false;
    bool found = false;
    qz_kvs_it *it = qz_kvs_it_create(conf->files_kvs);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr && !found; item = qz_kvs_it_next(it)) {
        const im_sorvat_file_info *e = kvs2file(item, conf->entry_buf);
        if (e == nullptr || e->type != curr->type || e->size != curr->size || e->inode != curr->inode ||
            strcmp(e->name, curr->name) == 0)
            continue;
        // An entry reached in this scan, or a name that still links to the inode, exists beside the new one.
        if (visited(conf, e->name) || still_linked(e->name, e->inode))
            continue;
        int old_type = get_filetype_by_name(e->name);
        int new_type = get_filetype_by_name(curr->name);
        bool rename = old_type == QZ_FILE_TYPE_NONE || new_type == QZ_FILE_TYPE_NONE ||
                      (old_type != QZ_FILE_TYPE_SYMLINK && new_type != QZ_FILE_TYPE_SYMLINK);
        if (!rename)
            continue;
        found = true;
        res.old_key = item->key;
        res.old_value.assign(static_cast<const char *>(item->data), item->data_len);
    }
    qz_kvs_it_destroy(&it);
    return found;
}

}  // namespace

namespace sorvat {

bool hand_over(qz_module_t *module, change_kind kind, const im_sorvat_file_info *prev, const im_sorvat_file_info *curr)
{
    im_sorvat_conf *conf = conf_of(module);
    qz_record_t *r = qz_record_new();
    set_record_fields(r, kind, prev, curr, conf->now());
    qz_record_set_raw_event(r);
    if (qz_module_add_record_input(module, NULL, r) == 1) {
        conf->event_records++;
        return true;
    }
    conf->record_refused = 1;
    return false;
}

change_result log_changes(qz_module_t *module, const im_sorvat_file_info *prev, const im_sorvat_file_info *curr)
{
    im_sorvat_conf *conf = conf_of(module);
    change_result res;
    if (prev == nullptr && curr == nullptr)
        return res;
    change_kind kind;
    if (curr == nullptr) {
        kind = change_kind::deleted;
    } else if (prev == nullptr) {
        if (conf->report_new == 0)
            return res;
        kind = change_kind::created;
        if (find_renamed(module, curr, res)) {
            qz_kvs_item item{res.old_key.c_str(), res.old_value.data(), static_cast<uint32_t>(res.old_value.size())};
            prev = kvs2file(&item, conf->entry_buf);
            if (prev != nullptr)
                kind = change_kind::renamed;
            else
                res.old_key.clear();
        }
    } else {
        kind = change_kind::changed;
    }
    res.made = true;
    res.accepted = hand_over(module, kind, prev, curr);
    if (kind == change_kind::renamed && res.accepted)
        qz_kvs_remove(conf->files_kvs, res.old_key.c_str());
    return res;
}

bool entry_changed(const im_sorvat_file_info *prev, const im_sorvat_file_info *curr)
{
    if (prev->mtime != curr->mtime || prev->size != curr->size)
        return true;
    return prev->md_type != nullptr && curr->md_type != nullptr && prev->md_len != 0 && curr->md_len != 0 &&
           strcmp(prev->md_type, curr->md_type) == 0 && prev->md_len == curr->md_len &&
           memcmp(prev->md_value, curr->md_value, curr->md_len) != 0;
}

void write_entry(im_sorvat_conf *conf, const im_sorvat_file_info *info)
{
    qz_kvs_item item = file2kvs(info, conf->entry_buf);
    if (item.key == nullptr)
        return;
    qz_kvs_put(conf->files_kvs, item.key, item.data, item.data_len);
    mark_visited(conf, info->name);
}

}  // namespace sorvat
