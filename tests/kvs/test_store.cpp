// The store API on in-memory stores: parameters, puts and replacements, the
// size bound, bucket splits and merges, and iteration across buckets.
#include "test_kvs_util.h"

#include <algorithm>
#include <random>
#include <set>

namespace {

using kvstest::BucketIds;
using kvstest::Buckets;
using kvstest::Get;
using kvstest::Put;
using kvstest::StoreTest;
using kvstest::ThrownBy;
using kvstest::Walk;

class MemoryStore : public StoreTest {
protected:
    // Zero for bucket_size picks the smallest size, 65536, and the zero passed for max_containers
    // picks 3, as CreateClampsItsParameters checks. The check is EXPECT because gtest's ASSERT
    // macros only work in functions returning void. The caller owns the result and ends with
    // qz_kvs_ctx_destroy().
    qz_kvs_ctx *Make(const char *kind, uint32_t bucket_size = 0)
    {
        qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "", bucket_size, 0, kind);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }
};

TEST_F(MemoryStore, CreateClampsItsParameters)
{
    struct Case {
        uint32_t bucket_size;
        uint16_t max_containers;
        const char *kind;
        uint32_t want_bucket_size;
        uint16_t want_max;
        const kvs_cntr_fns_t *want_fns;
    };
    // Bucket sizes are held between 65536 and 16777216: 65535 goes up, 33554432 comes down, 65537
    // stays. Fewer than 3 containers becomes 3. The kind is matched without regard to case, and an
    // unknown or empty one falls back to hash.
    static const Case cases[] = {
        {0, 0, "LIST", 65536, 3, &qz_kvs_lst_fns},
        {65535, 2, "list", 65536, 3, &qz_kvs_lst_fns},
        {65537, 3, "SkipList", 65537, 3, &qz_kvs_skiplist_fns},
        {16777216, 10, "skiplist", 16777216, 10, &qz_kvs_skiplist_fns},
        {33554432, 4, "hash", 16777216, 4, &qz_kvs_hash_fns},
        {1048576, 0, "", 1048576, 3, &qz_kvs_hash_fns},
        {1048576, 0, "btree", 1048576, 3, &qz_kvs_hash_fns},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "", c.bucket_size, c.max_containers, c.kind);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->bucket_size, c.want_bucket_size);
        EXPECT_EQ(ctx->max_containers, c.want_max);
        // Two of the function pointers are compared to tell which container implementation was
        // picked.
        EXPECT_EQ(ctx->fns.create, c.want_fns->create);
        EXPECT_EQ(ctx->fns.it_find, c.want_fns->it_find);
        EXPECT_STREQ(ctx->name, "");
        EXPECT_EQ(ctx->storage_path, nullptr);
        EXPECT_EQ(ctx->last_bucket_id, 0u);
        // Destroying takes the address of the pointer and sets it to null, so a stale pointer
        // can't be used afterwards.
        qz_kvs_ctx_destroy(&ctx, 0);
        EXPECT_EQ(ctx, nullptr);
    }
}

// Each TEST_P below runs once per entry of kvstest::kKinds, with the kind's name as its parameter.
class MemoryStoreKinds : public MemoryStore, public ::testing::WithParamInterface<const char *> {
protected:
    // The hash container is the one kind that keeps no key order. Tests use this to sort a walk
    // before comparing it, or to expect that ordered operations give nothing.
    bool Ordered() const { return strcmp(GetParam(), "hash") != 0; }
};

