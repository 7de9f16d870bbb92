// Persistent stores: paths, the file formats byte for byte, save and load,
// least-recently-used unloading, removal and file permissions.
#include "test_kvs_util.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>

namespace {

using kvstest::BucketFile;
using kvstest::BucketIds;
using kvstest::BucketName;
using kvstest::Buckets;
using kvstest::CtxFile;
using kvstest::DirEntries;
using kvstest::Exists;
using kvstest::Get;
using kvstest::Put;
using kvstest::ReadFile;
using kvstest::Record;
using kvstest::StoreTest;
using kvstest::ThrownBy;
using kvstest::Walk;
using kvstest::WriteFile;

class PersistTest : public StoreTest {};

TEST_F(PersistTest, PathsUnderTheCacheDirectory)
{
    // Whatever the suffix, the store paths must come out with a single slash, so a closing slash
    // on the cache directory is not doubled.
    for (const std::string &suffix : {std::string(""), std::string("/")}) {
        SCOPED_TRACE(suffix);
        std::string dir = cachedir_ + suffix;
        qz_ctx_get()->cachedir = const_cast<char *>(dir.c_str());
        qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "store1", 0, 0, "hash");
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(std::string(ctx->storage_path), cachedir_ + "/store1");
        EXPECT_EQ(std::string(ctx->storage_name), cachedir_ + "/store1/qzstore");
        EXPECT_TRUE(Exists(cachedir_ + "/store1"));
        qz_kvs_ctx_destroy(&ctx, 1);
    }
    // dir died with the loop, so the context must point at the fixture's string again before the
    // next store is created.
    qz_ctx_get()->cachedir = const_cast<char *>(cachedir_.c_str());

    // Bucket files are named by eight lower-case hexadecimal digits.
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "s", 0, 0, "skiplist");
    // The next bucket takes the id after this one, so the first put creates bucket 10, whose file
    // is 0000000a.
    ctx->last_bucket_id = 9;
    Put(ctx, "k", "v");
    EXPECT_EQ(BucketIds(ctx), std::vector<uint32_t>{10});
    qz_kvs_sync(ctx);
    EXPECT_EQ(DirEntries(StoreDir("s")), (std::vector<std::string>{"0000000a", "qzstore"}));
    qz_kvs_ctx_destroy(&ctx, 0);

    std::string long_name(4100, 'n');
    std::string msg = ThrownBy([&] { qz_kvs_ctx_create(pool_, long_name.c_str(), 0, 0, "hash"); });
    // rfind with position 0 can match just at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(msg.rfind("Path too long for qz_kvs_ctx '" + cachedir_ + "/nnn", 0), 0u) << msg;
}

TEST_F(PersistTest, NoCacheDirectory)
{
    for (char *dir : {static_cast<char *>(nullptr), const_cast<char *>("")}) {
        qz_ctx_get()->cachedir = dir;
        EXPECT_EQ(ThrownBy([&] { qz_kvs_ctx_create(pool_, "s", 0, 0, "hash"); }), "There is no CacheDir specified.");
        EXPECT_EQ(ThrownBy([&] { qz_kvs_ctx_load(pool_, "s", 0, "hash"); }), "There is no CacheDir specified.");
        // In memory needs none.
        qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "", 0, 0, "hash");
        ASSERT_NE(ctx, nullptr);
        qz_kvs_ctx_destroy(&ctx, 0);
    }
    EXPECT_EQ(qz_kvs_ctx_load(pool_, "", 0, "hash"), nullptr);
    EXPECT_EQ(qz_kvs_ctx_load(pool_, nullptr, 0, "hash"), nullptr);
}

