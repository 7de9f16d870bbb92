// The three container kinds, driven through their operation tables on a
// bucket of an in-memory store.
#include "fail_alloc.h"
#include "test_kvs_util.h"

#include <algorithm>
#include <random>
#include <set>

namespace {

using kvstest::StoreTest;
using qztest::HeapInUse;

// Fixture that drives one container kind, named by the test parameter, on a bucket wired up by
// hand instead of one a store made. Tests call the operation table through fns_, and Insert and
// Remove keep num_of_items in step with the container, because Sorted uses that count as the
// length of the array it reads.
class ContainerTest : public StoreTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ctx_ = qz_kvs_ctx_create(pool_, "", 0, 0, GetParam());
        ASSERT_NE(ctx_, nullptr);
        fns_ = &ctx_->fns;
        // The container pointer stays null from the value-initialisation of bucket_. min_key must
        // exist up front, since MinKey reads its buffer even before the first insert.
        bucket_.ctx = ctx_;
        bucket_.pool = qz_pool_create_child(ctx_->pool);
        bucket_.min_key = qz_string_new();
        bucket_.dirty = 1;
    }
    void TearDown() override
    {
        // fns_ points into the context, so the container has to go before the context does. A
        // bucket that never got a container has nothing to destroy.
        if (bucket_.container != nullptr)
            fns_->destroy(&bucket_);
        qz_string_free(bucket_.min_key);
        qz_kvs_ctx_destroy(&ctx_, 0);
        StoreTest::TearDown();
    }
    bool Ordered() const { return strcmp(GetParam(), "hash") != 0; }
    bool IsList() const { return strcmp(GetParam(), "list") == 0; }

    // Counts as the store does: the containers leave that to their caller.
    int Insert(const std::string &key, const std::string &value)
    {
        // The item merely points into the two strings, which are often temporaries that die when
        // the call returns. Later lookups therefore depend on the container having made its own
        // copy.
        qz_kvs_item item{key.c_str(), value.data(), static_cast<uint32_t>(value.size())};
        int r = fns_->insert_item(&bucket_, &item);
        // 1 means an entry was added. A refused duplicate returns 0 and must not be counted, or
        // Sorted would read past the end of its array.
        if (r == 1)
            bucket_.num_of_items++;
        return r;
    }
    int Remove(const std::string &key)
    {
        // A key that is not there returns 0 and leaves the count alone; the count is unsigned and
        // would wrap on an empty bucket.
        int r = fns_->remove_item(&bucket_, key.c_str());
        if (r == 1)
            bucket_.num_of_items--;
        return r;
    }
    std::string MinKey() const { return bucket_.min_key->buf; }
    std::vector<std::string> Sorted()
    {
        std::vector<std::string> out;
        // The caller owns the returned array and frees it, while the items it points to stay with
        // the container. An empty container yields null, which gives an empty result here.
        qz_kvs_item **sorted = fns_->sort(&bucket_);
        for (uint32_t i = 0; sorted != nullptr && i < bucket_.num_of_items; i++)
            out.push_back(sorted[i]->key);
        free(sorted);
        return out;
    }
    std::vector<std::string> Forward()
    {
        std::vector<std::string> out;
        void *it = fns_->it_create(&bucket_);
        fns_->it_first(it);
        // it_next hands back the iterator itself, so it can be nested in it_item. A null item
        // marks the end.
        for (qz_kvs_item *item = fns_->it_item(it); item != nullptr; item = fns_->it_item(fns_->it_next(it)))
            out.push_back(std::string(item->key) + "=" + kvstest::Value(item));
        fns_->it_destroy(&it);
        EXPECT_EQ(it, nullptr);
        return out;
    }

    qz_kvs_ctx *ctx_ = nullptr;
    const kvs_cntr_fns_t *fns_ = nullptr;
    kvs_bucket_t bucket_{};
};

