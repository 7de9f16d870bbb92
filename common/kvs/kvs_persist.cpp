/*
 * Store files: every file is written whole under a temporary name, synced
 * and renamed over the old one, so a crash or a full disk leaves either the
 * old or the new file. The context file is the commit point: bucket files
 * are in place before it is, and files it no longer lists are deleted only
 * once it is on disk. See DESIGN.md.
 */
#include "kvs_internal.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace kvs_internal {
namespace {

void put_u32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t get_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

/* The store's files are the baseline of an integrity monitor: owner only. */
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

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

/* A new file of mode 0600 that this call made. A stale one (a crash's, or
 * planted) goes first; a link or a file put back meanwhile is neither
 * followed nor reused: the open then fails. */
apr_status_t open_new_file(apr_file_t **file, const char *name, apr_pool_t *pool)
{
    if (unlink(name) != 0 && errno != ENOENT)
        return APR_FROM_OS_ERROR(errno);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return APR_FROM_OS_ERROR(errno);
    apr_status_t rv = apr_os_file_put(file, &fd, APR_FOPEN_WRITE | APR_FOPEN_BINARY, pool);
    if (rv != APR_SUCCESS)
        close(fd);
    return rv;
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
    apr_status_t rv = open_new_file(&file, tmp_name, sp.get());
    if (rv != APR_SUCCESS) {
        file = nullptr;
        fail("open(tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)", rv);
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

[[noreturn]] void bucket_file_invalid(const kvs_bucket_t *b)
{
    QZ_THROW(0, "File '%s' is not valid for a bucket.", b->storage_name);
}

/* The file's first field: its own size. */
uint32_t read_size_field(apr_file_t *file, const char *path)
{
    unsigned char size_field[4];
    apr_size_t read_bytes = 0;
    apr_status_t rv = apr_file_read_full(file, size_field, sizeof(size_field), &read_bytes);
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_read(file, (void *) &size_in_file, &read_bytes)", rv, "Couldn't read '%s'", path);
    KVS_CHECK(read_bytes == sizeof(size_field), "read_bytes == sizeof (size_in_file)");
    return get_u32(size_field);
}

/* The next n bytes of the file into a new heap block; how many were read.
 * no_memory is the message, naming path, when the block cannot be had. */
apr_size_t read_block(apr_file_t *file, const char *path, size_t n, qz::malloc_ptr<unsigned char> &buffer,
                      const char *no_memory)
{
    buffer.reset(static_cast<unsigned char *>(malloc(n > 0 ? n : 1)));
    if (!KVS_CHECK(buffer != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, no_memory, path);
    apr_size_t read_bytes = 0;
    if (n > 0) {
        apr_status_t rv = apr_file_read_full(file, buffer.get(), n, &read_bytes);
        if (rv != APR_SUCCESS)
            QZ_THROW_EXPR("apr_file_read(file, (void *) buffer, &read_bytes)", rv, "Couldn't read '%s'", path);
    }
    return read_bytes;
}

}  // namespace

void pers_bucket_save(kvs_bucket_t *b)
{
    if (!KVS_CHECK(b != nullptr, "kvs_bucket") || !KVS_CHECK(b->ctx != nullptr, "kvs_bucket->ctx"))
        return;
    qz_kvs_ctx *ctx = b->ctx;
    uint64_t ret = static_cast<uint64_t>(b->items_size) + 8ull * b->num_of_items;
    uint64_t tmp = 24ull * b->num_of_items;
    if (!KVS_CHECK(ret >= tmp, "ret >= tmp"))
        QZ_THROW(0, "Bucket %08x does not match its counts", b->id);
    uint64_t buffer_len = ret - tmp + 4;
    qz::malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(buffer_len)));
    if (!KVS_CHECK(buffer.get() != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, "Bucket %08x does not fit in memory", b->id);
    put_u32(buffer.get(), static_cast<uint32_t>(buffer_len));
    uint64_t offset = 4;
    uint32_t items_count = 0;
    bool fits = true;
    {
        pin_guard pin(b);
        cntr_it_guard it{&ctx->fns, ctx->fns.it_create(b)};
        ctx->fns.it_first(it.it);
        for (qz_kvs_item *item = ctx->fns.it_item(it.it); item != nullptr; item = ctx->fns.it_item(it.it)) {
            uint32_t key_len = static_cast<uint32_t>(entry_size(item) - sizeof(qz_kvs_item) - item->data_len);
            uint32_t data_len = item->data_len;
            if (!KVS_CHECK(offset + static_cast<uint32_t>(sizeof(key_len)) + static_cast<uint32_t>(sizeof(data_len)) +
                                   key_len + data_len <=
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

void pers_bucket_load(kvs_bucket_t *b, char **max_key)
{
    if (!KVS_CHECK(b != nullptr, "kvs_bucket"))
        return;
    qz_kvs_ctx *ctx = b->ctx;
    qz::pool_guard sp = qz::child_pool(b->pool);
    apr_file_t *file = nullptr;
    apr_status_t rv =
        apr_file_open(&file, b->storage_name, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, sp.get());
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_open(&file, kvs_bucket->storage_name, APR_FOPEN_READ | APR_FOPEN_BINARY, "
                      "APR_FPROT_OS_DEFAULT, kvs_bucket->pool)",
                      rv, "File open error : '%s'", b->storage_name);
    apr_finfo_t finfo;
    rv = apr_file_info_get(&finfo, APR_FINFO_SIZE, file);
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_file_info_get(&finfo, APR_FINFO_SIZE, file)", rv, "Couldn't get the size of '%s'",
                      b->storage_name);
    // A bucket over its size splits at the put that made it so: no bucket of
    // this store holds more than twice its size, whatever a file claims.
    if (finfo.size < 4 || static_cast<uint64_t>(finfo.size) > 4 + 2 * static_cast<uint64_t>(ctx->bucket_size))
        bucket_file_invalid(b);
    uint32_t size_in_file = read_size_field(file, b->storage_name);
    if (static_cast<apr_off_t>(size_in_file) != finfo.size)
        bucket_file_invalid(b);
    size_t n = size_in_file - 4;
    qz::malloc_ptr<unsigned char> buffer;
    apr_size_t read_bytes = read_block(file, b->storage_name, n, buffer, "File '%s' does not fit in memory");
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

namespace {

void remove_queued_files(qz_kvs_ctx *ctx)
{
    if (ctx->unlink_count == 0)
        return;
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    char path[kPathMax + 8];
    for (uint32_t i = 0; i < ctx->unlink_count; i++) {
        snprintf(path, sizeof(path), "%s%s%08x", ctx->storage_path, "/", ctx->unlink_ids[i]);
        apr_file_remove(path, sp.get());  // a file that is already gone is fine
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
    put_u32(p + offset, static_cast<uint32_t>(buffer_len));
    offset += 4;
    put_u32(p + offset, ctx->bucket_size);
    offset += 4;
    put_u32(p + offset, ctx->last_bucket_id);
    offset += 4;
    put_u32(p + offset, static_cast<uint32_t>(name_len));
    offset += 4;
    memcpy(p + offset, ctx->name, name_len);
    offset += name_len;
    put_u32(p + offset, static_cast<uint32_t>(count));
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

/* Store files by name: the context file, bucket files (eight lower-case hex
 * digits, their id) and the temporary files of both. */
enum class file_kind { none, context, bucket, temporary };

file_kind store_file_kind(const char *name, uint32_t *id)
{
    if (strcmp(name, kCtxFileName) == 0)
        return file_kind::context;
    if (strcmp(name, "qzstore.tmp") == 0)
        return file_kind::temporary;
    size_t len = strlen(name);
    bool tmp = len == 12 && strcmp(name + 8, kTmpSuffix) == 0;
    if (len != 8 && !tmp)
        return file_kind::none;
    uint32_t v = 0;
    for (size_t i = 0; i < 8; i++) {
        char c = name[i];
        if (c >= '0' && c <= '9')
            v = v << 4 | static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v << 4 | static_cast<uint32_t>(c - 'a' + 10);
        else
            return file_kind::none;
    }
    *id = v;
    return tmp ? file_kind::temporary : file_kind::bucket;
}

/* Syncs the directory without raising: false when that failed. */
bool try_sync_directory(qz_kvs_ctx *ctx)
{
    bool ok = true;
    QZ_TRY
    {
        sync_directory(ctx);
    }
    QZ_CATCH(e)
    {
        ok = false;
    }
    QZ_END_TRY;
    return ok;
}

/* Deletes every bucket and temporary file of the directory that doomed
 * chooses; never the context file, never anything else. The directory is
 * synced before the first deletion, so that what the context file says now
 * is on disk before the files it no longer lists go; when that fails,
 * nothing is deleted. */
template <typename Doomed>
void remove_store_files(qz_kvs_ctx *ctx, Doomed doomed)
{
    bool synced = false;
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_dir_t *dir = nullptr;
    if (apr_dir_open(&dir, ctx->storage_path, sp.get()) != APR_SUCCESS)
        return;
    apr_finfo_t finfo;
    char path[kPathMax + 16];
    for (;;) {
        apr_status_t rv = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, dir);
        if (rv != APR_SUCCESS && rv != APR_INCOMPLETE)
            break;
        uint32_t id = 0;
        if (finfo.name == nullptr || finfo.filetype == APR_DIR)
            continue;
        file_kind kind = store_file_kind(finfo.name, &id);
        if (kind == file_kind::none || kind == file_kind::context || !doomed(kind, id))
            continue;
        if (!synced) {
            if (!try_sync_directory(ctx))
                break;
            synced = true;
        }
        snprintf(path, sizeof(path), "%s/%s", ctx->storage_path, finfo.name);
        apr_file_remove(path, sp.get());
    }
    apr_dir_close(dir);
}

/* What a crash left beside a store that loaded: temporary files, and bucket
 * files that its context file does not list. That context file must be on
 * disk before they go, or a power cut could bring back an older one that
 * lists them. listed is sorted. */
void remove_leftovers(qz_kvs_ctx *ctx, const uint32_t *listed, uint64_t count)
{
    remove_store_files(ctx, [&](file_kind kind, uint32_t id) {
        return kind == file_kind::temporary || !std::binary_search(listed, listed + count, id);
    });
}

/* The store's directory holds a file-integrity baseline: it must be the
 * daemon's alone. Made 0700 when this user owns it; refused when another
 * user can write it and that cannot be corrected. */
void secure_directory(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        QZ_THROW_EXPR("open(kvs_ctx->storage_path, O_RDONLY | O_DIRECTORY)", APR_FROM_OS_ERROR(errno),
                      "Couldn't open directory: '%s'", path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        QZ_THROW_EXPR("fstat(dir)", APR_FROM_OS_ERROR(err), "Couldn't open directory: '%s'", path);
    }
    bool own = st.st_uid == geteuid();
    if (own && (st.st_mode & 07777) != kDirMode && fchmod(fd, kDirMode) == 0)
        st.st_mode = (st.st_mode & ~07777) | kDirMode;
    close(fd);
    // Another owner may change the mode at will; root needs no guarding against.
    bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (!own && st.st_uid != 0);
    if (others_write)
        QZ_THROW(APR_EACCES,
                 "Store directory '%s' can be written by other users (owner %u, mode %04o) and cannot be made "
                 "private: the store is not kept there.",
                 path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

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

/* A created store starts empty: the files of an older store in the same
 * directory go first, the context file before the buckets, so that a crash
 * never mixes their buckets with the new store's. */
void pers_remove_old_files(qz_kvs_ctx *ctx)
{
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_status_t rv = apr_file_remove(ctx->storage_name, sp.get());
    if (rv != APR_SUCCESS && !APR_STATUS_IS_ENOENT(rv))
        QZ_THROW_EXPR("apr_file_remove(kvs_ctx->storage_name, pool)", rv, "Couldn't remove '%s'", ctx->storage_name);
    remove_store_files(ctx, [](file_kind, uint32_t) { return true; });
    ctx->unlink_count = 0;
}

/* The whole store goes with no rewrite: the context file first, which ends
 * the store for every later load, then, once that is on disk, the rest. A
 * context file that cannot be deleted keeps the store whole. */
void pers_remove_store_files(qz_kvs_ctx *ctx)
{
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_status_t rv = apr_file_remove(ctx->storage_name, sp.get());
    if (rv != APR_SUCCESS && !APR_STATUS_IS_ENOENT(rv))
        return;
    remove_store_files(ctx, [](file_kind, uint32_t) { return true; });
    ctx->unlink_count = 0;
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
    if (path_len < 0 || static_cast<size_t>(path_len) + 1 + strlen(kCtxFileName) > kPathMax) {
        ctx->storage_path = nullptr;
        ctx->storage_name = nullptr;
        QZ_THROW(0, "Path too long for qz_kvs_ctx '%s%s%s'", cachedir, "/", ctx->name);
    }
    qz::pool_guard sp = qz::child_pool(ctx->pool);
    apr_status_t rv =
        apr_dir_make_recursive(ctx->storage_path, APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE, sp.get());
    if (rv != APR_SUCCESS)
        QZ_THROW_EXPR("apr_dir_make_recursive(kvs_ctx->storage_path, APR_FPROT_UREAD | APR_FPROT_UWRITE | "
                      "APR_FPROT_UEXECUTE, pool)",
                      rv, "Couldn't create directory: '%s'", ctx->storage_path);
    secure_directory(ctx->storage_path);
    snprintf(ctx->storage_name, kPathMax + 1, "%s%s%s", ctx->storage_path, "/", kCtxFileName);
}

namespace {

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
        if (following != nullptr && lb.v[i].max_key != nullptr && strcmp(lb.v[i].max_key, min_key(following)) >= 0) {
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
        uint32_t size_in_file = read_size_field(file, ctx->storage_name);
        if (size_in_file >= 4 && static_cast<apr_off_t>(size_in_file) <= finfo.size) {
            read_len = size_in_file - 4;
            apr_size_t read_bytes =
                read_block(file, ctx->storage_name, read_len, buffer, "Storage ctx file '%s' does not fit in memory");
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

}  // namespace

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
    // Sorted: two entries of one id would share a file, and the files that
    // are not listed are a crash's leftovers.
    qz::malloc_ptr<uint32_t[]> sorted = qz::malloc_array<uint32_t>(count);
    if (!KVS_CHECK(sorted != nullptr, "buffer"))
        QZ_THROW(APR_ENOMEM, "Storage ctx file '%s' does not fit in memory", ctx->storage_name);
    for (uint64_t i = 0; i < count; i++)
        sorted[i] = get_u32(ids + 4 * i);
    std::sort(sorted.get(), sorted.get() + count);
    if (std::adjacent_find(sorted.get(), sorted.get() + count) != sorted.get() + count)
        return load_failed(ctx, KVS_LOAD_BAD_COUNT);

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
        b->dirty = 0;  // mirrors its file
        bucket_link_tail(ctx, b);
        lb.v[lb.n++].bucket = b;
    }
    for (uint32_t i = 0; i < lb.n; i++)
        bucket_attach_container(lb.v[i].bucket, true, &lb.v[i].max_key);
    pers_repair_loaded(ctx, lb);
    remove_leftovers(ctx, sorted.get(), count);
    owner.release();
    return ctx;
}

}  // namespace kvs_internal