TEST_F(PersistTest, WorkedExamplesByteForByte)
{
    // A bucket holding only "a" = "xyz".
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "one", 0, 0, "list");
    Put(ctx, "a", "xyz");
    qz_kvs_sync(ctx);
    // The length is passed because the literal has zero bytes inside. 0x11 is 17: 4 for the size
    // itself, 4 for the key length, 2 for a and its zero byte, 4 for the value length, 3 for xyz.
    EXPECT_EQ(ReadFile(StoreDir("one") + "/00000001"), std::string("\x11\0\0\0\x02\0\0\0a\0\x03\0\0\0xyz", 17));
    qz_kvs_ctx_destroy(&ctx, 0);

    // store1 with 2 MiB buckets whose first bucket split into 2 and 3.
    ctx = qz_kvs_ctx_create(pool_, "store1", 2097152, 0, "hash");
    // Two values of 1,100,000 bytes make 2,200,000, more than 2,097,152, so the second put splits
    // bucket 1; both halves take new ids and 1 disappears from the list.
    Put(ctx, "a", std::string(1100000, 'a'));
    Put(ctx, "b", std::string(1100000, 'b'));
    ASSERT_EQ(BucketIds(ctx), (std::vector<uint32_t>{2, 3}));
    qz_kvs_sync(ctx);
    // 0x23 is 35, the length of the whole file; then come 0x200000 for 2 MiB, last id 3, name
    // length 7 with its zero byte, the name, the count 2, and the ids 2 and 3.
    const std::string ctx_bytes("\x23\0\0\0\0\0\x20\0\x03\0\0\0\x07\0\0\0store1\0\x02\0\0\0\x02\0\0\0\x03\0\0\0", 35);
    EXPECT_EQ(ReadFile(StoreDir("store1") + "/qzstore"), ctx_bytes);
    EXPECT_EQ(DirEntries(StoreDir("store1")), (std::vector<std::string>{"00000002", "00000003", "qzstore"}));
    qz_kvs_ctx_destroy(&ctx, 0);

    // And the same bytes, written by hand, read back.
    std::string dir = StoreDir("byhand");
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    WriteFile(dir + "/qzstore", CtxFile(2097152, 3, "store1", {2, 3}));
    // Ties the CtxFile helper to the literal bytes, so the tests that build or compare files with
    // it rest on a checked layout.
    ASSERT_EQ(CtxFile(2097152, 3, "store1", {2, 3}), ctx_bytes);
    WriteFile(dir + "/00000002", BucketFile(Record("a", "xyz")));
    WriteFile(dir + "/00000003", BucketFile(Record("b", "") + Record("c", std::string("\0\1", 2))));
    ctx = qz_kvs_ctx_load(pool_, "byhand", 0, "skiplist");
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->name, "store1");  // the name stored in the file
    EXPECT_EQ(ctx->bucket_size, 2097152u);
    EXPECT_EQ(ctx->last_bucket_id, 3u);
    EXPECT_EQ(Walk(ctx), (kvstest::Entries{{"a", "xyz"}, {"b", ""}, {"c", std::string("\0\1", 2)}}));
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_F(PersistTest, LoadWithoutAContextFile)
{
    EXPECT_EQ(qz_kvs_ctx_load(pool_, "fresh", 0, "hash"), nullptr);
    EXPECT_TRUE(Exists(StoreDir("fresh")));
    EXPECT_TRUE(DirEntries(StoreDir("fresh")).empty());
    EXPECT_EQ(std::string(qzhost_log_captured()), "");
}

class PersistKinds : public PersistTest, public ::testing::WithParamInterface<const char *> {
protected:
    bool Ordered() const { return strcmp(GetParam(), "hash") != 0; }
};

