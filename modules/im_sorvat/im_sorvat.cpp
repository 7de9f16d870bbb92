/*
 * im_sorvat: file integrity monitoring. Walks the configured files and
 * directories in time slices, digests files, compares each object with its
 * baseline entry in a persistent key-value store and reports new, changed,
 * renamed and deleted objects as records.
 */
#define QZ_LOGMODULE 3

#include "im_sorvat.h"

#include <apr_atomic.h>
#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

extern "C" {
extern qz_api_declaration_t qz_api_declarations_im_sorvat_funcs[];
extern qz_api_declaration_t qz_api_declarations_im_sorvat_procs[];
}

namespace {
// A hasher of this file's own keeps the set's code out of the plug-in's exports.
struct name_hash {
    size_t operator()(const std::string &s) const { return std::hash<std::string>()(s); }
};
}  // namespace

struct im_sorvat_visited {
    std::unordered_set<std::string, name_hash> names;
};

namespace {

constexpr size_t kReadBlock = 65536;
constexpr apr_interval_time_t kSliceTime = 9000000;
constexpr uint64_t kSliceRecords = 99;
constexpr apr_interval_time_t kSlicePause = 200000;
/* Ten years: a longer interval would overflow the event's time. */
constexpr double kMaxScanInterval = 315360000.0;

im_sorvat_conf *conf_of(qz_module_t *module)
{
    return static_cast<im_sorvat_conf *>(module->config);
}

apr_time_t mono_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<apr_time_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

apr_time_t wall_now()
{
    return apr_time_now();
}

bool visited(const im_sorvat_conf *conf, const char *name)
{
    return conf->visited->names.count(name) != 0;
}

void mark_visited(im_sorvat_conf *conf, const char *name)
{
    conf->visited->names.emplace(name);
}

// ---- the configuration string under "im_sorvat_cfg" ----

std::string build_kv_str(const char *key, const char *value)
{
    std::string s = "[";
    s += key;
    s += ':';
    s += value;
    s += ']';
    return s;
}

void append_config_str(std::string &all, std::vector<std::string> &items, const char *key, const char *value)
{
    items.push_back(build_kv_str(key, value));
    all += items.back();
}

// Changed when nothing is stored or any current item is missing from the stored text.
bool test_config_str(const char *stored, const std::vector<std::string> &items)
{
    if (stored == nullptr)
        return true;
    for (const std::string &item : items)
        if (strstr(stored, item.c_str()) == nullptr)
            return true;
    return false;
}

// ---- baseline store ----

// The store lives in a directory of its own; it and its files are for this user only.
void restrict_store_permissions(const qz_kvs_ctx *kvs)
{
    if (kvs == nullptr || kvs->storage_path == nullptr)
        return;
    int dfd = open(kvs->storage_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return;
    struct stat st;
    if (fstat(dfd, &st) == 0 && (st.st_mode & 077) != 0 && fchmod(dfd, 0700) != 0)
        QZ_LOG_WARNING("cannot restrict the permissions of %s: %s", kvs->storage_path, strerror(errno));
    DIR *dir = fdopendir(dfd);
    if (dir == nullptr) {
        close(dfd);
        return;
    }
    while (struct dirent *de = readdir(dir)) {
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
            continue;
        if (fchmodat(dfd, de->d_name, 0600, 0) != 0)
            QZ_LOG_WARNING("cannot restrict the permissions of %s/%s: %s", kvs->storage_path, de->d_name,
                           strerror(errno));
    }
    closedir(dir);
}

void im_sorvat_load_container(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    char name[IM_SORVAT_PATH_MAX];
    int n = snprintf(name, sizeof(name), "%s", module->name);
    if (n < 0 || n >= static_cast<int>(sizeof(name)))
        QZ_PANIC("module name too long to be a kvs directory name");
    QZ_TRY
    {
        conf->files_kvs = qz_kvs_ctx_load(conf->container_pool, name, 10, "hash");
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
        QZ_LOG_ERROR("File info storage is broken. New store will be created.");
        conf->files_kvs = nullptr;
    }
    QZ_END_TRY;
    if (conf->files_kvs == nullptr) {
        QZ_TRY
        {
            conf->files_kvs = qz_kvs_ctx_create(conf->container_pool, name, 2097152, 10, "hash");
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "Module '%s': cannot create the baseline store", module->name);
            conf->files_kvs = nullptr;
        }
        QZ_END_TRY;
    }
    restrict_store_permissions(conf->files_kvs);
}

// remove 0: synced to its files; remove 1: its files deleted.
void close_container(im_sorvat_conf *conf, int remove)
{
    if (conf->files_kvs == nullptr)
        return;
    QZ_TRY
    {
        qz_kvs_ctx_destroy(&conf->files_kvs, remove);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    conf->files_kvs = nullptr;
}

void im_sorvat_delete_container(qz_module_t *module)
{
    close_container(conf_of(module), 1);
    im_sorvat_load_container(module);
}

void config_change_check(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    char *text = nullptr;
    qz_config_cache_get_string(module->name, IM_SORVAT_CFG_KEY, &text);
    std::string stored_copy;
    bool have_stored = text != nullptr;
    if (have_stored) {
        stored_copy = text;
        free(text);
    }
    std::string all;
    std::vector<std::string> items;
    append_config_str(all, items, "DIGEST", conf->md_type);
    append_config_str(all, items, "RECURSIVE", conf->recursive == 1 ? "1" : "0");
    append_config_str(all, items, "NOESCAPE", conf->noescape == 1 ? "1" : "0");
    for (int i = 0; i < conf->file_directives->nelts; i++)
        append_config_str(all, items, "INCLUDE", APR_ARRAY_IDX(conf->file_directives, i, im_sorvat_path_descr).text);
    for (int i = 0; i < conf->exclude_directives->nelts; i++)
        append_config_str(all, items, "EXCLUDE", APR_ARRAY_IDX(conf->exclude_directives, i, im_sorvat_path_descr).text);
    if (test_config_str(have_stored ? stored_copy.c_str() : nullptr, items)) {
        qz_config_cache_set_string(module->name, IM_SORVAT_CFG_KEY, all.c_str());
        im_sorvat_delete_container(module);
    }
}

// ---- baseline entries ----

void put_le(qz_string_t *buf, uint64_t v, int width)
{
    char b[8];
    for (int i = 0; i < width; i++)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    qz_string_append(buf, b, width);
}

uint64_t get_le(const unsigned char *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

qz_kvs_item file2kvs(const im_sorvat_file_info *info, qz_string_t *buf)
{
    qz_kvs_item item{};
    if (info == nullptr)
        return item;
    size_t keylen = strlen(info->name) + 1;
    qz_string_set(buf, info->name, static_cast<int64_t>(keylen));
    uint32_t md_type_len = info->md_type != nullptr ? static_cast<uint32_t>(strlen(info->md_type) + 1) : 0;
    put_le(buf, info->stat_valid, 4);
    put_le(buf, info->type, 4);
    put_le(buf, info->inode, 8);
    put_le(buf, static_cast<uint64_t>(info->scan_time), 8);
    put_le(buf, info->md_len, 2);
    put_le(buf, static_cast<uint64_t>(info->mtime), 8);
    put_le(buf, info->md_valid, 4);
    put_le(buf, static_cast<uint64_t>(info->size), 8);
    put_le(buf, md_type_len, 4);
    if (md_type_len != 0)
        qz_string_append(buf, info->md_type, md_type_len);
    if (info->md_len != 0) {
        QZ_ASSERT_RET(info->md_value != NULL, item);
        qz_string_append(buf, reinterpret_cast<const char *>(info->md_value), info->md_len);
    }
    item.key = buf->buf;
    item.data = buf->buf + keylen;
    item.data_len = static_cast<uint32_t>(buf->len - keylen);
    return item;
}

// A stored value that does not hold together is reported and taken as no entry.
const im_sorvat_file_info *kvs2file(const qz_kvs_item *item, qz_string_t *buf)
{
    if (item == nullptr || item->key == nullptr)
        return nullptr;
    const auto *v = static_cast<const unsigned char *>(item->data);
    uint32_t len = item->data_len;
    if (v == nullptr || len < IM_SORVAT_VALUE_FIXED) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "data_len >= 50");
        return nullptr;
    }
    im_sorvat_file_info info{};
    info.stat_valid = static_cast<uint32_t>(get_le(v + 0, 4));
    info.type = static_cast<uint32_t>(get_le(v + 4, 4));
    info.inode = get_le(v + 8, 8);
    info.scan_time = static_cast<int64_t>(get_le(v + 16, 8));
    info.md_len = static_cast<uint16_t>(get_le(v + 24, 2));
    info.mtime = static_cast<int64_t>(get_le(v + 26, 8));
    info.md_valid = static_cast<uint32_t>(get_le(v + 34, 4));
    info.size = static_cast<int64_t>(get_le(v + 38, 8));
    uint64_t md_type_len = get_le(v + 46, 4);
    const unsigned char *md_type = v + IM_SORVAT_VALUE_FIXED;
    if (info.md_len > IM_SORVAT_MD_MAX ||
        static_cast<uint64_t>(len) != IM_SORVAT_VALUE_FIXED + md_type_len + info.md_len ||
        (md_type_len != 0 && strnlen(reinterpret_cast<const char *>(md_type), md_type_len) != md_type_len - 1)) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "data_len == 50 + md_type_len + md_len");
        return nullptr;
    }
    size_t keylen = strlen(item->key) + 1;
    qz_string_set(buf, reinterpret_cast<const char *>(&info), sizeof(info));
    qz_string_append(buf, reinterpret_cast<const char *>(md_type), static_cast<int64_t>(md_type_len));
    qz_string_append(buf, reinterpret_cast<const char *>(md_type + md_type_len), info.md_len);
    qz_string_append(buf, item->key, static_cast<int64_t>(keylen));
    auto *out = reinterpret_cast<im_sorvat_file_info *>(buf->buf);
    char *p = buf->buf + sizeof(info);
    out->md_type = md_type_len != 0 ? p : nullptr;
    p += md_type_len;
    out->md_value = info.md_len != 0 ? reinterpret_cast<const unsigned char *>(p) : nullptr;
    p += info.md_len;
    out->name = p;
    return out;
}

