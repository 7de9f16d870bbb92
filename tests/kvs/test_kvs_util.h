// Helpers shared by the key-value store tests: a pool, a cache directory, the
// exception text of a call, and walks over the bucket list.
#pragma once

#ifndef QZ_LOGMODULE
#define QZ_LOGMODULE 3
#endif
#include "host_fixture.h"
#include "qz/host.h"
#include "qz/kvs.h"
#include "qz/qz.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace kvstest {

inline const char *const kKinds[] = {"list", "skiplist", "hash"};

// A pool per test and the cache directory pointing at a fresh temporary one.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = qz_pool_create_child(nullptr);
        cachedir_ = tmp_.path() + "/cache";
        saved_cachedir_ = qz_ctx_get()->cachedir;
        // The context borrows the buffer of cachedir_, so that string must not be reassigned while
        // a test runs; TearDown puts the saved pointer back before the fixture and its string go
        // away.
        qz_ctx_get()->cachedir = const_cast<char *>(cachedir_.c_str());
        qzhost_log_capture(1);
        qzhost_log_clear();
    }
    void TearDown() override
    {
        qz_ctx_get()->cachedir = saved_cachedir_;
        apr_pool_destroy(pool_);
        qzhost_log_clear();
    }
    std::string StoreDir(const std::string &name) const { return cachedir_ + "/" + name; }

    qztest::TempDir tmp_;
    apr_pool_t *pool_ = nullptr;
    std::string cachedir_;
    char *saved_cachedir_ = nullptr;
};

// The first message of the daemon exception that f raises, or "" when none.
inline std::string ThrownBy(const std::function<void()> &f)
{
    std::string msg;
    QZ_TRY
    {
        f();
    }
    QZ_CATCH(e)
    {
        const char *m = qz_exception_get_message(e, 0);
        // A raised exception without a message gives "?", because "" is the answer for a call that
        // raised nothing.
        msg = m != nullptr ? m : "?";
    }
    QZ_END_TRY;
    return msg;
}

inline std::string Value(const qz_kvs_item *item)
{
    // Built from pointer and length, so values with zero bytes inside survive whole.
    return std::string(static_cast<const char *>(item->data), item->data_len);
}

inline void Put(qz_kvs_ctx *ctx, const std::string &key, const std::string &value)
{
    qz_kvs_put(ctx, key.c_str(), value.data(), static_cast<uint32_t>(value.size()));
}

// True when the key is stored; its value goes to *value.
inline bool Get(qz_kvs_ctx *ctx, const std::string &key, std::string *value)
{
    // Starts as a pointer that is not NULL: a miss counts only if qz_kvs_get itself stores NULL
    // here, and one that left the variable alone would be reported as found.
    qz_kvs_item *item = reinterpret_cast<qz_kvs_item *>(1);
    qz_kvs_get(ctx, key.c_str(), &item);
    if (item == nullptr)
        return false;
    if (value != nullptr)
        *value = Value(item);
    return true;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A std::map iterates in key order, so the result compares directly with Walk for the ordered
// kinds and with a sorted Walk for hash.
inline Entries EntriesOf(const std::map<std::string, std::string> &m)
{
    return Entries(m.begin(), m.end());
}

// Every entry in iteration order.
inline Entries Walk(qz_kvs_ctx *ctx)
{
    Entries out;
    qz_kvs_it *it = qz_kvs_it_create(ctx);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it))
        out.emplace_back(item->key, Value(item));
    qz_kvs_it_destroy(&it);
    return out;
}

// The pointers refer to the live list: a split, merge or dropped bucket makes an earlier result
// out of date.
inline std::vector<kvs_bucket_t *> Buckets(qz_kvs_ctx *ctx)
{
    std::vector<kvs_bucket_t *> out;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next)
        out.push_back(b);
    return out;
}

inline std::vector<uint32_t> BucketIds(qz_kvs_ctx *ctx)
{
    std::vector<uint32_t> out;
    for (kvs_bucket_t *b : Buckets(ctx))
        out.push_back(b->id);
    return out;
}

// The bucket list's invariants: linked both ways, no empty bucket, smallest
// keys rising, counts and container count within bounds.
inline void ExpectBucketInvariants(qz_kvs_ctx *ctx)
{
    kvs_bucket_t *prev = nullptr;
    uint16_t loaded = 0;
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next) {
        EXPECT_EQ(b->prev, prev);
        EXPECT_GT(b->num_of_items, 0u) << "bucket " << b->id;
        if (prev != nullptr) {
            // Strictly less, so two buckets starting with the same key fail too.
            EXPECT_LT(strcmp(prev->min_key->buf, b->min_key->buf), 0) << "bucket " << b->id;
        }
        if (b->container != nullptr)
            loaded++;
        prev = b;
    }
    EXPECT_EQ(ctx->buckets->last, prev);
    EXPECT_EQ(ctx->num_of_containers, loaded);
    if (ctx->storage_path != nullptr) {
        EXPECT_LE(ctx->num_of_containers, ctx->max_containers);
    }
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string; Exists tells the two apart.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    // Lowest byte first, whatever the host's byte order: 35 becomes 23 00 00 00 in hex.
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// One record of a bucket file.
inline std::string Record(const std::string &key, const std::string &value)
{
    // The key length counts the closing zero byte, the value length is the bare data: "a" = "xyz"
    // gives 2, a, 0, 3, xyz, which is 4 + 2 + 4 + 3 = 13 bytes.
    return U32(static_cast<uint32_t>(key.size() + 1)) + key + std::string(1, '\0') +
           U32(static_cast<uint32_t>(value.size())) + value;
}

inline std::string BucketFile(const std::string &records)
{
    // The size field counts itself, so a single 13-byte record makes a file of 17.
    return U32(static_cast<uint32_t>(records.size() + 4)) + records;
}

inline std::string CtxFile(uint32_t bucket_size, uint32_t last_id, const std::string &name,
                           const std::vector<uint32_t> &ids)
{
    // For the name "store1" the fixed part is 4 + 4 + 4 + 7 + 4 = 23 bytes, and each id adds 4;
    // with two ids the body is 31 and the size field says 35.
    std::string body = U32(bucket_size) + U32(last_id) + U32(static_cast<uint32_t>(name.size() + 1)) + name +
                       std::string(1, '\0') + U32(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        body += U32(id);
    return U32(static_cast<uint32_t>(body.size() + 4)) + body;
}

inline std::string BucketName(uint32_t id)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%08x", id);
    return buf;
}

// Names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> DirEntries(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code a missing directory gives an empty range instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kvstest