TEST_P(MemoryStoreKinds, PutGetReplaceRemove)
{
    qz_kvs_ctx *ctx = Make(GetParam());
    // A non-null start value, never dereferenced, shows that a miss really writes null to the
    // output.
    qz_kvs_item *item = reinterpret_cast<qz_kvs_item *>(1);
    qz_kvs_get(ctx, "a", &item);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(ctx->num_of_containers, 0u);  // nothing to load in an empty store
    EXPECT_EQ(qz_kvs_remove(ctx, "a"), 0);

    Put(ctx, "b", "two");
    EXPECT_EQ(BucketIds(ctx), std::vector<uint32_t>{1});
    // The explicit length of 4 keeps the NUL inside the value. A store that measured values with
    // strlen() would return just "o".
    Put(ctx, "a", std::string("o\0ne", 4));
    std::string v;
    ASSERT_TRUE(Get(ctx, "a", &v));
    EXPECT_EQ(v, std::string("o\0ne", 4));

    struct Step {
        const char *value;
        uint32_t want_items_size;
    };
    // Shorter values are written in place, longer ones stored again; the
    // bucket's size follows either way.
    static const Step steps[] = {{"2", 26 + 1 + 26 + 4}, {"twenty-two", 26 + 10 + 26 + 4}, {"", 26 + 0 + 26 + 4}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.value);
        Put(ctx, "b", s.value);
        ASSERT_TRUE(Get(ctx, "b", &v));
        EXPECT_EQ(v, s.value);
        // Both entries sit in the first bucket, so its size is the size of the whole store. The
        // count stays 2 because replacing adds no entry.
        EXPECT_EQ(ctx->buckets->first->items_size, s.want_items_size);
        EXPECT_EQ(qz_kvs_size(ctx), 2u);
    }
    EXPECT_EQ(qz_kvs_remove(ctx, "b"), 1);
    EXPECT_EQ(qz_kvs_remove(ctx, "b"), 0);
    EXPECT_FALSE(Get(ctx, "b", nullptr));
    EXPECT_EQ(qz_kvs_remove(ctx, "a"), 1);
    EXPECT_EQ(ctx->buckets->first, nullptr);  // the emptied bucket is dropped
    EXPECT_EQ(qz_kvs_size(ctx), 0u);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, EntrySizeBound)
{
    qz_kvs_ctx *ctx = Make(GetParam(), 65536);
    // The largest value that fits: 24 bytes of overhead, 2 for "k" and its NUL, and 65510 of data
    // make exactly 65536, the bucket size. One byte more is refused by throwing.
    const std::string exact(65536 - 24 - 2, 'x');
    Put(ctx, "k", exact);
    std::string v;
    ASSERT_TRUE(Get(ctx, "k", &v));
    EXPECT_EQ(v.size(), exact.size());

    static const char kTooBig[] = "'qz_kvs_put()' error: item size bigger than bucket";
    EXPECT_EQ(ThrownBy([&] { Put(ctx, "j", exact + "x"); }), kTooBig);
    EXPECT_FALSE(Get(ctx, "j", nullptr));
    // A length near 4 GiB must not wrap past the bound (and so read past the buffer).
    char small[8] = "abc";
    // In 32 bits, 0xFFFFFFF0 + 26 would wrap to 10 and 0xFFFFFFE6 + 26 to exactly 0, and both
    // would look small enough. The buffer holds 8 bytes, so the refusal has to come before any
    // copying.
    EXPECT_EQ(ThrownBy([&] { qz_kvs_put(ctx, "w", small, 0xFFFFFFF0u); }), kTooBig);
    EXPECT_EQ(ThrownBy([&] { qz_kvs_put(ctx, "w", small, 0xFFFFFFE6u); }), kTooBig);
    EXPECT_EQ(qz_kvs_size(ctx), 1u);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, RefusedArgumentsAreReportedAndChangeNothing)
{
    qz_kvs_ctx *ctx = Make(GetParam());
    Put(ctx, "a", "1");
    // Failed assertions are counted by the test host rather than ending the process, so the test
    // compares the counter before and after.
    int failures = qzhost_assertion_failures();
    Put(ctx, "", "empty key");
    qz_kvs_put(ctx, nullptr, "x", 1);
    qz_kvs_put(ctx, "n", nullptr, 5);
    qz_kvs_put(nullptr, "a", "x", 1);
    EXPECT_EQ(qz_kvs_remove(ctx, nullptr), 0);
    EXPECT_EQ(qz_kvs_size(nullptr), 0u);
    // One report for each of the six calls above: empty key, null key, null data with a length of
    // 5, null store on put, null key on remove, and null store on size.
    EXPECT_EQ(qzhost_assertion_failures(), failures + 6);
    EXPECT_EQ(qz_kvs_size(ctx), 1u);

    // Too long a key is reported but kept.
    std::string long_key(QZ_KVS_MAX_KEYSIZE + 10, 'k');
    // The baseline is read again, since the refused calls above have already raised the counter.
    failures = qzhost_assertion_failures();
    Put(ctx, long_key, "v");
    EXPECT_GT(qzhost_assertion_failures(), failures);
    EXPECT_TRUE(Get(ctx, long_key, nullptr));
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, ArgumentsMayPointIntoTheStoredCopy)
{
    qz_kvs_ctx *ctx = Make(GetParam());
    Put(ctx, "key", "abcdef");
    Put(ctx, "other", "x");
    qz_kvs_item *item = nullptr;
    qz_kvs_get(ctx, "key", &item);
    ASSERT_NE(item, nullptr);
    // Longer: the stored copy is freed before the new one is made.
    std::string longer(100, 'L');
    // The key argument lives inside the entry being replaced. As 100 bytes don't fit in place of
    // 6, the store must still have a usable key after it has freed that entry.
    qz_kvs_put(ctx, item->key, longer.data(), 100);
    std::string v;
    ASSERT_TRUE(Get(ctx, "key", &v));
    EXPECT_EQ(v, longer);
    // Shorter, from the stored bytes themselves.
    qz_kvs_get(ctx, "key", &item);
    // Source bytes 10 to 29 overlap the destination, bytes 0 to 19 of the same value, so the copy
    // in place must cope with overlap. The item was fetched again because the longer put had
    // replaced the entry it pointed to.
    qz_kvs_put(ctx, item->key, static_cast<const char *>(item->data) + 10, 20);
    ASSERT_TRUE(Get(ctx, "key", &v));
    EXPECT_EQ(v, std::string(20, 'L'));
    qz_kvs_get(ctx, "key", &item);
    // Here too the key belongs to the entry that goes away, so it may not be read once the entry
    // is freed.
    EXPECT_EQ(qz_kvs_remove(ctx, item->key), 1);
    EXPECT_FALSE(Get(ctx, "key", nullptr));
    qz_kvs_ctx_destroy(&ctx, 0);
}