namespace {

// Rewrites a stored value with only its scan time changed.
void touch_entry(im_sorvat_conf *conf, const std::string &key, std::string value, apr_time_t now)
{
    if (value.size() < IM_SORVAT_VALUE_FIXED)
        return;
    for (int i = 0; i < 8; i++)
        value[16 + i] = static_cast<char>((static_cast<uint64_t>(now) >> (8 * i)) & 0xff);
    qz_kvs_put(conf->files_kvs, key.c_str(), value.data(), static_cast<uint32_t>(value.size()));
    mark_visited(conf, key.c_str());
}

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

enum class change_kind { none, created, renamed, changed, deleted };

struct change_result {
    bool made = false; /* a record was handed over */
    bool accepted = false;
    std::string old_key; /* RENAME: the previous entry's key and stored value */
    std::string old_value;
};

bool same_digest_kind(const im_sorvat_file_info *a, const im_sorvat_file_info *b)
{
    return a->md_type != nullptr && b->md_type != nullptr && strcmp(a->md_type, b->md_type) == 0;
}

void set_record_fields(qz_record_t *r, change_kind kind, const im_sorvat_file_info *prev,
                       const im_sorvat_file_info *curr, apr_time_t now)
{
    const im_sorvat_file_info *obj = curr != nullptr ? curr : prev;
    bool is_file = obj->type == 0;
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

// The stored entry that is the old name of a new object, copied out of the store.
bool im_sorvat_find_renamed(qz_module_t *module, const im_sorvat_file_info *curr, change_result &res)
{
    im_sorvat_conf *conf = conf_of(module);
    if (curr->inode == 0)
        return false;
    bool found = false;
    qz_kvs_it *it = qz_kvs_it_create(conf->files_kvs);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr && !found; item = qz_kvs_it_next(it)) {
        const im_sorvat_file_info *e = kvs2file(item, conf->qz_tmp_str2);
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

change_result im_sorvat_log_changes(qz_module_t *module, const im_sorvat_file_info *prev,
                                    const im_sorvat_file_info *curr)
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
        if (im_sorvat_find_renamed(module, curr, res)) {
            qz_kvs_item item{res.old_key.c_str(), res.old_value.data(), static_cast<uint32_t>(res.old_value.size())};
            prev = kvs2file(&item, conf->qz_tmp_str2);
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
    qz_kvs_item item = file2kvs(info, conf->qz_tmp_str2);
    if (item.key == nullptr)
        return;
    qz_kvs_put(conf->files_kvs, item.key, item.data, item.data_len);
    mark_visited(conf, info->name);
}

}  // namespace

// ---- digest ----

namespace {

bool slice_spent(const im_sorvat_conf *conf)
{
    return mono_now() - conf->slice_mono_start > conf->slice_time_limit ||
           conf->event_records > conf->slice_record_limit || conf->record_refused;
}

/* Digests the open file from the start, or from where a cut digest stopped.
 * Reads no more than one byte past limit: a file that keeps growing while it
 * is read ends its digest there (the byte count then shows the mismatch). */
uint64_t im_sorvat_file_md(qz_module_t *module, int fd, int64_t limit, apr_status_t *last_status, unsigned char *md,
                           unsigned int *md_len)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    *md_len = 0;
    *last_status = APR_SUCCESS;
    uint64_t total_bytes = 0;
    bool resumed = conf->suspended == 1;
    if (!resumed) {
        state->curr_mdctx = conf->spare_mdctx != nullptr ? conf->spare_mdctx : EVP_MD_CTX_new();
        conf->spare_mdctx = nullptr;
        QZ_ASSERT_RET(state->curr_mdctx, 0);
        const EVP_MD *digest = conf->md_fetched != nullptr ? conf->md_fetched : conf->md;
        if (EVP_DigestInit_ex(state->curr_mdctx, digest, NULL) != 1) {
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__,
                                "EVP_DigestInit_ex(state->curr_mdctx, conf->md, NULL)");
            EVP_MD_CTX_free(state->curr_mdctx);
            state->curr_mdctx = nullptr;
            return 0;
        }
    } else {
        off_t off = lseek(fd, static_cast<off_t>(state->curr_filepos), SEEK_SET);
        total_bytes = off > 0 ? static_cast<uint64_t>(off) : 0;
    }
    conf->suspended = 0;
    for (bool first = true;; first = false) {
        // A resumed digest reads at least one block, so every slice gets ahead.
        if (!(first && resumed) && slice_spent(conf)) {
            conf->suspended = 1;
            state->curr_filepos = static_cast<apr_off_t>(lseek(fd, 0, SEEK_CUR));
            QZ_ASSERT(state->curr_filepos == static_cast<apr_off_t>(total_bytes));
            return total_bytes;
        }
        ssize_t n = read(fd, conf->read_buf, kReadBlock);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *last_status = APR_FROM_OS_ERROR(errno);
            total_bytes = 0;
            break;
        }
        if (n > 0) {
            if (EVP_DigestUpdate(state->curr_mdctx, conf->read_buf, static_cast<size_t>(n)) != 1) {
                qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "evp_result");
                break;
            }
            total_bytes += static_cast<uint64_t>(n);
            // A short read of a regular file is its end: no second read is needed to find it.
            if (static_cast<size_t>(n) == kReadBlock && (limit < 0 || total_bytes <= static_cast<uint64_t>(limit)))
                continue;
        }
        *last_status = APR_EOF;
        if (EVP_DigestFinal_ex(state->curr_mdctx, md, md_len) != 1) {
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "EVP_DigestFinal_ex");
            *md_len = 0;
        }
        break;
    }
    EVP_MD_CTX_free(conf->spare_mdctx);
    conf->spare_mdctx = state->curr_mdctx;
    state->curr_mdctx = nullptr;
    return total_bytes;
}

