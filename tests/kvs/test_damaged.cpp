// Damaged, truncated, hostile and inconsistent store files: each is refused
// with its message and left as it was, or repaired where nothing is lost.
#include "test_kvs_util.h"

namespace {

using kvstest::BucketFile;
using kvstest::BucketName;
using kvstest::Buckets;
using kvstest::CtxFile;
using kvstest::DirEntries;
using kvstest::Get;
using kvstest::Put;
using kvstest::ReadFile;
using kvstest::Record;
using kvstest::StoreTest;
using kvstest::ThrownBy;
using kvstest::U32;
using kvstest::Walk;
using kvstest::WriteFile;

// Fixture for tests that write a store's files byte by byte and then load them. The directory is
// created in SetUp because the tests place files in it before any store exists.
class DamagedFiles : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        dir_ = StoreDir("st");
        std::filesystem::create_directories(dir_);
    }
    // The store's files as name -> bytes.
    std::map<std::string, std::string> Snapshot() const
    {
        // Comparing two snapshots shows a file that was added, deleted or rewritten, so it can
        // prove that a refused load touched nothing.
        std::map<std::string, std::string> out;
        for (const std::string &n : DirEntries(dir_))
            out[n] = ReadFile(dir_ + "/" + n);
        return out;
    }
    std::string CtxPath() const { return dir_ + "/qzstore"; }
    std::string BucketPath(uint32_t id) const { return dir_ + "/" + BucketName(id); }

    std::string dir_;
};