// Random puts, replacements and removals against a std::map, with small
// buckets so that splits and merges happen all the time.
TEST_P(MemoryStoreKinds, MatchesAModelThroughSplitsAndMerges)
{
    qz_kvs_ctx *ctx = Make(GetParam(), 65536);
    std::map<std::string, std::string> model;
    // The fixed seed makes each run repeat the same generator output, so a failing step can be
    // reproduced.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> key_dist(0, 1499), op_dist(0, 99), len_dist(0, 2500);
    size_t max_buckets = 0;
    for (int step = 1; step <= 12000; step++) {
        std::string key = "key" + std::to_string(key_dist(rng));
        int op = op_dist(rng);
        // Out of 100 draws, 0 to 54 put, 55 to 84 remove and 85 to 99 read. Puts outweigh
        // removals, so the store grows to many buckets while entries still leave it.
        if (op < 55) {
            std::string value(static_cast<size_t>(len_dist(rng)), static_cast<char>('a' + step % 26));
            Put(ctx, key, value);
            model[key] = value;
        } else if (op < 85) {
            // Store and model are changed in the same statement and must agree on whether the key
            // was there: erase() returns 1 or 0, just as the removal does.
            ASSERT_EQ(qz_kvs_remove(ctx, key.c_str()), model.erase(key) ? 1 : 0) << key;
        } else {
            std::string v;
            bool found = Get(ctx, key, &v);
            ASSERT_EQ(found, model.count(key) == 1) << key;
            if (found) {
                ASSERT_EQ(v, model[key]) << key;
            }
        }
        max_buckets = std::max(max_buckets, Buckets(ctx).size());
        // The full comparison walks the whole store, so it runs every 1500 steps, 8 times in all.
        if (step % 1500 == 0) {
            SCOPED_TRACE(step);
            kvstest::ExpectBucketInvariants(ctx);
            ASSERT_EQ(qz_kvs_size(ctx), model.size());
            auto walked = Walk(ctx);
            // The model is a std::map and lists its keys in order, so a hash store's walk has to
            // be sorted before the two can be equal.
            if (!Ordered())
                std::sort(walked.begin(), walked.end());
            ASSERT_EQ(walked, kvstest::EntriesOf(model));
            for (kvs_bucket_t *b : Buckets(ctx))
                EXPECT_LE(b->items_size, 2 * ctx->bucket_size);
        }
    }
    // Guards the test itself: with few buckets, the run would hardly have exercised splits.
    EXPECT_GT(max_buckets, 5u);
    // Removing everything merges and drops every bucket.
    for (const auto &kv : model)
        ASSERT_EQ(qz_kvs_remove(ctx, kv.first.c_str()), 1);
    EXPECT_EQ(ctx->buckets->first, nullptr);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, SplitMakesTwoNewBucketsLowerKeysFirst)
{
    qz_kvs_ctx *ctx = Make(GetParam(), 65536);
    // With overhead this entry takes 40026 bytes and fits alone. Adding "b" with 30026 makes
    // 70052, above 65536, which forces the split.
    Put(ctx, "a", std::string(40000, 'a'));
    EXPECT_EQ(BucketIds(ctx), std::vector<uint32_t>{1});
    // The second entry is more than half of the total: one entry each.
    Put(ctx, "b", std::string(30000, 'b'));
    // Bucket 1 is gone: a split gives both halves new ids instead of keeping the old one for
    // either.
    ASSERT_EQ(BucketIds(ctx), (std::vector<uint32_t>{2, 3}));
    EXPECT_STREQ(ctx->buckets->first->min_key->buf, "a");
    EXPECT_STREQ(ctx->buckets->last->min_key->buf, "b");
    EXPECT_EQ(ctx->buckets->first->num_of_items, 1u);
    EXPECT_EQ(ctx->last_bucket_id, 3u);
    // Routing: below the first bucket's smallest key goes to the first; a
    // key equal to the next one's smallest goes there.
    Put(ctx, "0", "");
    // This replaces the existing "b", so the last bucket still counts 1, while "0" has raised the
    // first one to 2.
    Put(ctx, "b", "short");
    EXPECT_EQ(ctx->buckets->first->num_of_items, 2u);
    EXPECT_EQ(ctx->buckets->last->num_of_items, 1u);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, MergeThresholdAndDirection)
{
    // With 65536-byte buckets two neighbours merge below (2 * 65536) / 3.
    const uint32_t threshold = 2 * 65536 / 3;
    // The entries of both buckets add up to threshold + sum_offset once "c" is removed. With
    // second_in_prev, bucket 2 holds an extra entry "a2", which makes the counts unequal.
    struct Case {
        bool second_in_prev;
        int sum_offset;
        std::vector<uint32_t> want_ids;
    };
    static const Case cases[] = {
        {false, -1, {3}},    // equal counts: the neighbour goes into the bucket that lost the entry
        {false, 0, {2, 3}},  // at the threshold itself: no merge
        {true, -1, {2}},     // the bucket with fewer entries goes into the other
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sum_offset);
        qz_kvs_ctx *ctx = Make(GetParam(), 65536);
        // The two large values are there to force the split into buckets 2 and 3; "a" is shrunk
        // afterwards to reach the wanted sum.
        Put(ctx, "a", std::string(40000, 'a'));
        Put(ctx, "b", std::string(30000, 'b'));
        ASSERT_EQ(BucketIds(ctx), (std::vector<uint32_t>{2, 3}));
        uint32_t prev_rest = 0;
        if (c.second_in_prev) {
            Put(ctx, "a2", "");
            prev_rest = 24 + 3;
        }
        Put(ctx, "c", "");  // into bucket 3, removed below
        uint32_t b_size = 24 + 2 + 30000;
        // The threshold is 43690. In the first case "a" gets 43690 - 1 - 30026 = 13663 bytes, for
        // a sum of 43689, just below it. The offset of -1 is converted to unsigned, and the
        // wrapping addition still yields the right result.
        uint32_t a_size = threshold + c.sum_offset - b_size - prev_rest;
        // Subtracting 26 leaves the value's length without the entry's overhead. While "c" is
        // present the sum is 26 bytes higher, 43715 in the first case, so it is still above the
        // threshold.
        Put(ctx, "a", std::string(a_size - 26, 'a'));  // shorter: in place, no merge yet
        ASSERT_EQ(BucketIds(ctx), (std::vector<uint32_t>{2, 3}));
        // The removal triggers the merge check, with bucket 3 as the one that lost an entry.
        ASSERT_EQ(qz_kvs_remove(ctx, "c"), 1);
        EXPECT_EQ(BucketIds(ctx), c.want_ids);
        EXPECT_EQ(qz_kvs_size(ctx), c.second_in_prev ? 3u : 2u);
        EXPECT_TRUE(Get(ctx, "a", nullptr));
        EXPECT_TRUE(Get(ctx, "b", nullptr));
        kvstest::ExpectBucketInvariants(ctx);
        qz_kvs_ctx_destroy(&ctx, 0);
    }
}