void end_suspension(im_sorvat_conf *conf)
{
    if (conf->suspended != 1)
        return;
    EVP_MD_CTX_free(conf->state.curr_mdctx);
    conf->state.curr_mdctx = nullptr;
    conf->suspended = 0;
}

void fill_from_stat(im_sorvat_file_info *info, const struct stat &st)
{
    info->inode = static_cast<uint64_t>(st.st_ino);
    info->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    info->size = static_cast<int64_t>(st.st_size);
    info->stat_valid = 1;
}

/* Only regular files are opened and read: the type is checked before the open
 * (a FIFO or device is never opened) and again on the open descriptor, which
 * must be the object that was checked. The open never blocks and follows a
 * link only with FollowSymlinks. A name that a listing gave as a regular file,
 * links not followed, counts as checked before the open. */
bool open_regular(qz_module_t *module, const char *name, bool listed_regular, int *fd, struct stat *st)
{
    im_sorvat_conf *conf = conf_of(module);
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (conf->follow_symlinks ? 0 : O_NOFOLLOW);
    *fd = -1;
    if (!listed_regular) {
        int rc = conf->follow_symlinks ? stat(name, st) : lstat(name, st);
        if (rc != 0) {
            qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                            "Module '%s' could not get file info at '%s'", module->name, name);
            return false;
        }
        if (!S_ISREG(st->st_mode)) {
            QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
            return false;
        }
    }
    *fd = open(name, flags);
    if (*fd < 0) {
        int err = errno;
        if (listed_regular && lstat(name, st) != 0) {
            qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                            "Module '%s' could not get file info at '%s'", module->name, name);
            return false;
        }
        if (!S_ISREG(st->st_mode)) {
            QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
            return false;
        }
        qz_log_aprerror(APR_FROM_OS_ERROR(err), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Module '%s' could not open file '%s'",
                        module->name, name);
        return true;  // the information is known, the digest is not
    }
    struct stat fst;
    if (fstat(*fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
        (!listed_regular && (fst.st_dev != st->st_dev || fst.st_ino != st->st_ino))) {
        QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
        close(*fd);
        *fd = -1;
        return false;
    }
    *st = fst;
    return true;
}

void im_sorvat_process_file(qz_module_t *module, im_sorvat_file_info *info)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    bool resuming = conf->suspended == 1;
    info->md_type = conf->md_type;
    struct stat st;
    int fd = -1;
    if (!open_regular(module, info->name, state->files_listed && !conf->follow_symlinks, &fd, &st)) {
        end_suspension(conf);
        return;
    }
    fill_from_stat(info, st);
    if (conf->exclude_size > 0 && info->size > conf->exclude_size) {
        static const unsigned char empty_md[IM_SORVAT_MD_MAX] = {0};
        info->md_valid = 1;
        info->md_len = 0;
        info->md_value = empty_md;
        info->scan_time = conf->now();
        if (fd >= 0)
            close(fd);
        end_suspension(conf);
        return;
    }
    if (fd < 0) {
        end_suspension(conf);
        return;
    }
    // A cut digest of a file that was replaced since starts over.
    if (resuming &&
        (state->curr_dev != static_cast<uint64_t>(st.st_dev) || state->curr_ino != static_cast<uint64_t>(st.st_ino)))
        end_suspension(conf);
    state->curr_dev = static_cast<uint64_t>(st.st_dev);
    state->curr_ino = static_cast<uint64_t>(st.st_ino);

    auto *md = static_cast<unsigned char *>(apr_palloc(conf->tmp_pool, IM_SORVAT_MD_MAX));
    unsigned int md_len = 0;
    apr_status_t status = APR_SUCCESS;
    uint64_t bytes = im_sorvat_file_md(module, fd, info->size, &status, md, &md_len);
    close(fd);
    if (conf->suspended == 1)
        return;
    conf->scanned_files++;
    if (status != APR_EOF) {
        qz_log_aprerror(status, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "could not read file '%s'", info->name);
        return;
    }
    if (bytes == static_cast<uint64_t>(info->size)) {
        info->md_len = static_cast<uint16_t>(md_len);
        info->md_value = md;
        info->md_valid = 1;
        info->scan_time = conf->now();
        conf->read_bytes += bytes;
    } else {
        QZ_LOG_WARNING("Module '%s': File size of '%s' differs from read bytes (read=%lu attrib size=%lu)",
                       module->name, info->name, static_cast<unsigned long>(bytes),
                       static_cast<unsigned long>(info->size));
    }
}

}  // namespace