TEST_P(PersistKinds, HundredThousandEntriesSurviveALoad)
{
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> len_dist(0, 48), byte_dist(0, 255);
    std::map<std::string, std::string> model;
    // 100003 is prime and larger than the loop count, so i * 48271 % 100003 differs for each i and
    // the model gets 100000 distinct keys in scattered order. The product reaches about 4.8e9,
    // past 32 bits, hence int64_t.
    for (int i = 0; i < 100000; i++) {
        std::string value(static_cast<size_t>(len_dist(rng)), '\0');
        for (char &c : value)
            c = static_cast<char>(byte_dist(rng));
        model["entry/" + std::to_string(static_cast<int64_t>(i) * 48271 % 100003)] = value;
    }
    std::vector<const std::pair<const std::string, std::string> *> order;
    for (const auto &kv : model)
        order.push_back(&kv);
    // A list is searched linearly: small buckets, and puts in key order.
    bool list = strcmp(GetParam(), "list") == 0;
    if (!list)
        std::shuffle(order.begin(), order.end(), rng);

    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "big", list ? 65536 : 1048576, 100, GetParam());
    for (const auto *kv : order)
        Put(ctx, kv->first, kv->second);
    ASSERT_EQ(qz_kvs_size(ctx), model.size());
    size_t buckets = Buckets(ctx).size();
    EXPECT_GT(buckets, 4u);
    // The 0 saves the store and keeps its files for the load below; 1 would remove them.
    qz_kvs_ctx_destroy(&ctx, 0);

    ctx = qz_kvs_ctx_load(pool_, "big", 100, GetParam());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Buckets(ctx).size(), buckets);
    EXPECT_EQ(qz_kvs_size(ctx), model.size());
    kvstest::ExpectBucketInvariants(ctx);
    // A list lookup is a linear walk: look up a sample there, the walk below checks all.
    size_t step = list ? 7 : 1, i = 0;
    for (const auto &kv : model) {
        if (i++ % step != 0)
            continue;
        std::string v;
        ASSERT_TRUE(Get(ctx, kv.first, &v)) << kv.first;
        ASSERT_EQ(v, kv.second) << kv.first;
    }
    auto walked = Walk(ctx);
    if (!Ordered())
        std::sort(walked.begin(), walked.end());
    EXPECT_TRUE(walked == kvstest::EntriesOf(model));
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(PersistKinds, FewContainersUnloadTheLeastRecentlyUsed)
{
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "lru", 65536, 3, GetParam());
    std::vector<std::string> keys;
    for (int i = 0; i < 12000; i++) {
        char key[16];
        // Five padded digits make string order equal number order, so keys[0] is in the first
        // bucket and keys.back() in the last.
        snprintf(key, sizeof(key), "k%05d", i);
        keys.push_back(key);
        Put(ctx, key, std::string(20, 'x'));
        ASSERT_LE(ctx->num_of_containers, 3u);
    }
    auto buckets = Buckets(ctx);
    ASSERT_GE(buckets.size(), 10u);
    // Leaves the buckets clean, so the dirty flags tested further down can come just from the two
    // changes below.
    qz_kvs_sync(ctx);

    // Counting needs no container.
    uint16_t loaded = ctx->num_of_containers;
    EXPECT_EQ(qz_kvs_size(ctx), keys.size());
    EXPECT_EQ(ctx->num_of_containers, loaded);

    // Read every bucket in turn: never more than three in memory.
    for (kvs_bucket_t *b : buckets) {
        ASSERT_TRUE(Get(ctx, b->min_key->buf, nullptr));
        EXPECT_NE(b->container, nullptr);
        kvstest::ExpectBucketInvariants(ctx);
    }
    // Change the first bucket, then make it the least recently used: its
    // unloading saves the whole store first.
    Put(ctx, keys[0], "changed");
    // Both new values are shorter than the 20 bytes they replace, so no bucket splits and the
    // pointers in buckets stay good.
    Put(ctx, keys.back(), "changed too");  // another bucket, left dirty
    // Three other buckets fill the three places and push out both changed ones. With 10 buckets
    // these are 6, 7 and 8, clear of 0 and of the last, 9.
    for (size_t i = 1; i < 4; i++)
        Get(ctx, buckets[buckets.size() / 2 + i]->min_key->buf, nullptr);
    EXPECT_EQ(buckets[0]->container, nullptr);
    for (kvs_bucket_t *b : Buckets(ctx))
        EXPECT_EQ(b->dirty, 0u);
    // ctx is still open and the test has not synced it since the changes, so this load can see
    // them just because unloading wrote them.
    qz_kvs_ctx *other = qz_kvs_ctx_load(pool_, "lru", 3, GetParam());
    ASSERT_NE(other, nullptr);
    std::string v;
    ASSERT_TRUE(Get(other, keys[0], &v));
    EXPECT_EQ(v, "changed");
    ASSERT_TRUE(Get(other, keys.back(), &v));
    EXPECT_EQ(v, "changed too");
    EXPECT_LE(other->num_of_containers, 3u);
    auto walked = Walk(other);
    EXPECT_EQ(walked.size(), keys.size());
    qz_kvs_ctx_destroy(&other, 0);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(PersistKinds, DroppedBucketsLoseTheirFiles)
{
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "drop", 65536, 0, GetParam());
    Put(ctx, "a", std::string(40000, 'a'));
    Put(ctx, "b", std::string(30000, 'b'));  // splits 1 into 2 and 3
    // 40000 + 30000 is over 65536. No sync has been called yet: the split itself wrote the two new
    // buckets and the context file.
    EXPECT_EQ(DirEntries(StoreDir("drop")), (std::vector<std::string>{"00000002", "00000003", "qzstore"}));
    EXPECT_EQ(ReadFile(StoreDir("drop") + "/qzstore"), CtxFile(65536, 3, "drop", {2, 3}));
    qz_kvs_sync(ctx);

    // Emptying bucket 3 while everything else is clean.
    ASSERT_EQ(qz_kvs_remove(ctx, "b"), 1);
    // A bucket left with no entries is dropped at once: its file goes and the context file is
    // rewritten, again without a sync. The last id stays 3 though bucket 3 is gone, so the number
    // is not handed out again.
    EXPECT_EQ(DirEntries(StoreDir("drop")), (std::vector<std::string>{"00000002", "qzstore"}));
    EXPECT_EQ(ReadFile(StoreDir("drop") + "/qzstore"), CtxFile(65536, 3, "drop", {2}));
    qz_kvs_ctx *other = qz_kvs_ctx_load(pool_, "drop", 0, GetParam());
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(Get(other, "a", nullptr));
    EXPECT_EQ(qz_kvs_size(other), 1u);
    qz_kvs_ctx_destroy(&other, 0);

    qz_kvs_ctx_destroy(&ctx, 1);
    // Removal takes the files but leaves the directory; with no qzstore in it the next load finds
    // no store.
    EXPECT_TRUE(Exists(StoreDir("drop")));
    EXPECT_TRUE(DirEntries(StoreDir("drop")).empty());
    EXPECT_EQ(qz_kvs_ctx_load(pool_, "drop", 0, GetParam()), nullptr);
}