TEST_F(DamagedFiles, ContextFiles)
{
    // A sound context file for buckets 2 and 3 with last id 3. The fields, as the cases below
    // build them, are the total size, bucket size, last bucket id, name length with its NUL, name,
    // bucket count and the ids.
    const std::string good = CtxFile(65536, 3, "st", {2, 3});
    const std::string body_size = U32(65536) + U32(3);
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;  // nullptr: loads
    };
    static const char kInsufficient[] = "Storage ctx file '%s' has insufficient data. pers_ctx_load() failed.";
    static const char kCount[] = "Storage ctx file '%s' has inconsistent bucket count.  pers_ctx_load() failed.";
    static const char kLastId[] = "Storage ctx file '%s' has inconsistent last bucket id.  pers_ctx_load() failed.";
    static const char kSize[] = "Storage ctx file '%s' has invalid bucket size.  pers_ctx_load() failed.";
    // Replaces the leading size field and keeps the rest, so the stored size is the sole thing
    // wrong.
    auto with_size = [](std::string bytes, uint32_t size) { return U32(size) + bytes.substr(4); };
    // The stored size counts its own four bytes: a body of 8 bytes is stored as 12. With the size
    // right, the load gets past the size check and reaches the fields inside.
    auto raw = [](const std::string &body) { return U32(static_cast<uint32_t>(body.size() + 4)) + body; };
    // In the wrapping case, 0x40000001 ids of 4 bytes come to 0x100000004, which is 4 in 32 bits
    // and matches the single id present. A check that multiplies in 32 bits would accept it. The
    // entries with a null message are oddities that a load tolerates.
    const Case cases[] = {
        {"empty file", "", kInsufficient},
        {"three bytes", std::string("\x23\0\0", 3), kInsufficient},
        {"stored size beyond the file", with_size(good, static_cast<uint32_t>(good.size() + 1)), kInsufficient},
        {"stored size below its own field", with_size(good, 3), kInsufficient},
        {"extra bytes after the stored size", good + "trailing", nullptr},
        {"only the fixed fields", raw(body_size), kCount},
        {"name length zero", raw(body_size + U32(0) + U32(0)), kCount},
        {"name length past the data", raw(body_size + U32(1000) + "st" + std::string(1, '\0') + U32(0)), kCount},
        {"name without its NUL", raw(body_size + U32(2) + "st" + U32(0)), kCount},
        {"NUL inside the name", raw(body_size + U32(3) + std::string("s\0t", 3) + U32(0)), kCount},
        {"count larger than the ids", raw(body_size + U32(3) + std::string("st\0", 3) + U32(3) + U32(2) + U32(3)),
         kCount},
        {"count that wraps four times", raw(body_size + U32(3) + std::string("st\0", 3) + U32(0x40000001) + U32(2)),
         kCount},
        {"an id listed twice", CtxFile(65536, 3, "st", {2, 2}), kCount},
        {"an id above the last id", CtxFile(65536, 3, "st", {2, 7}), kLastId},
        {"id zero", CtxFile(65536, 3, "st", {0, 2}), kLastId},
        {"bucket size zero", CtxFile(0, 3, "st", {2, 3}), kSize},
        {"last id above the listed ones", CtxFile(65536, 5, "st", {2, 3}), nullptr},
        {"bucket size outside the clamp", CtxFile(1000, 3, "st", {2, 3}), nullptr},
        {"no buckets", CtxFile(65536, 9, "st", {}), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case keeps files from an earlier load or split out of the
        // comparison.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        WriteFile(CtxPath(), c.bytes);
        // Both bucket files are sound, so a refusal can come from nothing but the context file. In
        // the case that lists id 7, no such file exists, yet the last id message is expected: the
        // ids are checked before bucket files are opened.
        WriteFile(BucketPath(2), BucketFile(Record("a", "1")));
        WriteFile(BucketPath(3), BucketFile(Record("m", "2")));
        auto before = Snapshot();
        // Without this, a message from an earlier case could satisfy the search below.
        qzhost_log_clear();
        qz_kvs_ctx *ctx = qz_kvs_ctx_load(pool_, "st", 0, "skiplist");
        if (c.message != nullptr) {
            EXPECT_EQ(ctx, nullptr);
            char want[8192];
            snprintf(want, sizeof(want), c.message, CtxPath().c_str());
            EXPECT_NE(std::string(qzhost_log_captured()).find(want), std::string::npos) << qzhost_log_captured();
        } else {
            ASSERT_NE(ctx, nullptr);
            // The expected values are chosen by words in the case's description, so rewording a
            // description that holds "clamp", "no buckets" or "last id" changes what is checked. A
            // stored bucket size of 1000 is taken as it is.
            uint32_t want_size = strstr(c.what, "clamp") != nullptr ? 1000 : 65536;
            EXPECT_EQ(ctx->bucket_size, want_size);
            bool no_buckets = strcmp(c.what, "no buckets") == 0;
            EXPECT_EQ(qz_kvs_size(ctx), no_buckets ? 0u : 2u);
            uint32_t last = ctx->last_bucket_id;
            EXPECT_EQ(last, no_buckets ? 9u : strstr(c.what, "last id") != nullptr ? 5u : 3u);
            // The counter goes on from the stored one (a split makes new buckets).
            bool split = want_size == 65536 && !no_buckets;
            // With 24 bytes counted per entry besides key and data, "z" takes 24 + 2 + 65500 =
            // 65526 and "m" takes 27. Together that is 65553, above the bucket size of 65536, so
            // the bucket must split.
            Put(ctx, "z", std::string(split ? 65500 : 1, 'z'));
            if (split || no_buckets) {
                // New ids start above the stored counter even when no listed bucket uses it: with
                // 9 stored and no buckets, the first new bucket gets an id above 9.
                EXPECT_GT(Buckets(ctx).back()->id, last);
            }
            qz_kvs_ctx_destroy(&ctx, 1);
            continue;
        }
        // Reached by refused cases alone, since the loading ones continue above after deleting
        // their store.
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(DamagedFiles, BucketFiles)
{
    const std::string rec = Record("key", "value");
    auto with_size = [](const std::string &bytes, uint32_t size) { return U32(size) + bytes.substr(4); };
    struct Case {
        const char *what;
        std::string bytes;
    };
    // The stored size must match the file exactly; one byte more or less is refused, unlike the
    // context file, where trailing bytes pass. In the wrapping cases a data length of 0xFFFFFFF8
    // acts as minus 8 in 32-bit arithmetic, and a key length of 0xFFFFFFFC as minus 4, so an end
    // check on the wrapped sum would let the offset move backwards.
    const Case cases[] = {
        {"three bytes", std::string("\x03\0\0", 3)},
        {"stored size larger than the file", with_size(BucketFile(rec), static_cast<uint32_t>(rec.size() + 5))},
        {"stored size smaller than the file", with_size(BucketFile(rec), static_cast<uint32_t>(rec.size() + 3))},
        {"record header cut short", BucketFile(rec + std::string("\x02\0", 2))},
        {"key length past the end", BucketFile(U32(100) + "key")},
        {"key length zero", BucketFile(U32(0) + U32(0))},
        {"empty key", BucketFile(U32(1) + std::string(1, '\0') + U32(0))},
        {"key without a NUL", BucketFile(U32(3) + "key" + U32(0))},
        {"data length missing", BucketFile(U32(4) + std::string("key\0", 4))},
        {"data length past the end", BucketFile(U32(4) + std::string("key\0", 4) + U32(6) + "value")},
        {"lengths that wrap the offset", BucketFile(U32(4) + std::string("key\0", 4) + U32(0xFFFFFFF8u))},
        {"key length that wraps the offset", BucketFile(rec + U32(0xFFFFFFFCu) + "abcd")},
    };
    for (const char *kind : kvstest::kKinds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            WriteFile(CtxPath(), CtxFile(65536, 2, "st", {1, 2}));
            // Bucket 1 is sound, so the error has to name bucket 2, and one bad file must fail the
            // whole load.
            WriteFile(BucketPath(1), BucketFile(Record("a", "fine")));
            WriteFile(BucketPath(2), c.bytes);
            auto before = Snapshot();
            // A marker that no load returns. If it is unchanged afterwards, the call left by
            // throwing and did not return null.
            qz_kvs_ctx *ctx = reinterpret_cast<qz_kvs_ctx *>(1);
            std::string msg = ThrownBy([&] { ctx = qz_kvs_ctx_load(pool_, "st", 0, kind); });
            EXPECT_EQ(msg, "File '" + BucketPath(2) + "' is not valid for a bucket.");
            EXPECT_EQ(ctx, reinterpret_cast<qz_kvs_ctx *>(1));
            EXPECT_EQ(Snapshot(), before);
        }
    }
    // The last round's context file still lists bucket 2. A listed bucket that is missing throws,
    // whereas a missing context file just means there is no store yet.
    std::filesystem::remove(BucketPath(2));
    EXPECT_EQ(ThrownBy([&] { qz_kvs_ctx_load(pool_, "st", 0, "hash"); }), "File open error : '" + BucketPath(2) + "'");
}

TEST_F(DamagedFiles, ContextFileThatCannotBeOpenedIsLogged)
{
    // A missing file is a new store and says nothing (see the persistence
    // tests); any other failure to open must not pass silently for one.
    std::filesystem::create_symlink("qzstore", CtxPath());  // a loop: ELOOP
    EXPECT_EQ(qz_kvs_ctx_load(pool_, "st", 0, "hash"), nullptr);
    EXPECT_NE(std::string(qzhost_log_captured()).find("Couldn't open storage ctx file '" + CtxPath() + "'"),
              std::string::npos)
        << qzhost_log_captured();
    // is_symlink does not follow the link, so this shows that the failed load left it in place.
    EXPECT_TRUE(std::filesystem::is_symlink(CtxPath()));
}

TEST_F(DamagedFiles, KeysAfterAnEmbeddedNulAreCut)
{
    // The key length covers "ab\0cd": the key is "ab".
    WriteFile(CtxPath(), CtxFile(65536, 1, "st", {1}));
    // The six key bytes end in a NUL, so the record passes the check for a terminated key,
    // although the string already ends after "ab".
    WriteFile(BucketPath(1), BucketFile(U32(6) + std::string("ab\0cd\0", 6) + U32(1) + "v"));
    qz_kvs_ctx *ctx = qz_kvs_ctx_load(pool_, "st", 0, "list");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Walk(ctx), (kvstest::Entries{{"ab", "v"}}));
    // The size counts the key as cut, 3 bytes with its NUL, plus 1 byte of data: 28 in total, not
    // the 31 that the stored key length would give.
    EXPECT_EQ(ctx->buckets->first->items_size, 24u + 3 + 1);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_F(DamagedFiles, RepeatedKeysInABucketFile)
{
    for (const char *kind : kvstest::kKinds) {
        SCOPED_TRACE(kind);
        // Both files are overwritten in each round, so the directory needs no clearing between
        // kinds.
        WriteFile(CtxPath(), CtxFile(65536, 1, "st", {1}));
        WriteFile(BucketPath(1), BucketFile(Record("k", "first") + Record("k", "second")));
        int failures = qzhost_assertion_failures();
        qz_kvs_ctx *ctx = qz_kvs_ctx_load(pool_, "st", 0, kind);
        ASSERT_NE(ctx, nullptr);
        // The list keeps both entries. The other kinds refuse the second one with a single
        // assertion failure, and the load still succeeds.
        if (strcmp(kind, "list") == 0) {
            EXPECT_EQ(qz_kvs_size(ctx), 2u);
            EXPECT_EQ(qzhost_assertion_failures(), failures);
        } else {
            EXPECT_EQ(qz_kvs_size(ctx), 1u);
            EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
        }
        std::string v;
        ASSERT_TRUE(Get(ctx, "k", &v));
        // The first record wins for all kinds; in a list the newer equal key stands behind the
        // older, so a search meets the older first.
        EXPECT_EQ(v, "first");
        qz_kvs_ctx_destroy(&ctx, 0);
    }
}

// A listed bucket without entries would end iterations early and capture
// routing; entries at or above the next bucket's smallest key cannot be
// reached. Both are dropped at load; everything reachable stays.
TEST_F(DamagedFiles, UnreachableEntriesAndEmptyBucketsAreDropped)
{
    struct Case {
        const char *what;
        std::vector<std::string> files;  // buckets 1, 2, 3
        kvstest::Entries want;
        std::vector<uint32_t> want_ids;
    };
    // In the overlapping case bucket 2 starts at "m", so "m" and "n" in bucket 1 go and "a" and
    // "b" stay. In the last case bucket 2 starts at "a", below both "p" and "q": bucket 1 loses
    // everything and is dropped itself, and "q" keeps the value from bucket 2.
    const Case cases[] = {
        {"an empty bucket in the middle", {Record("a", "1"), "", Record("m", "3")}, {{"a", "1"}, {"m", "3"}}, {1, 3}},
        {"an empty last bucket", {Record("a", "1"), Record("m", "2"), ""}, {{"a", "1"}, {"m", "2"}}, {1, 2}},
        {"a bucket overlapping the next one",
         {Record("a", "1") + Record("b", "1") + Record("m", "old") + Record("n", "old"),
          Record("m", "2") + Record("n", "2"), Record("x", "3")},
         {{"a", "1"}, {"b", "1"}, {"m", "2"}, {"n", "2"}, {"x", "3"}},
         {1, 2, 3}},
        {"a bucket wholly above the next one",
         {Record("p", "1") + Record("q", "1"), Record("a", "2") + Record("q", "2"), Record("x", "3")},
         {{"a", "2"}, {"q", "2"}, {"x", "3"}},
         {2, 3}},
    };
    // The two ordered kinds are enough here, as the wanted entries are given in key order across
    // the buckets.
    for (const char *kind : {"list", "skiplist"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            WriteFile(CtxPath(), CtxFile(65536, 3, "st", {1, 2, 3}));
            for (uint32_t i = 0; i < 3; i++)
                WriteFile(BucketPath(i + 1), BucketFile(c.files[i]));
            qzhost_log_clear();
            qz_kvs_ctx *ctx = qz_kvs_ctx_load(pool_, "st", 0, kind);
            ASSERT_NE(ctx, nullptr);
            EXPECT_NE(std::string(qzhost_log_captured()).find("unreachable entries"), std::string::npos);
            EXPECT_EQ(Walk(ctx), c.want);
            EXPECT_EQ(qz_kvs_size(ctx), c.want.size());
            EXPECT_EQ(kvstest::BucketIds(ctx), c.want_ids);
            kvstest::ExpectBucketInvariants(ctx);
            // Walk follows the chain of buckets, while Get has to pick the right bucket by key, so
            // both paths are checked.
            for (const auto &kv : c.want)
                EXPECT_TRUE(Get(ctx, kv.first, nullptr)) << kv.first;
            // The repair reaches the disk at the next sync, dropped files last.
            qz_kvs_sync(ctx);
            // The last id stays 3 even when bucket 3 was dropped, so its id is not handed out
            // again.
            EXPECT_EQ(ReadFile(CtxPath()), CtxFile(65536, 3, "st", c.want_ids));
            // One file per remaining bucket plus the context file: the files of dropped buckets
            // are gone.
            EXPECT_EQ(DirEntries(dir_).size(), c.want_ids.size() + 1);
            qz_kvs_ctx_destroy(&ctx, 0);
            // A second load proves that the repaired files stand on their own and give the same
            // entries.
            ctx = qz_kvs_ctx_load(pool_, "st", 0, kind);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(Walk(ctx), c.want);
            qz_kvs_ctx_destroy(&ctx, 0);
        }
    }
}

}  // namespace
