/* Each input is loaded twice: as the context file of a store whose bucket
 * files are sound, and as the one bucket file of a sound context file. The
 * first byte picks the container kind. A store that loads must hold as many
 * entries as it counts, and every entry must be found by its key. */
#define QZ_LOGMODULE 3
#include "qz/kvs.h"
#include "qz/qz.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string u32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string record(const std::string &key, const std::string &value)
{
    return u32(static_cast<uint32_t>(key.size() + 1)) + key + std::string(1, '\0') +
           u32(static_cast<uint32_t>(value.size())) + value;
}

std::string sized(const std::string &body)
{
    return u32(static_cast<uint32_t>(body.size() + 4)) + body;
}

void write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(len == 0 || fwrite(data, 1, len, f) == len);
    check(fclose(f) == 0);
}

void write_file(const std::string &path, const std::string &bytes)
{
    write_file(path, bytes.data(), bytes.size());
}

std::string g_cache;

void setup()
{
    // Every input writes files: a memory file system where there is one.
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/fuzz_kvs_XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr);
    g_cache = tmpl;
    atexit([] { std::filesystem::remove_all(g_cache); });
    qz_ctx_get()->cachedir = strdup(g_cache.c_str());
    qz_ctx_get()->loglevel = QZ_LOGLEVEL_ERROR + 1;  // refused files are the common case
    for (const char *store : {"ctxfile", "bucketfile"})
        check(mkdir((g_cache + "/" + store).c_str(), 0700) == 0);
}

/* Rewritten for every input: a repair at load may sync (and so delete the
 * files of dropped buckets). */
void write_sound_files()
{
    std::string dir = g_cache + "/ctxfile/";
    write_file(dir + "00000001", sized(record("a", "1") + record("b", "")));
    write_file(dir + "00000002", sized(record("m", "22")));
    write_file(dir + "00000003", sized(record("x", std::string("\0\1\2", 3))));
    write_file(g_cache + "/bucketfile/qzstore",
               sized(u32(65536) + u32(1) + u32(11) + "bucketfile" + std::string(1, '\0') + u32(1) + u32(1)));
}

void load(const char *name, const char *kind)
{
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    QZ_TRY
    {
        qz_kvs_ctx *ctx = qz_kvs_ctx_load(pool, name, 3, kind);
        if (ctx != nullptr) {
            uint64_t walked = 0;
            qz_kvs_it *it = qz_kvs_it_create(ctx);
            for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it)) {
                check(item->key[0] != '\0');
                walked++;
            }
            qz_kvs_it_destroy(&it);
            check(walked == qz_kvs_size(ctx));
            // A key may hold a NUL (the key ends there) or repeat in a list.
            for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next) {
                qz_kvs_item *found = nullptr;
                qz_kvs_get(ctx, b->min_key->buf, &found);
                check(found != nullptr);
            }
        }
        // Released with its pool: a loaded store is never written back here.
    }
    QZ_CATCH(e)
    {
        (void)e;
    }
    QZ_END_TRY;
    apr_pool_destroy(pool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    static const char *const kinds[] = {"hash", "list", "skiplist"};
    const char *kind = kinds[size > 0 ? data[0] % 3 : 0];
    write_sound_files();
    write_file(g_cache + "/ctxfile/qzstore", data, size);
    load("ctxfile", kind);
    write_file(g_cache + "/bucketfile/00000001", data, size);
    load("bucketfile", kind);
    return 0;
}