TEST_P(PersistKinds, CreateStartsEmptyOverAnOlderStore)
{
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "again", 65536, 0, GetParam());
    for (int i = 0; i < 4000; i++)
        Put(ctx, "old" + std::to_string(i), std::string(30, 'o'));
    qz_kvs_ctx_destroy(&ctx, 0);
    // More than three names means at least three bucket files besides qzstore, so there are
    // leftovers for the new store to clear.
    ASSERT_GT(DirEntries(StoreDir("again")).size(), 3u);

    ctx = qz_kvs_ctx_create(pool_, "again", 65536, 0, GetParam());
    EXPECT_EQ(qz_kvs_size(ctx), 0u);
    // No file of the older store is left to mix with the new one's.
    EXPECT_TRUE(DirEntries(StoreDir("again")).empty());
    Put(ctx, "new", "1");
    qz_kvs_ctx_destroy(&ctx, 0);
    ctx = qz_kvs_ctx_load(pool_, "again", 0, GetParam());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Walk(ctx), (kvstest::Entries{{"new", "1"}}));
    qz_kvs_ctx_destroy(&ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PersistKinds, ::testing::ValuesIn(kvstest::kKinds));

TEST_F(PersistTest, FilesAreTheOwnersOnly)
{
    // With the mask cleared, the modes below are what the store asked for, not what the process
    // mask left over. The old mask returns before the checks, so a failing one cannot carry it
    // into other tests.
    mode_t old_mask = umask(0);
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "private/deeper", 0, 0, "hash");
    Put(ctx, "k", "secret-ish");
    qz_kvs_sync(ctx);
    umask(old_mask);
    auto mode_of = [](const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(StoreDir("private/deeper")), 0700u);
    EXPECT_EQ(mode_of(StoreDir("private/deeper") + "/qzstore"), 0600u);
    EXPECT_EQ(mode_of(StoreDir("private/deeper") + "/00000001"), 0600u);
    qz_kvs_ctx_destroy(&ctx, 1);
}

TEST_F(PersistTest, SyncWritesOnlyWhatChanged)
{
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "lazy", 0, 0, "skiplist");
    qz_kvs_sync(ctx);  // an empty store writes its context file
    // Bucket size 0 at creation shows up as 65536 here; with no bucket yet the last id is 0 and
    // the id list is empty.
    EXPECT_EQ(ReadFile(StoreDir("lazy") + "/qzstore"), CtxFile(65536, 0, "lazy", {}));
    Put(ctx, "k", "v");
    qz_kvs_sync(ctx);
    EXPECT_EQ(ReadFile(StoreDir("lazy") + "/00000001"), BucketFile(Record("k", "v")));
    // Nothing changed: nothing is rewritten, even a file changed behind the store's back.
    WriteFile(StoreDir("lazy") + "/00000001", "junk");
    qz_kvs_sync(ctx);
    EXPECT_EQ(ReadFile(StoreDir("lazy") + "/00000001"), "junk");
    // A put marks the bucket dirty, and the next sync replaces the junk with the whole bucket from
    // memory.
    Put(ctx, "k", "w");
    qz_kvs_sync(ctx);
    EXPECT_EQ(ReadFile(StoreDir("lazy") + "/00000001"), BucketFile(Record("k", "w")));
    EXPECT_EQ(DirEntries(StoreDir("lazy")), (std::vector<std::string>{"00000001", "qzstore"}));
    qz_kvs_ctx_destroy(&ctx, 0);
}

}  // namespace