TEST_P(ContainerTest, InsertFindRemoveAndSmallestKey)
{
    EXPECT_EQ(Insert("b", "2"), 1);
    EXPECT_EQ(Insert("a", "1"), 1);
    EXPECT_EQ(Insert("c", "3"), 1);
    EXPECT_EQ(MinKey(), "a");
    for (const char *k : {"a", "b", "c"}) {
        qz_kvs_item *item = fns_->find_item(&bucket_, k);
        ASSERT_NE(item, nullptr) << k;
        EXPECT_STREQ(item->key, k);
    }
    // "bb" falls between "b" and "c", so neither a prefix match nor the nearest neighbour may pass
    // for a hit.
    EXPECT_EQ(fns_->find_item(&bucket_, "bb"), nullptr);
    EXPECT_EQ(Sorted(), (std::vector<std::string>{"a", "b", "c"}));

    struct Step {
        const char *key;
        int removed;
        const char *min_after;
    };
    // The steps share one bucket and depend on their order. Removing "a" moves the smallest key to
    // "b", removing it again changes nothing, removing "c" leaves the minimum alone, and removing
    // "b" empties the bucket and resets the key to "".
    static const Step steps[] = {
        {"zz", 0, "a"}, {"a", 1, "b"}, {"a", 0, "b"}, {"c", 1, "b"}, {"b", 1, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(Remove(s.key), s.removed);
        EXPECT_EQ(MinKey(), s.min_after);
    }
    EXPECT_EQ(fns_->sort(&bucket_), nullptr);
}

TEST_P(ContainerTest, SecondInsertOfAKey)
{
    ASSERT_EQ(Insert("b", "first"), 1);
    Insert("a", "x");
    if (IsList()) {
        // Equal keys are kept, the newer after the older.
        EXPECT_EQ(Insert("b", "second"), 1);
        EXPECT_EQ(Forward(), (std::vector<std::string>{"a=x", "b=first", "b=second"}));
    } else {
        // The other kinds refuse the second insert and keep the first value; they do not overwrite
        // it.
        EXPECT_EQ(Insert("b", "second"), 0);
        EXPECT_EQ(bucket_.num_of_items, 2u);
        EXPECT_EQ(kvstest::Value(fns_->find_item(&bucket_, "b")), "first");
    }
}

TEST_P(ContainerTest, IteratesInKeyOrderBothWays)
{
    std::vector<std::string> keys;
    // 7919 shares no factor with 1000, so the 300 keys are distinct, as the insert check below
    // needs: i = 1 gives k919, i = 2 gives k838. They also differ in length, so the order must be
    // that of strings, with k10 before k9.
    for (int i = 0; i < 300; i++)
        keys.push_back("k" + std::to_string(i * 7919 % 1000));
    std::vector<std::string> shuffled = keys;
    // The fixed seed makes a failing insertion order repeatable.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    for (const std::string &k : shuffled)
        ASSERT_EQ(Insert(k, "v" + k), 1);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expect;
    for (const std::string &k : keys)
        expect.push_back(k + "=v" + k);

    std::vector<std::string> forward = Forward();
    if (!Ordered()) {
        // Hash order is arbitrary, so the result is sorted first. Comparing whole strings would go
        // wrong, because '=' sorts after the digits: "k10=" would come before "k1=", while the
        // plain keys have k1 first.
        std::sort(forward.begin(), forward.end(), [](const std::string &a, const std::string &b) {
            return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
        });
    }
    EXPECT_EQ(forward, expect);
    EXPECT_EQ(Sorted(), keys);

    // The hash kind leaves these table entries null, so a caller has to test them before calling.
    if (!Ordered()) {
        EXPECT_EQ(fns_->it_last, nullptr);
        EXPECT_EQ(fns_->it_prev, nullptr);
        EXPECT_EQ(fns_->it_find, nullptr);
        return;
    }
    void *it = fns_->it_create(&bucket_);
    std::vector<std::string> backward;
    fns_->it_last(it);
    for (qz_kvs_item *item = fns_->it_item(it); item != nullptr; item = fns_->it_item(fns_->it_prev(it)))
        backward.push_back(item->key);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, keys);
    EXPECT_EQ(fns_->it_item(fns_->it_prev(it)), nullptr);  // stays on nothing

    fns_->it_find(it, keys[10].c_str());
    ASSERT_NE(fns_->it_item(it), nullptr);
    EXPECT_EQ(fns_->it_item(it)->key, keys[10]);
    EXPECT_EQ(fns_->it_item(fns_->it_next(it))->key, keys[11]);
    // A failed search leaves the iterator on nothing, not on the nearest key. Stepping from there
    // yields nothing either, yet the iterator still knows its bucket.
    fns_->it_find(it, "k-not-there");
    EXPECT_EQ(fns_->it_item(it), nullptr);
    EXPECT_EQ(fns_->it_item(fns_->it_next(it)), nullptr);
    EXPECT_EQ(fns_->it_bucket(it), &bucket_);
    fns_->it_destroy(&it);
}