namespace {

void im_sorvat_object_processing(qz_module_t *module, apr_pool_t *pool, const char *name, int kind)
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
    const im_sorvat_file_info *prev = kvs2file(item, conf->qz_tmp_str1);
    if (kind == 1) {
        curr.md_type = apr_pstrdup(pool, "");
        curr.scan_time = conf->now();
        curr.stat_valid = 1;
        curr.md_valid = 1;
        apr_finfo_t finfo{};
        // An unreadable directory is stored with inode 0, which no rename matches.
        if (apr_stat(&finfo, name, APR_FINFO_INODE, pool) == APR_SUCCESS || (finfo.valid & APR_FINFO_INODE))
            curr.inode = static_cast<uint64_t>(finfo.inode);
    } else {
        im_sorvat_process_file(module, &curr);
    }
    if (conf->suspended == 1 || curr.stat_valid != 1 || curr.md_valid != 1)
        return;
    change_result res;
    if (prev == nullptr) {
        res = im_sorvat_log_changes(module, nullptr, &curr);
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
        res = im_sorvat_log_changes(module, prev, &curr);
        if (res.made && !res.accepted) {
            // The old content stays, so the next scan sees the change again.
            touch_entry(conf, name, prev_value, conf->now());
            return;
        }
    }
    write_entry(conf, &curr);
}

void im_sorvat_filedelete_detector(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->tmp_pool == nullptr)
        conf->tmp_pool = qz_pool_create_child(module->pool);
    qz_kvs_ctx *gone = qz_kvs_ctx_create(conf->tmp_pool, "", 1048576, 0, "list");
    qz_kvs_it *it = qz_kvs_it_create(conf->files_kvs);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it)) {
        if (visited(conf, item->key))
            continue;
        const im_sorvat_file_info *e = kvs2file(item, conf->qz_tmp_str2);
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

// ---- traversal ----

void im_sorvat_destroy_scan_state(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    qz_stack_destroy(&state->directory_stack);
    if (state->curr_path != nullptr)
        qz_string_free(state->curr_path);
    if (state->file_pattern != nullptr)
        qz_string_free(state->file_pattern);
    qz_stack_destroy(&state->file_stack);
    if (state->curr_file != nullptr)
        qz_string_free(state->curr_file);
    EVP_MD_CTX_free(state->curr_mdctx);
    if (state->dir_table != nullptr)
        inode_table_delete(&state->dir_table);
    if (state->excludes != nullptr)
        apr_pool_destroy(state->excludes->pool);
    if (state->pool != nullptr)
        apr_pool_destroy(state->pool);
    memset(state, 0, sizeof(*state));
    state->directive_idx = -1;
}

void im_sorvat_reset_scan_directive_state(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    int idx = state->directive_idx;
    im_sorvat_destroy_scan_state(module);
    state->directive_idx = idx;
    state->pool = qz_pool_create_child(module->pool);
    state->directory_stack = qz_stack_create(state->pool, NULL, NULL);
    state->file_stack = qz_stack_create(state->pool, NULL, NULL);
    state->curr_path = qz_string_new();
    state->file_pattern = qz_string_new();
    state->curr_file = qz_string_new();
    state->curr_filepos = 0;
    state->curr_mdctx = nullptr;
    state->excludes = nullptr;
    inode_table_initialize(&state->dir_table);
}

void im_sorvat_eval_expr(qz_module_t *module, im_sorvat_path_descr *descr)
{
    QZ_ASSERT_RET(descr->expr->type != QZ_EXPR_TYPE_VALUE, );
    qz_expr_eval_ctx_t ctx;
    qz_expr_eval_ctx_make(&ctx, NULL, module, NULL);
    qz_value_t value{};
    qz_expr_evaluate(&ctx, &value, descr->expr);
    qz_expr_eval_ctx_destroy(&ctx);
    if (!value.defined) {
        qz_value_kill(&value);
        QZ_THROW(0, "%s expresion at line %d in file '%s' evaluated to undef", module->name, descr->expr->line,
                 descr->expr->file);
    }
    if (value.type != QZ_VALUE_TYPE_STRING) {
        int type = value.type;
        qz_value_kill(&value);
        QZ_THROW(0, "%s expression at line %d in file '%s' evaluated to '%s', string type required", module->name,
                 descr->expr->line, descr->expr->file, qz_value_type_to_string(type));
    }
    apr_cpystrn(descr->path, value.v.string != nullptr ? value.v.string->buf : "", sizeof(descr->path));
    qz_value_kill(&value);
    if (descr->path[0] == '\0')
        QZ_THROW(0, "%s expression at line %d in file '%s' evaluated to an empty string", module->name,
                 descr->expr->line, descr->expr->file);
}

// The existing directories that a directory part (ending in '/') names, globs expanded.
apr_array_header_t *expand_directory(im_sorvat_conf *conf, const std::string &dir, apr_pool_t *globs)
{
    apr_array_header_t *result = apr_array_make(globs, 4, sizeof(char *));
    apr_array_header_t *comps = qz_filepath_decompose(dir.c_str(), 1, '/', globs);
    if (comps != nullptr && comps->nelts > 0)
        qz_filepath_find_all_paths_ex(comps, conf->noescape == 0 ? 1 : 0, globs, NULL, "", &result,
                                      conf->follow_symlinks);
    return result;
}

void im_sorvat_directive_evaluate(qz_module_t *module, int n)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    if (n >= conf->file_directives->nelts)
        return;
    im_sorvat_reset_scan_directive_state(module);
    apr_pool_t *tmp = qz_pool_create_child(state->pool);
    apr_pool_t *directive_pool = qz_pool_create_child(state->pool);
    QZ_TRY
    {
        auto *descr = &APR_ARRAY_IDX(conf->file_directives, n, im_sorvat_path_descr);
        if (descr->expr != nullptr && !descr->is_static)
            im_sorvat_eval_expr(module, descr);
        std::string path = descr->path;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            std::string dir = path.substr(0, slash + 1);
            std::string pattern = path.substr(slash + 1);
            qz_string_set(state->file_pattern, pattern.c_str(), static_cast<int64_t>(pattern.size()));
            apr_pool_t *globs = qz_pool_create_child(tmp);
            apr_array_header_t *result = expand_directory(conf, dir, globs);
            for (int i = result->nelts - 1; i >= 0; i--) {
                const char *p = APR_ARRAY_IDX(result, i, const char *);
                if (p != nullptr)
                    qz_stack_push_str(state->directory_stack, p);
            }
            // The roots count as seen, so a link back to one ends the walk.
            for (int i = 0; i < result->nelts; i++) {
                const char *p = APR_ARRAY_IDX(result, i, const char *);
                if (p == nullptr)
                    continue;
                apr_finfo_t self{};
                self.name = ".";
                self.valid = APR_FINFO_NAME;
                inode_table_check_add(&state->dir_table, p, &self);
            }
        } else {
            qz_string_set(state->file_pattern, path.c_str(), static_cast<int64_t>(path.size()));
            qz_stack_push_str(state->directory_stack, "./");
        }
        state->excludes = apr_array_make(directive_pool, 4, sizeof(im_sorvat_exclude));
        for (int i = 0; i < conf->exclude_directives->nelts; i++) {
            auto *ex = &APR_ARRAY_IDX(conf->exclude_directives, i, im_sorvat_path_descr);
            if (ex->expr != nullptr && !ex->is_static)
                im_sorvat_eval_expr(module, ex);
            std::string epath = ex->path;
            size_t eslash = epath.rfind('/');
            if (eslash == std::string::npos) {
                auto *rule = static_cast<im_sorvat_exclude *>(apr_array_push(state->excludes));
                rule->dir = "./";
                rule->pattern = apr_pstrdup(directive_pool, epath.c_str());
                continue;
            }
            apr_pool_t *globs = qz_pool_create_child(tmp);
            apr_array_header_t *result = expand_directory(conf, epath.substr(0, eslash + 1), globs);
            for (int j = 0; j < result->nelts; j++) {
                const char *p = APR_ARRAY_IDX(result, j, const char *);
                if (p == nullptr)
                    continue;
                auto *rule = static_cast<im_sorvat_exclude *>(apr_array_push(state->excludes));
                rule->dir = apr_pstrdup(directive_pool, p);
                rule->pattern = apr_pstrdup(directive_pool, epath.c_str() + eslash + 1);
            }
        }
    }
    QZ_CATCH(e)
    {
        apr_pool_destroy(tmp);
        if (state->excludes == nullptr)
            apr_pool_destroy(directive_pool);
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
    apr_pool_destroy(tmp);
    if (state->excludes == nullptr)
        state->excludes = apr_array_make(directive_pool, 1, sizeof(im_sorvat_exclude));
}

