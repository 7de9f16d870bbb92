// Stores whose file writes fail part-way (a full disk, a file that cannot be
// written) still load with every entry they had at their last completed
// write, and recover once writing works again.
#include "test_kvs_util.h"

#include <sys/resource.h>

#include <csignal>
#include <set>

namespace {

using kvstest::BucketName;
using kvstest::Buckets;
using kvstest::DirEntries;
using kvstest::Get;
using kvstest::Put;
using kvstest::ReadFile;
using kvstest::StoreTest;
using kvstest::ThrownBy;
using kvstest::Walk;
using kvstest::WriteFile;

using Model = std::map<std::string, std::string>;

class Interrupted : public StoreTest {
protected:
    void TearDown() override
    {
        for (const std::string &b : blockers_)
            std::filesystem::remove_all(b);
        StoreTest::TearDown();
    }
    std::string Dir() const { return StoreDir("st"); }
    // A directory where the store writes a file's temporary copy: the open fails.
    void Block(const std::string &file_name)
    {
        std::string path = Dir() + "/" + file_name + ".tmp";
        ASSERT_TRUE(std::filesystem::create_directory(path));
        blockers_.push_back(path);
    }
    void Unblock()
    {
        for (const std::string &b : blockers_)
            std::filesystem::remove_all(b);
        blockers_.clear();
    }
    qz_kvs_ctx *Fill(const char *kind, Model &model, int n, size_t value_len = 30)
    {
        qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "st", 65536, 100, kind);
        for (int i = 0; i < n; i++) {
            char key[16];
            snprintf(key, sizeof(key), "k%05d", i);
            model[key] = std::string(value_len, 'a' + static_cast<char>(i % 26));
            Put(ctx, key, model[key]);
        }
        return ctx;
    }
    // What a store loaded afresh from the directory would hold after a
    // crash now: loaded from a copy, since a load clears what is not listed.
    Model Loaded(const char *kind)
    {
        Model out;
        std::filesystem::remove_all(StoreDir("crash"));
        std::filesystem::copy(Dir(), StoreDir("crash"), std::filesystem::copy_options::recursive);
        // Released with its pool: nothing is written back.
        apr_pool_t *pool = qz_pool_create_child(pool_);
        qz_kvs_ctx *ctx = qz_kvs_ctx_load(pool, "crash", 100, kind);
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) {
            apr_pool_destroy(pool);
            return out;
        }
        kvstest::ExpectBucketInvariants(ctx);
        auto walked = Walk(ctx);
        for (const auto &kv : walked)
            EXPECT_TRUE(out.emplace(kv.first, kv.second).second) << "seen twice: " << kv.first;
        EXPECT_EQ(qz_kvs_size(ctx), walked.size());
        apr_pool_destroy(pool);
        return out;
    }
    void ExpectNoTemporaryFiles()
    {
        for (const std::string &n : DirEntries(Dir())) {
            bool blocker = false;
            for (const std::string &b : blockers_)
                blocker |= b == Dir() + "/" + n;
            EXPECT_TRUE(blocker || n.find(".tmp") == std::string::npos) << n;
        }
    }

    std::vector<std::string> blockers_;
};

class InterruptedKinds : public Interrupted, public ::testing::WithParamInterface<const char *> {};