TEST_P(ContainerTest, EmptyAndClearedContainers)
{
    // Nothing has been inserted yet, so this iterates a bucket whose container SetUp left null.
    void *it = fns_->it_create(&bucket_);
    fns_->it_first(it);
    EXPECT_EQ(fns_->it_item(it), nullptr);
    EXPECT_EQ(fns_->it_item(fns_->it_next(it)), nullptr);
    fns_->it_destroy(&it);
    EXPECT_EQ(fns_->it_item(nullptr), nullptr);
    EXPECT_EQ(fns_->it_bucket(nullptr), nullptr);
    fns_->it_destroy(&it);  // already NULL

    Insert("a", "1");
    Insert("b", "2");
    fns_->clear(&bucket_);
    // clear does not touch the count, so it is reset by hand, as a store would have to do.
    bucket_.num_of_items = 0;
    EXPECT_EQ(MinKey(), "");
    EXPECT_EQ(fns_->find_item(&bucket_, "a"), nullptr);
    EXPECT_TRUE(Forward().empty());
    EXPECT_EQ(Insert("a", "again"), 1);
    EXPECT_EQ(Forward(), (std::vector<std::string>{"a=again"}));
}

TEST_P(ContainerTest, EntriesWithoutData)
{
    // The failure counter is cumulative, so the checks compare against its value before the
    // insert.
    int failures = qzhost_assertion_failures();
    qz_kvs_item item{"k", nullptr, 0};
    int r = fns_->insert_item(&bucket_, &item);
    if (Ordered()) {
        // The in-memory key lists of the integrity monitor rely on this.
        EXPECT_EQ(r, 1);
        ASSERT_NE(fns_->find_item(&bucket_, "k"), nullptr);
        EXPECT_EQ(fns_->find_item(&bucket_, "k")->data_len, 0u);
        EXPECT_EQ(qzhost_assertion_failures(), failures);
    } else {
        // The hash kind refuses an item with null data, reports one assertion failure and stores
        // nothing.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(fns_->find_item(&bucket_, "k"), nullptr);
        EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
    }
}

TEST_P(ContainerTest, IteratorOfAReplacedContainerStops)
{
    Insert("a", "1");
    Insert("b", "2");
    void *it = fns_->it_create(&bucket_);
    fns_->it_first(it);
    ASSERT_NE(fns_->it_item(it), nullptr);
    // The iterator is still positioned on an entry that this call frees. It has to notice that its
    // container is gone and give null, not follow the old pointer.
    fns_->destroy(&bucket_);
    // Read after destroy, so that what is counted comes from the iterator calls alone.
    int failures = qzhost_assertion_failures();
    EXPECT_EQ(fns_->it_item(it), nullptr);
    EXPECT_EQ(fns_->it_item(fns_->it_next(it)), nullptr);
    EXPECT_GT(qzhost_assertion_failures(), failures);
    fns_->it_destroy(&it);
}

TEST_P(ContainerTest, RemovedEntriesGiveTheirMemoryBack)
{
    // The anchor keeps the container from ever becoming empty, so the loop measures the memory of
    // entries and not of containers being set up again.
    Insert("anchor", "stays");
    const std::string value(1024, 'v');
    // These rounds let pools and heap reach their steady size before the baseline is taken.
    for (int i = 0; i < 200; i++) {
        Insert("churn", value);
        Remove("churn");
    }
    size_t before = HeapInUse();
    for (int i = 0; i < 20000; i++) {
        ASSERT_EQ(Insert("churn", value), 1);
        ASSERT_EQ(Remove("churn"), 1);
    }
    // 20000 copies of 1 KiB would be 20 MiB.
    EXPECT_LT(HeapInUse(), before + (1u << 20));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContainerTest, ::testing::ValuesIn(kvstest::kKinds));

}  // namespace