/* Makes File entry n current. An entry that cannot be evaluated is logged and
 * skipped; the scan then does not report deletions, since it did not see everything. */
void make_current(qz_module_t *module, int n)
{
    im_sorvat_conf *conf = conf_of(module);
    QZ_TRY
    {
        im_sorvat_directive_evaluate(module, n);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, "Module '%s': File entry skipped in this scan:", module->name);
        if (conf->state.directory_stack != nullptr)
            qz_stack_clear(conf->state.directory_stack);
        conf->scan_incomplete = 1;
    }
    QZ_END_TRY;
}

int fnmatch_flags(const im_sorvat_conf *conf)
{
    return conf->noescape ? APR_FNM_NOESCAPE : 0;
}

bool im_sorvat_exclude_match(qz_module_t *module, const char *directory, const char *name)
{
    im_sorvat_conf *conf = conf_of(module);
    apr_array_header_t *ex = conf->state.excludes;
    if (ex == nullptr)
        return false;
    size_t dlen = strlen(directory);
    for (int i = 0; i < ex->nelts; i++) {
        const auto *rule = &APR_ARRAY_IDX(ex, i, im_sorvat_exclude);
        size_t rlen = strlen(rule->dir);
        bool anywhere = strcmp(rule->dir, "./") == 0;
        bool dir_ok = anywhere || strncmp(rule->dir, directory, rlen) == 0;
        if (!dir_ok || (conf->recursive == 0 && (dlen != rlen || (anywhere && strcmp(directory, "./") != 0))))
            continue;
        if (apr_fnmatch(rule->pattern, name, fnmatch_flags(conf)) == APR_SUCCESS)
            return true;
    }
    return false;
}

// Files are told apart by name only: a second hard link is a name of its own.
void im_sorvat_proc_file_helper(qz_module_t *module, const apr_finfo_t *finfo)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    if (apr_fnmatch(state->file_pattern->buf, finfo->name, fnmatch_flags(conf_of(module))) != APR_SUCCESS) {
        QZ_LOG_DEBUG("'%s' does not match '%s'", finfo->name, state->file_pattern->buf);
        return;
    }
    if (im_sorvat_exclude_match(module, state->curr_path->buf, finfo->name)) {
        QZ_LOG_DEBUG("'%s' match exclude(s) in directory '%s'", finfo->name, state->curr_path->buf);
        return;
    }
    qz_stack_push_str(state->file_stack, finfo->name);
}

void im_sorvat_proc_singlefile(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    qz_stack_clear(state->file_stack);
    state->files_listed = 0;
    if (state->curr_path->len == 0 || state->file_pattern->len == 0)
        return;
    std::string path = std::string(state->curr_path->buf) + state->file_pattern->buf;
    apr_finfo_t finfo;
    apr_status_t rv = apr_stat(&finfo, path.c_str(), APR_FINFO_NAME | APR_FINFO_TYPE, state->pool);
    if (rv == APR_SUCCESS || rv == APR_INCOMPLETE) {
        finfo.name = state->file_pattern->buf;
        im_sorvat_proc_file_helper(module, &finfo);
    } else {
        QZ_LOG_DEBUG("no single file found (%s)", path.c_str());
    }
}

// The scratch pool is emptied after each entry; a pool of its own per entry
// would map and unmap an allocator each time.
int resolve_type(apr_pool_t *scratch, const apr_finfo_t *finfo, const char *dir)
{
    int type = qz_filepath_resolve_file_type(scratch, finfo, dir);
    apr_pool_clear(scratch);
    return type;
}