TEST_P(InterruptedKinds, FullDiskDuringSync)
{
    Model synced;
    qz_kvs_ctx *ctx = Fill(GetParam(), synced, 4000);
    ASSERT_GT(Buckets(ctx).size(), 2u);
    qz_kvs_sync(ctx);
    auto files = DirEntries(Dir());

    Model now = synced;
    for (auto &kv : now) {
        kv.second = "new";
        Put(ctx, kv.first, kv.second);  // shorter: in place, no split
    }
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;  // every bucket file is larger
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string msg = ThrownBy([&] { qz_kvs_sync(ctx); });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_NE(msg.find("apr_file_write_full"), std::string::npos) << msg;

    EXPECT_EQ(DirEntries(Dir()), files);
    EXPECT_TRUE(Loaded(GetParam()) == synced);
    qz_kvs_sync(ctx);
    EXPECT_TRUE(Loaded(GetParam()) == now);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(InterruptedKinds, FailureBetweenBucketFiles)
{
    Model synced;
    qz_kvs_ctx *ctx = Fill(GetParam(), synced, 4000);
    auto buckets = Buckets(ctx);
    ASSERT_GE(buckets.size(), 3u);
    qz_kvs_sync(ctx);

    // Change the first and the last bucket; the last one's file cannot be written.
    std::string first_key = buckets.front()->min_key->buf;
    std::string last_key = buckets.back()->min_key->buf;
    Put(ctx, first_key, "changed");
    Put(ctx, last_key, "changed");
    Block(BucketName(buckets.back()->id));
    EXPECT_NE(ThrownBy([&] { qz_kvs_sync(ctx); }), "");
    ExpectNoTemporaryFiles();

    Model on_disk = Loaded(GetParam());
    Model expect = synced;
    expect[first_key] = "changed";  // its file was written before the failure
    EXPECT_TRUE(on_disk == expect);

    Unblock();
    qz_kvs_sync(ctx);
    expect[last_key] = "changed";
    EXPECT_TRUE(Loaded(GetParam()) == expect);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(InterruptedKinds, SplitInterrupted)
{
    for (bool block_context : {true, false}) {
        SCOPED_TRACE(block_context ? "context file" : "first new bucket");
        Model synced;
        qz_kvs_ctx *ctx = Fill(GetParam(), synced, 600, 50);
        ASSERT_EQ(Buckets(ctx).size(), 1u);
        uint32_t old_id = ctx->buckets->first->id;
        qz_kvs_sync(ctx);

        Block(block_context ? "qzstore" : BucketName(ctx->last_bucket_id + 1));
        Model now = synced;
        now["zzz"] = std::string(40000, 'z');
        EXPECT_NE(ThrownBy([&] { Put(ctx, "zzz", now["zzz"]); }), "");
        // In memory the split is done; on disk the old bucket still stands.
        EXPECT_EQ(Buckets(ctx).size(), 2u);
        EXPECT_TRUE(kvstest::Exists(Dir() + "/" + BucketName(old_id)));
        ExpectNoTemporaryFiles();
        EXPECT_TRUE(Loaded(GetParam()) == synced);

        Unblock();
        qz_kvs_sync(ctx);
        EXPECT_FALSE(kvstest::Exists(Dir() + "/" + BucketName(old_id)));
        EXPECT_TRUE(Loaded(GetParam()) == now);
        qz_kvs_ctx_destroy(&ctx, 1);
    }
}

TEST_P(InterruptedKinds, MergeInterruptedBeforeTheContextFile)
{
    // Empty one bucket (first, middle, last) until it merges with a neighbour;
    // the merged bucket's file is written, the context file is not.
    for (int target : {0, 1, 2}) {
        SCOPED_TRACE(target);
        Model model;
        qz_kvs_ctx *ctx = Fill(GetParam(), model, 4000);
        auto buckets = Buckets(ctx);
        ASSERT_GE(buckets.size(), 3u);
        qz_kvs_sync(ctx);
        Model synced = model;
        kvs_bucket_t *b = target == 0 ? buckets.front() : target == 1 ? buckets[buckets.size() / 2] : buckets.back();
        std::string lo = b->min_key->buf;
        std::string hi = b->next != nullptr ? b->next->min_key->buf : "~";
        Block("qzstore");
        size_t count = buckets.size();
        std::string msg;
        for (auto it = model.lower_bound(lo); it != model.end() && it->first < hi && msg.empty();) {
            std::string key = it->first;
            it = model.erase(it);
            msg = ThrownBy([&] { qz_kvs_remove(ctx, key.c_str()); });
        }
        ASSERT_NE(msg, "");
        EXPECT_LT(Buckets(ctx).size(), count);
        ExpectNoTemporaryFiles();

        // Nothing twice, nothing of the current entries missing, nothing that
        // was never stored.
        Model on_disk = Loaded(GetParam());
        for (const auto &kv : model)
            EXPECT_EQ(on_disk.count(kv.first), 1u) << kv.first;
        for (const auto &kv : on_disk)
            EXPECT_EQ(synced.count(kv.first), 1u) << kv.first;

        Unblock();
        qz_kvs_sync(ctx);
        EXPECT_TRUE(Loaded(GetParam()) == model);
        qz_kvs_ctx_destroy(&ctx, 1);
    }
}

TEST_P(InterruptedKinds, DroppedBucketInterrupted)
{
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "st", 65536, 0, GetParam());
    Put(ctx, "a", std::string(40000, 'a'));
    Put(ctx, "b", std::string(30000, 'b'));
    ASSERT_EQ(Buckets(ctx).size(), 2u);
    Block("qzstore");
    EXPECT_NE(ThrownBy([&] { qz_kvs_remove(ctx, "b"); }), "");
    EXPECT_EQ(Buckets(ctx).size(), 1u);
    EXPECT_EQ(Loaded(GetParam()).size(), 2u);  // the last written state
    Unblock();
    qz_kvs_sync(ctx);
    EXPECT_EQ(DirEntries(Dir()), (std::vector<std::string>{"00000002", "qzstore"}));
    EXPECT_EQ(Loaded(GetParam()).count("b"), 0u);
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_P(InterruptedKinds, DestroyWhoseSyncFailsKeepsTheStore)
{
    Model model;
    qz_kvs_ctx *ctx = Fill(GetParam(), model, 100);
    Block("qzstore");
    qz_kvs_ctx *held = ctx;
    EXPECT_NE(ThrownBy([&] { qz_kvs_ctx_destroy(&held, 0); }), "");
    ASSERT_EQ(held, ctx);
    EXPECT_TRUE(Get(ctx, "k00042", nullptr));
    Unblock();
    qz_kvs_ctx_destroy(&held, 0);
    EXPECT_EQ(held, nullptr);
    EXPECT_TRUE(Loaded(GetParam()) == model);
}

// A bucket whose file went bad while it was unloaded: the use raises, the
// counts stay, and no later sync overwrites the file with a part of it.
TEST_P(InterruptedKinds, BucketThatFailsToLoadAgain)
{
    Model model;
    qz_kvs_ctx *ctx = Fill(GetParam(), model, 6000);
    qz_kvs_ctx_destroy(&ctx, 0);
    // Loading with room for three leaves the last three in memory.
    ctx = qz_kvs_ctx_load(pool_, "st", 3, GetParam());
    ASSERT_NE(ctx, nullptr);
    auto buckets = Buckets(ctx);
    ASSERT_GE(buckets.size(), 5u);
    kvs_bucket_t *victim = buckets[1];
    ASSERT_EQ(victim->container, nullptr);
    std::string path = victim->storage_name;
    std::string good = ReadFile(path);
    WriteFile(path, good.substr(0, good.size() / 2));
    uint32_t items = victim->num_of_items;
    std::string key = victim->min_key->buf;

    for (int attempt = 0; attempt < 2; attempt++) {
        EXPECT_EQ(ThrownBy([&] { Get(ctx, key, nullptr); }), "File '" + path + "' is not valid for a bucket.");
        EXPECT_EQ(ThrownBy([&] { Put(ctx, key, "x"); }), "File '" + path + "' is not valid for a bucket.");
    }
    EXPECT_EQ(victim->container, nullptr);
    EXPECT_EQ(victim->num_of_items, items);
    EXPECT_STREQ(victim->min_key->buf, key.c_str());
    EXPECT_EQ(qz_kvs_size(ctx), model.size());
    Put(ctx, buckets[0]->min_key->buf, "elsewhere");
    qz_kvs_sync(ctx);
    EXPECT_EQ(ReadFile(path), good.substr(0, good.size() / 2));

    WriteFile(path, good);
    std::string v;
    ASSERT_TRUE(Get(ctx, key, &v));
    EXPECT_EQ(v, model[key]);
    qz_kvs_ctx_destroy(&ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterruptedKinds, ::testing::ValuesIn(kvstest::kKinds));

}  // namespace