TEST_P(MemoryStoreKinds, IteratesAcrossBuckets)
{
    qz_kvs_ctx *ctx = Make(GetParam(), 65536);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; i++)
        keys.push_back("k" + std::to_string(i));
    std::vector<std::string> shuffled = keys;
    // Inserting in shuffled order makes the sorted walk a result of the store's ordering, not of
    // the order of the puts.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));
    for (const std::string &k : shuffled)
        Put(ctx, k, std::string(40, 'v'));
    // The order is by bytes, not by number: "k10" comes before "k2".
    std::sort(keys.begin(), keys.end());
    ASSERT_GT(Buckets(ctx).size(), 2u);

    std::vector<std::string> forward;
    for (const auto &kv : Walk(ctx))
        forward.push_back(kv.first);
    qz_kvs_it *it = qz_kvs_it_create(ctx);
    // A hash store can only be walked forward. Last, prev and find return null even though the
    // store has entries and "k1" is among them.
    if (!Ordered()) {
        std::sort(forward.begin(), forward.end());
        EXPECT_EQ(forward, keys);
        Put(ctx, "zzz", "x");
        ASSERT_NE(qz_kvs_it_first(it), nullptr);
        EXPECT_EQ(qz_kvs_it_last(it), nullptr);
        EXPECT_EQ(qz_kvs_it_prev(it), nullptr);
        EXPECT_EQ(qz_kvs_it_find(it, "k1"), nullptr);
        // This branch returns early, so it has to release the iterator and the store itself.
        qz_kvs_it_destroy(&it);
        qz_kvs_ctx_destroy(&ctx, 0);
        return;
    }
    EXPECT_EQ(forward, keys);

    std::vector<std::string> backward;
    for (qz_kvs_item *item = qz_kvs_it_last(it); item != nullptr; item = qz_kvs_it_prev(it))
        backward.push_back(item->key);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, keys);
    EXPECT_EQ(qz_kvs_it_prev(it), nullptr);  // again after the start: still nothing

    // A found key goes on with the key after it, across a bucket border too.
    kvs_bucket_t *second = ctx->buckets->first->next;
    // The second bucket's smallest key is found in the sorted list, and the key just before it is
    // the last one in the first bucket.
    std::string last_of_first = *(std::lower_bound(keys.begin(), keys.end(), second->min_key->buf) - 1);
    qz_kvs_item *found = qz_kvs_it_find(it, last_of_first.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, last_of_first);
    EXPECT_STREQ(qz_kvs_it_next(it)->key, second->min_key->buf);

    // A miss stands on nothing; the next step starts the next bucket.
    std::string missing = std::string(ctx->buckets->first->min_key->buf) + "~";
    // No generated key contains "~", so this lookup has to miss.
    EXPECT_EQ(qz_kvs_it_find(it, missing.c_str()), nullptr);
    EXPECT_STREQ(qz_kvs_it_next(it)->key, second->min_key->buf);
    // This key sorts after every stored one, so no bucket is left to step into, and repeating the
    // step changes nothing.
    EXPECT_EQ(qz_kvs_it_find(it, "zzz-past-the-end"), nullptr);
    EXPECT_EQ(qz_kvs_it_next(it), nullptr);
    EXPECT_EQ(qz_kvs_it_next(it), nullptr);

    ASSERT_NE(qz_kvs_it_first(it), nullptr);
    while (qz_kvs_it_next(it) != nullptr) {
    }
    EXPECT_EQ(qz_kvs_it_next(it), nullptr);
    // Having run off the end, the iterator stands on nothing; stepping back doesn't return to the
    // last entry.
    EXPECT_EQ(qz_kvs_it_prev(it), nullptr);
    qz_kvs_it_destroy(&it);
    EXPECT_EQ(it, nullptr);
    // The first call set the pointer to null, and destroying a null iterator is accepted.
    qz_kvs_it_destroy(&it);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, EmptyStoreIteration)
{
    qz_kvs_ctx *ctx = Make(GetParam());
    // An iterator can be created before there is any bucket, and each positioning call then has to
    // return null.
    qz_kvs_it *it = qz_kvs_it_create(ctx);
    EXPECT_EQ(qz_kvs_it_first(it), nullptr);
    EXPECT_EQ(qz_kvs_it_next(it), nullptr);
    EXPECT_EQ(qz_kvs_it_last(it), nullptr);
    EXPECT_EQ(qz_kvs_it_find(it, "a"), nullptr);
    qz_kvs_it_destroy(&it);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(MemoryStoreKinds, NeverTouchesTheDisk)
{
    qz_kvs_ctx *ctx = Make(GetParam(), 65536);
    // Entries take 59 to 63 bytes, over a megabyte together. That makes more than 3 buckets, the
    // limit on containers this store was created with, and still none may be unloaded.
    for (int i = 0; i < 20000; i++)
        Put(ctx, "key" + std::to_string(i), std::string(30, 'x'));
    ASSERT_GT(Buckets(ctx).size(), 3u);
    for (kvs_bucket_t *b : Buckets(ctx)) {
        EXPECT_NE(b->container, nullptr);  // never unloaded
        EXPECT_EQ(b->dirty, 1u);           // never saved
        EXPECT_EQ(b->storage_name, nullptr);
    }
    // An explicit sync and a destroy with 1 instead of 0 must both leave the cache directory
    // uncreated and the temporary one empty.
    qz_kvs_sync(ctx);
    qz_kvs_ctx_destroy(&ctx, 1);
    EXPECT_FALSE(kvstest::Exists(cachedir_));
    EXPECT_TRUE(kvstest::DirEntries(tmp_.path()).empty());
}

TEST_P(MemoryStoreKinds, KeysWithoutData)
{
    qz_kvs_ctx *ctx = Make(GetParam(), 1048576);
    int failures = qzhost_assertion_failures();
    for (const char *k : {"/b", "/a", "/c"})
        qz_kvs_put(ctx, k, nullptr, 0);
    std::vector<std::string> keys;
    for (const auto &kv : Walk(ctx))
        keys.push_back(kv.first);
    // Null data with length 0 is a valid entry for the ordered kinds, which return the keys sorted
    // and report nothing. The hash kind reports an assertion failure and stores nothing.
    if (Ordered()) {
        // The integrity monitor's in-memory key lists rely on this.
        EXPECT_EQ(keys, (std::vector<std::string>{"/a", "/b", "/c"}));
        EXPECT_EQ(qzhost_assertion_failures(), failures);
    } else {
        // Refused; the first put leaves no empty bucket behind.
        EXPECT_TRUE(keys.empty());
        EXPECT_EQ(ctx->buckets->first, nullptr);
        EXPECT_GT(qzhost_assertion_failures(), failures);
    }
    qz_kvs_ctx_destroy(&ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemoryStoreKinds, ::testing::ValuesIn(kvstest::kKinds));

}  // namespace