void im_sorvat_proc_folder(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    qz_stack_clear(state->file_stack);
    state->files_listed = 1;
    if (state->curr_path->len == 0 || state->file_pattern->len == 0)
        return;
    const char *dirpath = state->curr_path->buf;
    apr_pool_t *pool = qz_pool_create_child(state->pool);
    apr_pool_t *scratch = qz_pool_create_child(pool);
    apr_dir_t *dir = nullptr;
    apr_status_t rv = apr_dir_open(&dir, dirpath, pool);
    if (rv != APR_SUCCESS) {
        qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "failed to open directory: %s", dirpath);
        apr_pool_destroy(pool);
        return;
    }
    for (;;) {
        apr_finfo_t finfo;
        // Name and type come with the listing; asking for the size too would stat every entry.
        rv = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, dir);
        if (APR_STATUS_IS_ENOENT(rv))
            break;
        if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) {
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "readdir failed for %s", dirpath);
            break;
        }
        QZ_LOG_DEBUG("checking '%s' against '%s':", finfo.name, state->file_pattern->buf);
        int type = resolve_type(scratch, &finfo, dirpath);
        if (type == QZ_FILE_TYPE_REGULAR || (type == QZ_FILE_TYPE_LINK_TO_FILE && conf->follow_symlinks)) {
            im_sorvat_proc_file_helper(module, &finfo);
            continue;
        }
        if (type == QZ_FILE_TYPE_DIRECTORY && conf->recursive != 1)
            continue;
        bool descend = (type == QZ_FILE_TYPE_DIRECTORY && conf->recursive == 1) ||
                       (type == QZ_FILE_TYPE_LINK_TO_DIR && conf->recursive == 1 && conf->follow_symlinks == 1);
        if (!descend) {
            QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", finfo.name);
            continue;
        }
        if (strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0) {
            QZ_LOG_DEBUG("ignoring directory entry '%s'", finfo.name);
            continue;
        }
        if (im_sorvat_exclude_match(module, dirpath, finfo.name)) {
            QZ_LOG_DEBUG("directory '%s%s' is ignored by matching excludes", dirpath, finfo.name);
            continue;
        }
        if (inode_table_check_add(&state->dir_table, dirpath, &finfo) != 0)
            continue;
        std::string sub = std::string(dirpath) + finfo.name + "/";
        QZ_LOG_DEBUG("directory '%s' is added to process", sub.c_str());
        qz_stack_push_str(state->directory_stack, sub.c_str());
    }
    apr_dir_close(dir);
    apr_pool_destroy(pool);
}

void im_sorvat_proc_files(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    if (conf->suspended == 1) {
        QZ_ASSERT(state->curr_file->len > 0);
        im_sorvat_object_processing(module, state->pool, state->curr_file->buf, 0);
    }
    while (conf->suspended == 0) {
        qz_string_set(state->curr_file, "", 0);
        qz_stack_elem *e = qz_stack_peek(state->file_stack);
        if (e == nullptr) {
            conf->scanned_folders++;
            break;
        }
        qz_string_set(state->curr_file, state->curr_path->buf, state->curr_path->len);
        qz_string_append(state->curr_file, static_cast<const char *>(e->data), -1);
        qz_stack_pop(state->file_stack);
        qz_stack_destroy_element(state->file_stack, e);
        im_sorvat_object_processing(module, state->pool, state->curr_file->buf, 0);
    }
}

// ---- scheduling ----

/* Posts the module's one scan event, due at time (0: now). A pending one that
 * comes due earlier stays, so there is never more than one chain. */
void schedule_scan(qz_module_t *module, apr_time_t due)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->scan_event != nullptr) {
        if (due != 0 && conf->scan_event->time <= due)
            return;
        qz_event_remove(conf->scan_event);
        qz_event_free(conf->scan_event);
        conf->scan_event = nullptr;
    }
    qz_event_t *ev = qz_event_new();
    ev->module = module;
    ev->type = QZ_EVENT_READ;
    ev->delayed = due != 0 ? 1 : 0;
    ev->time = due != 0 ? due : apr_time_now();
    ev->priority = module->priority;
    conf->scan_event = qz_event_add(ev);
}

void drop_scan_event(im_sorvat_conf *conf)
{
    if (conf->scan_event == nullptr)
        return;
    qz_event_remove(conf->scan_event);
    qz_event_free(conf->scan_event);
    conf->scan_event = nullptr;
}

void im_sorvat_add_scan_event(qz_module_t *module)
{
    const im_sorvat_conf *imconf = conf_of(module);
    QZ_ASSERT(imconf->scan_event == NULL);
    schedule_scan(module, 0);
}

void finish_scan(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    QZ_LOG_INFO("Module '%s': FIM scan finished in %.2f seconds. Scanned folders: %lu Scanned files: %lu Read file "
                "bytes: %lu",
                module->name, static_cast<double>(conf->scan_end - conf->scan_main_start) / 1000000.0,
                static_cast<unsigned long>(conf->scanned_folders), static_cast<unsigned long>(conf->scanned_files),
                static_cast<unsigned long>(conf->read_bytes));
    apr_atomic_set32(&conf->scanning, 0);
    conf->visited->names.clear();
    if (conf->scan_interval > 0)
        schedule_scan(module, apr_time_now() + static_cast<apr_time_t>(1000000.0f * conf->scan_interval));
}

// An exception ends the scan under way; the baseline keeps what was written.
void abandon_scan(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_destroy_scan_state(module);
    conf->suspended = 0;
    conf->scan_end = conf->now();
    QZ_TRY
    {
        if (conf->files_kvs != nullptr)
            qz_kvs_sync(conf->files_kvs);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, NULL);
    }
    QZ_END_TRY;
    finish_scan(module);
}

