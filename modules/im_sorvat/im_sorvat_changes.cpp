/*
 * im_sorvat's change records: what differs between an object and its baseline
 * entry, the old name of a new object (a rename), and the record handed to
 * the daemon.
 */
#define QZ_LOGMODULE 3

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "im_sorvat_internal.h"

namespace {
// A type of this file's own keeps the sort's code out of the plug-in's exports.
struct inode_name {
    uint64_t inode;
    uint32_t offset;  // of the name in im_sorvat_rename_index::names
};
}  // namespace

// Baseline names by inode, sorted by inode; names in one block.
struct im_sorvat_rename_index {
    const qz_kvs_ctx *store = nullptr;
    uint64_t scan = 0;
    std::vector<inode_name> by_inode;
    std::string names;  // each name followed by a NUL
};

namespace sorvat {

im_sorvat_rename_index *rename_index_for(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_rename_index *index = conf->rename_index;
    if (index == nullptr) {
        index = conf->rename_index = new im_sorvat_rename_index;
        apr_pool_cleanup_register(
            module->pool, index,
            [](void *v) -> apr_status_t {
                delete static_cast<im_sorvat_rename_index *>(v);
                return APR_SUCCESS;
            },
            apr_pool_cleanup_null);
    } else if (index->store == conf->files_kvs && index->scan == conf->scan_count) {
        return index;
    }
    rename_index_clear(conf);
    index->store = conf->files_kvs;
    index->scan = conf->scan_count;
    qz_kvs_it *it = qz_kvs_it_create(conf->files_kvs);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it)) {
        const im_sorvat_file_info *e = kvs2file(item, conf->entry_buf);
        if (e == nullptr || e->inode == 0)
            continue;
        index->by_inode.push_back({e->inode, static_cast<uint32_t>(index->names.size())});
        index->names.append(item->key);
        index->names.push_back('\0');
    }
    qz_kvs_it_destroy(&it);
    // Names of one inode keep the store's order.
    std::sort(index->by_inode.begin(), index->by_inode.end(), [](const inode_name &a, const inode_name &b) {
        return a.inode != b.inode ? a.inode < b.inode : a.offset < b.offset;
    });
    return index;
}

std::vector<std::string> rename_candidates(const im_sorvat_rename_index *index, uint64_t inode)
{
    std::vector<std::string> out;
    auto first = std::lower_bound(index->by_inode.begin(), index->by_inode.end(), inode,
                                  [](const inode_name &a, uint64_t v) { return a.inode < v; });
    for (auto i = first; i != index->by_inode.end() && i->inode == inode; ++i)
        out.emplace_back(index->names.c_str() + i->offset);
    return out;
}

void rename_index_clear(im_sorvat_conf *conf)
{
    im_sorvat_rename_index *index = conf->rename_index;
    if (index == nullptr)
        return;
    index->store = nullptr;
    std::vector<inode_name>().swap(index->by_inode);
    std::string().swap(index->names);
}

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

// Length of the valid UTF-8 sequence at s (RFC 3629: no overlongs, no
// surrogates, nothing past U+10FFFF), 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char *s, size_t left)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (left < n || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    return n;
}

// Names go into records as they are, unless they hold a byte that is not
// valid UTF-8 (the JSON writer would make every such byte U+FFFD, so two
// files could share one name) or a backslash: then each backslash is doubled
// and each stray byte becomes \xHH. A reported name with a backslash is thus
// always this escaped form, and the escape can be undone.
std::string reported_name(const char *name)
{
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    size_t len = strlen(name);
    bool plain = true;
    for (size_t i = 0; i < len && plain;) {
        size_t n = utf8_sequence(s + i, len - i);
        plain = n != 0 && s[i] != '\\';
        i += n;
    }
    if (plain)
        return name;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len + 8);
    for (size_t i = 0; i < len;) {
        size_t n = utf8_sequence(s + i, len - i);
        if (n == 0) {
            out += "\\x";
            out += digits[s[i] >> 4];
            out += digits[s[i] & 0xf];
            i++;
        } else if (s[i] == '\\') {
            out += "\\\\";
            i++;
        } else {
            out.append(name + i, n);
            i += n;
        }
    }
    return out;
}

void set_name(qz_record_t *r, const char *field, const char *name)
{
    qz_record_set_string(r, field, reported_name(name).c_str());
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
        set_name(r, "FileName", curr->name);
        if (is_file) {
            qz_record_set_datetime(r, "ModificationTime", curr->mtime);
            qz_record_set_integer(r, "FileSize", curr->size);
        }
        digest();
        break;
    case change_kind::renamed:
    case change_kind::changed:
        set_name(r, "PrevFileName", prev->name);
        if (is_file) {
            qz_record_set_datetime(r, "PrevModificationTime", prev->mtime);
            set_name(r, "FileName", curr->name);
            qz_record_set_datetime(r, "ModificationTime", curr->mtime);
            qz_record_set_integer(r, "PrevFileSize", prev->size);
            qz_record_set_integer(r, "FileSize", curr->size);
            digest();
            if (same_digest_kind(prev, curr))
                qz_record_set_string(r, "PrevDigest",
                                     prev->md_len != 0 ? hex(prev->md_value, prev->md_len).c_str() : "");
        } else {
            set_name(r, "FileName", curr->name);
            digest();
        }
        break;
    case change_kind::deleted:
        set_name(r, "PrevFileName", prev->name);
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

// The old name of a new object is a baseline entry with its inode. Without an
// index each new object would walk the whole baseline; the index is built on
// the first search of a scan and dropped with the scan's visited names. Entries
// written since are names reached in this scan, which the search skips anyway,
// and entries removed since are looked up again before they are used.
bool find_renamed(qz_module_t *module, const im_sorvat_file_info *curr, change_result &res)
{
    im_sorvat_conf *conf = conf_of(module);
    if (curr->inode == 0)
        return false;
    im_sorvat_rename_index *index = sorvat::rename_index_for(module);
    bool found = false;
    for (const std::string &key : sorvat::rename_candidates(index, curr->inode)) {
        qz_kvs_item *item = nullptr;
        qz_kvs_get(conf->files_kvs, key.c_str(), &item);
        if (item == nullptr)
            continue;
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
        break;
    }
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