void scan_slice(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    apr_time_t now = conf->now();
    if (conf->suspended == 1) {
        conf->event_records = 0;
    } else {
        QZ_LOG_INFO("Module '%s': FIM scan started", module->name);
        conf->scan_main_start = now;
        conf->scanned_files = conf->scanned_folders = conf->read_bytes = 0;
        apr_atomic_set32(&conf->scanning, 1);
        conf->report_new = conf->scan_count > 0 ? 1 : (qz_kvs_size(conf->files_kvs) != 0 ? 1 : 0);
        conf->scan_count++;
        conf->event_records = 0;
        conf->scan_incomplete = 0;
        conf->visited->names.clear();
    }
    conf->record_refused = 0;
    conf->scan_start = conf->now();
    conf->slice_mono_start = mono_now();
    conf->scan_end = 0;
    if (state->directive_idx < 0) {
        QZ_ASSERT(conf->file_directives->nelts > 0);
        state->directive_idx = 0;
        make_current(module, 0);
    }
    while (state->directive_idx < conf->file_directives->nelts) {
        if (state->curr_path->len != 0) {
            im_sorvat_proc_files(module);
            if (conf->suspended == 1)
                break;
            qz_string_set(state->curr_path, "", 0);
            continue;
        }
        qz_stack_elem *e = qz_stack_peek(state->directory_stack);
        if (e == nullptr) {
            state->directive_idx++;
            make_current(module, state->directive_idx);
            continue;
        }
        qz_string_set(state->curr_path, static_cast<const char *>(e->data), -1);
        qz_stack_pop(state->directory_stack);
        qz_stack_destroy_element(state->directory_stack, e);
        if (apr_fnmatch_test(state->file_pattern->buf) == 0 &&
            (conf->recursive == 0 || (conf->recursive == 1 && conf->follow_symlinks == 1)))
            im_sorvat_proc_singlefile(module);
        else
            im_sorvat_proc_folder(module);
        im_sorvat_object_processing(module, state->pool, state->curr_path->buf, 1);
    }
    conf->scan_end = conf->now();
    bool complete = conf->suspended == 0;
    if (complete)
        im_sorvat_destroy_scan_state(module);
    qz_kvs_sync(conf->files_kvs);
    if (complete) {
        if (conf->scan_incomplete)
            QZ_LOG_WARNING("Module '%s': not every File entry was scanned, deleted objects are not reported",
                           module->name);
        else
            im_sorvat_filedelete_detector(module);
        finish_scan(module);
    } else {
        schedule_scan(module, apr_time_now() + conf->slice_pause);
    }
}

// ---- entry points ----

int im_sorvat_config(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, FALSE);
    QZ_ASSERT_RET(module->pool != NULL, FALSE);
    QZ_ASSERT(module->directives != NULL);
    auto *conf = static_cast<im_sorvat_conf *>(apr_pcalloc(module->pool, sizeof(im_sorvat_conf)));
    module->config = conf;
    conf->scan_interval = 86400.0f;
    conf->recursive = 0;
    conf->follow_symlinks = 0;
    conf->noescape = 0;
    conf->file_directives = apr_array_make(module->pool, 4, sizeof(im_sorvat_path_descr));
    conf->exclude_directives = apr_array_make(module->pool, 4, sizeof(im_sorvat_path_descr));
    conf->state.directive_idx = -1;
    conf->slice_time_limit = kSliceTime;
    conf->slice_record_limit = kSliceRecords;
    conf->slice_pause = kSlicePause;
    conf->now = wall_now;

    for (qz_directive_t *d = module->directives; d != nullptr; d = d->next) {
        const char *kw = d->directive;
        const char *args = d->args != nullptr ? d->args : "";
        if (qz_module_common_keyword(kw))
            continue;
        if (strcasecmp(kw, "File") == 0 || strcasecmp(kw, "Exclude") == 0) {
            auto *descr = static_cast<im_sorvat_path_descr *>(apr_pcalloc(module->pool, sizeof(im_sorvat_path_descr)));
            bool failed = false;
            QZ_TRY
            {
                descr->expr = qz_expr_parse(module, args, module->pool, d->cfgfile, d->line, d->flags);
                if (descr->expr == nullptr)
                    QZ_THROW(0, "invalid or empty expression for File/Exclude: '%s'", args);
                if (descr->expr->rettype != QZ_VALUE_TYPE_STRING && descr->expr->rettype != QZ_VALUE_TYPE_UNKNOWN)
                    QZ_THROW(0, "string type required in expression, found '%s'",
                             qz_value_type_to_string(descr->expr->rettype));
                if (descr->expr->type == QZ_EXPR_TYPE_VALUE) {
                    if (descr->expr->value.defined != TRUE) {
                        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__,
                                            "descr.expr->value.defined == TRUE");
                        QZ_THROW(0, "invalid or empty expression for File/Exclude: '%s'", args);
                    }
                    if (descr->expr->value.type != QZ_VALUE_TYPE_STRING)
                        QZ_THROW(0, "%s File/Exclude directive evaluated to '%s', string type required", module->name,
                                 qz_value_type_to_string(descr->expr->value.type));
                    const qz_string_t *s = descr->expr->value.v.string;
                    apr_cpystrn(descr->path, s != nullptr ? s->buf : "", sizeof(descr->path));
                    descr->is_static = 1;
                }
                // The argument text stands for the entry in the stored configuration string.
                descr->text = args;
            }
            QZ_CATCH(e)
            {
                qz_log_exception(QZ_LOGMODULE, e, NULL);
                failed = true;
            }
            QZ_END_TRY;
            if (failed)
                QZ_CONF_ERROR(d, "invalid expression in 'File/Exclude', string type required");
            apr_array_header_t *arr = strcasecmp(kw, "File") == 0 ? conf->file_directives : conf->exclude_directives;
            *static_cast<im_sorvat_path_descr *>(apr_array_push(arr)) = *descr;
        } else if (strcasecmp(kw, "ScanInterval") == 0) {
            if (sscanf(args, "%f", &conf->scan_interval) != 1 || !std::isfinite(conf->scan_interval) ||
                conf->scan_interval > kMaxScanInterval)
                QZ_CONF_ERROR(d, "invalid ScanInterval: %s", args);
        } else if (strcasecmp(kw, "ExcludeSize") == 0) {
            long v = 0;
            if (sscanf(args, "%ld", &v) != 1 || v <= 0)
                QZ_CONF_ERROR(d, "invalid '%s' value: %s", kw, args);
            conf->exclude_size = v;
        } else if (strcasecmp(kw, "Recursive") == 0 || strcasecmp(kw, "FollowSymlinks") == 0 ||
                   strcasecmp(kw, "Digest") == 0) {
            continue;
        } else if (strcasecmp(kw, "NoEscape") == 0) {
            qz_log(0, QZ_LOGLEVEL_WARNING, QZ_LOGMODULE,
                   "The 'NoEscape' directive at %s:%d has been deprecated, use 'EscapeGlobPatterns' global directive "
                   "instead",
                   d->cfgfile != nullptr ? d->cfgfile : "", d->line);
        } else {
            QZ_CONF_ERROR(d, "invalid keyword: %s", kw);
        }
    }
    const char *digest = qz_cfg_get_value(module->directives, "digest");
    conf->md_type = apr_pstrdup(module->pool, digest != nullptr ? digest : "SHA1");
    qz_cfg_get_boolean(module->directives, "recursive", &conf->recursive);
    qz_cfg_get_boolean(module->directives, "FollowSymlinks", &conf->follow_symlinks);
    conf->noescape = qz_ctx_get()->escape_glob_patterns == 0 ? 1 : 0;
    if (conf->file_directives->nelts == 0)
        QZ_CONF_ERROR(module->directives, "'File' missing for module im_sorvat");
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    return TRUE;
}

void start_framed(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    const im_sorvat_conf *imconf = conf;
    QZ_ASSERT(imconf->container_pool == NULL);
    QZ_ASSERT(imconf->files_kvs == NULL);
    QZ_ASSERT(imconf->qz_tmp_str1 == NULL);
    QZ_ASSERT(imconf->qz_tmp_str2 == NULL);
    QZ_ASSERT(imconf->scan_event == NULL);
    QZ_ASSERT(imconf->tmp_pool == NULL);
    QZ_ASSERT(imconf->md_type != NULL);
    QZ_ASSERT(imconf->scan_main_start == 0);
    QZ_ASSERT(imconf->scan_start == 0);
    if (conf->md == nullptr) {
        conf->md = EVP_get_digestbyname(conf->md_type);
        if (conf->md == nullptr)
            QZ_CONF_ERROR(module->directives, "Unknown 'Digest' '%s' for module im_sorvat", conf->md_type);
    }
    if (conf->md_fetched == nullptr) {
        conf->md_fetched = EVP_MD_fetch(NULL, EVP_MD_get0_name(conf->md), NULL);
        ERR_clear_error();
    }
    conf->container_pool = qz_pool_create_child(module->pool);
    conf->tmp_pool = qz_pool_create_child(module->pool);
    if (conf->visited == nullptr) {
        conf->visited = new im_sorvat_visited;
        apr_pool_cleanup_register(
            module->pool, conf->visited,
            [](void *v) -> apr_status_t {
                delete static_cast<im_sorvat_visited *>(v);
                return APR_SUCCESS;
            },
            apr_pool_cleanup_null);
    }
    if (conf->read_buf == nullptr)
        conf->read_buf = static_cast<unsigned char *>(apr_palloc(module->pool, kReadBlock));
    im_sorvat_load_container(module);
    conf->qz_tmp_str1 = qz_string_new();
    conf->qz_tmp_str2 = qz_string_new();
    im_sorvat_destroy_scan_state(module);
    config_change_check(module);
    qz_config_cache_flush();
    if (conf->files_kvs == nullptr) {
        QZ_LOG_ERROR("Module '%s': no baseline store, no scan will run", module->name);
        return;
    }
    if (conf->scan_interval > 0)
        im_sorvat_add_scan_event(module);
}

void im_sorvat_start(qz_module_t *module)
{
    try {
        QZ_TRY
        {
            start_framed(module);
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "Module '%s' could not start:", module->name);
        }
        QZ_END_TRY;
    } catch (const qz::conf_error &) {
        throw;  // the host reports it as a configuration error
    } catch (const std::exception &ex) {
        QZ_LOG_ERROR("Module '%s' could not start: %s", module->name, ex.what());
    } catch (...) {
        QZ_LOG_ERROR("Module '%s' could not start", module->name);
    }
}

void im_sorvat_stop(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    close_container(conf, 0);
    if (conf->qz_tmp_str1 != nullptr)
        qz_string_free(conf->qz_tmp_str1);
    if (conf->qz_tmp_str2 != nullptr)
        qz_string_free(conf->qz_tmp_str2);
    conf->qz_tmp_str1 = conf->qz_tmp_str2 = nullptr;
    if (conf->container_pool != nullptr)
        apr_pool_destroy(conf->container_pool);
    if (conf->tmp_pool != nullptr)
        apr_pool_destroy(conf->tmp_pool);
    conf->container_pool = conf->tmp_pool = nullptr;
    im_sorvat_destroy_scan_state(module);
    drop_scan_event(conf);
    conf->scan_main_start = 0;
    conf->scan_start = 0;
    conf->md = nullptr;
    EVP_MD_free(conf->md_fetched);
    conf->md_fetched = nullptr;
    EVP_MD_CTX_free(conf->spare_mdctx);
    conf->spare_mdctx = nullptr;
    conf->suspended = 0;
    apr_atomic_set32(&conf->scanning, 0);
    if (conf->visited != nullptr)
        conf->visited->names.clear();
    qz_config_cache_flush();
}

void im_sorvat_pause(qz_module_t *module)
{
    drop_scan_event(conf_of(module));
}

void im_sorvat_resume(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    drop_scan_event(conf);
    if (conf->files_kvs != nullptr)
        im_sorvat_add_scan_event(module);
}

void im_sorvat_event(qz_module_t *module, qz_event_t *event)
{
    im_sorvat_conf *conf = conf_of(module);
    // The delivered event is the daemon's from now on.
    if (event == conf->scan_event) {
        conf->scan_event = nullptr;
    } else if (conf->scan_event != nullptr) {
        QZ_LOG_DEBUG("Module '%s': extra scan event ignored", module->name);
        return;
    }
    if (qz_module_get_status(module) != QZ_MODULE_STATUS_RUNNING) {
        QZ_LOG_DEBUG("module %s not running, not reading any more data", module->name);
        return;
    }
    if (event->type != QZ_EVENT_READ)
        QZ_PANIC("invalid event type: %d", event->type);
    if (conf->files_kvs == nullptr)
        return;
    bool failed = false;
    try {
        QZ_TRY
        {
            scan_slice(module);
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "Module '%s': FIM scan failed:", module->name);
            failed = true;
        }
        QZ_END_TRY;
    } catch (const std::exception &ex) {
        QZ_LOG_ERROR("Module '%s': FIM scan failed: %s", module->name, ex.what());
        failed = true;
    } catch (...) {
        QZ_LOG_ERROR("Module '%s': FIM scan failed", module->name);
        failed = true;
    }
    if (failed)
        abandon_scan(module);
}

}  // namespace

void im_sorvat_request_scan(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    if (conf->files_kvs == nullptr)
        return;
    schedule_scan(module, 0);
}

extern "C" {

QZ_EXPORT qz_module_exports_t qz_module_exports_im_sorvat = {
    .num_funcs = 1,
    .funcs = qz_api_declarations_im_sorvat_funcs,
    .num_procs = 1,
    .procs = qz_api_declarations_im_sorvat_procs,
};

QZ_EXPORT qz_module_descriptor_t qz_im_sorvat_module = {
    .api_version = QZ_API_VERSION,
    .type = QZ_MODULE_TYPE_INPUT,
    .capability = nullptr,
    .config = im_sorvat_config,
    .start = im_sorvat_start,
    .stop = im_sorvat_stop,
    .pause = im_sorvat_pause,
    .resume = im_sorvat_resume,
    .init = nullptr,
    .shutdown = nullptr,
    .event = im_sorvat_event,
    .reserved = nullptr,
    .exports = &qz_module_exports_im_sorvat,
};

}  // extern "C"
