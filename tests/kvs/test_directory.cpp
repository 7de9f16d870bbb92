// The store against what may lie in its directory: links and stale files
// where it writes its temporary files, a directory others can write, and
// the files that crashes leave behind.
#include "test_kvs_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using kvstest::BucketFile;
using kvstest::BucketName;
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

namespace fs = std::filesystem;

// Uses lstat so that a symbolic link is reported as a link and not as its target; the S_ISREG
// checks depend on this. The result includes the file type bits, which callers mask off with 07777
// to compare permissions.
mode_t ModeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Fixture for a store named "st" and a path outside its directory that the store must never write
// to. Filled hands its context to the caller, who has to destroy it.
class StoreDirectory : public StoreTest {
protected:
    std::string Dir() const { return StoreDir("st"); }
    std::string Outside() const { return tmp_.path() + "/outside"; }
    // A store "st" with entries in several buckets, synced.
    qz_kvs_ctx *Filled(int n = 400)
    {
        qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "st", 65536, 100, "skiplist");
        // 400 values of 500 bytes make 200000 bytes, more than three buckets of 65536 can hold, so
        // the default store is spread over several bucket files.
        for (int i = 0; i < n; i++)
            Put(ctx, "key" + std::to_string(i), std::string(500, 'v'));
        qz_kvs_sync(ctx);
        return ctx;
    }
};

TEST_F(StoreDirectory, TemporaryFilesAreAlwaysNewAndPrivate)
{
    struct Plant {
        const char *what;
        std::function<void(const std::string &tmp, const std::string &outside)> make;
    };
    // Writing through the first link would overwrite a file outside, and through the second would
    // create one. Reusing the stale file would keep its 0666 mode and, if it were not truncated,
    // its tail as well.
    const Plant plants[] = {
        {"a link to a file outside",
         [](const std::string &tmp, const std::string &outside) {
             WriteFile(outside, "outside");
             ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
         }},
        {"a link to nothing yet outside",
         [](const std::string &tmp, const std::string &outside) {
             ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
         }},
        {"a stale file of mode 0666",
         [](const std::string &tmp, const std::string &) {
             WriteFile(tmp, "stale bytes that are longer than the new file will be");
             ASSERT_EQ(chmod(tmp.c_str(), 0666), 0);
         }},
    };
    // Both the context file and the first bucket file go through a temporary name, so each is
    // planted in turn.
    for (const char *file : {"qzstore", "00000001"}) {
        for (const Plant &plant : plants) {
            SCOPED_TRACE(std::string(file) + ".tmp: " + plant.what);
            fs::remove_all(Dir());
            // An earlier plant may have created the outside file, and the dangling link needs it
            // to be absent.
            fs::remove_all(Outside());
            fs::create_directories(Dir());
            plant.make(Dir() + "/" + file + ".tmp", Outside());
            // Taken after planting, because what matters is whether the sync changes the outside
            // file, not whether one exists.
            bool outside_before = Exists(Outside());
            std::string outside_bytes = outside_before ? ReadFile(Outside()) : "";

            qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool_, "st", 0, 0, "hash");
            Put(ctx, "k", "v");
            // The planted file must not make the sync fail either; it is replaced, not refused.
            EXPECT_EQ(ThrownBy([&] { qz_kvs_sync(ctx); }), "");
            qz_kvs_ctx_destroy(&ctx, 0);

            EXPECT_EQ(Exists(Outside()), outside_before);
            if (outside_before) {
                EXPECT_EQ(ReadFile(Outside()), outside_bytes);
            }
            for (const char *name : {"qzstore", "00000001"}) {
                // Had the planted link been renamed into place, the final name would be a link and
                // fail the regular file check.
                mode_t mode = ModeOf(Dir() + "/" + name);
                EXPECT_TRUE(S_ISREG(mode)) << name;
                EXPECT_EQ(mode & 07777, 0600u) << name;
            }
            // No temporary file may remain once the sync is done.
            EXPECT_EQ(DirEntries(Dir()), (std::vector<std::string>{"00000001", "qzstore"}));
            ctx = qz_kvs_ctx_load(pool_, "st", 0, "hash");
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(Walk(ctx), (kvstest::Entries{{"k", "v"}}));
            qz_kvs_ctx_destroy(&ctx, 1);
        }
    }
}

TEST_F(StoreDirectory, ModeOfAnExistingDirectory)
{
    // Giving a directory to another user takes root, so the refused cases need another setup
    // without it.
    const bool root = geteuid() == 0;
    struct Case {
        const char *what;
        mode_t mode;
        bool other_owner;  // owned by another user (made so only as root)
        bool refused;
    };
    // A directory of one's own is accepted whatever its mode and is tightened to 0700. One owned
    // by somebody else is refused even at 0700, since its owner can still write there.
    const Case cases[] = {
        {"0777, own", 0777, false, false},          {"0755, own", 0755, false, false},
        {"0700, own", 0700, false, false},          {"0770 with the sticky bit, own", 01770, false, false},
        {"0777, another user's", 0777, true, true}, {"0700, another user's", 0700, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = Dir();
        std::string name = "st";
        if (c.other_owner && !root) {
            // Without root, /tmp is a directory others write that cannot be corrected.
            qz_ctx_get()->cachedir = const_cast<char *>("/");
            // A cache directory of "/" and the store name "tmp" combine to "/tmp".
            dir = "/tmp";
            name = "tmp";
        } else {
            fs::remove_all(dir);
            fs::create_directories(dir);
            ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
            if (c.other_owner) {
                ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            }
        }
        mode_t before = ModeOf(dir) & 07777;
        // Create and load must apply the same rule. The load works on the directory as the create
        // before it left it.
        for (bool load : {false, true}) {
            qz_kvs_ctx *ctx = nullptr;
            std::string thrown = ThrownBy([&] {
                ctx = load ? qz_kvs_ctx_load(pool_, name.c_str(), 0, "hash")
                           : qz_kvs_ctx_create(pool_, name.c_str(), 0, 0, "hash");
            });
            if (c.refused) {
                EXPECT_EQ(ctx, nullptr);
                EXPECT_NE(thrown.find("Store directory '" + dir + "' can be written by other users"), std::string::npos)
                    << thrown;
                // A refusal must not have changed the mode on its way out.
                EXPECT_EQ(ModeOf(dir) & 07777, before);
            } else {
                EXPECT_EQ(thrown, "");
                EXPECT_EQ(ModeOf(dir) & 07777, 0700u);
            }
            // The context is null when the call threw, and also when a load found no store in the
            // directory.
            if (ctx != nullptr)
                qz_kvs_ctx_destroy(&ctx, 0);
        }
        // Undoes the switch to "/" so that the next case works under the test's own directory
        // again.
        qz_ctx_get()->cachedir = const_cast<char *>(cachedir_.c_str());
    }
}

// Leftovers of crashes beside a synced store, and whether a load keeps them.
struct Leftover {
    const char *name;
    bool directory;
    bool store_file;  // a file of the store's: a load deletes it unless listed
};

// The bucket numbers near 0xffff are far above the ids a filled store hands out, so they cannot
// clash with a listed bucket. Names count as the store's when they have eight lower-case hex
// digits, which is why the upper-case one stays.
const Leftover kLeftovers[] = {
    {"qzstore.tmp", false, true},  {"00000002.tmp", false, true},
    {"0000fffe", false, true},                                   // a bucket the context file does not list
    {"0000ffff.tmp", false, true}, {"notes.txt", false, false},  // not the store's
    {"0000fffd", true, false},                                   // a directory, whatever its name
    {"0000FFFC", false, false},                                  // not a name the store gives
};

void PlantLeftovers(const std::string &dir)
{
    for (const Leftover &l : kLeftovers) {
        // Each leftover file is a well-formed bucket with the key "zz", so a load that wrongly
        // took one in would show an extra entry in Walk.
        if (l.directory)
            fs::create_directory(dir + "/" + l.name);
        else
            WriteFile(dir + "/" + l.name, BucketFile(Record("zz", "left over")));
    }
}

TEST_F(StoreDirectory, LoadDeletesWhatCrashesLeftAndOnlyThat)
{
    qz_kvs_ctx *ctx = Filled();
    auto want = Walk(ctx);
    // Taken before the leftovers are planted, so it names just the files that must survive the
    // load.
    auto listed = DirEntries(Dir());
    qz_kvs_ctx_destroy(&ctx, 0);
    PlantLeftovers(Dir());

    ctx = qz_kvs_ctx_load(pool_, "st", 100, "skiplist");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Walk(ctx), want);
    // Files of the store's that are not listed must be gone, while foreign files and the directory
    // must still be there.
    for (const Leftover &l : kLeftovers)
        EXPECT_EQ(Exists(Dir() + "/" + l.name), !l.store_file) << l.name;
    for (const std::string &name : listed)
        EXPECT_TRUE(Exists(Dir() + "/" + name)) << name;
    qz_kvs_ctx_destroy(&ctx, 0);
}

TEST_F(StoreDirectory, FailedLoadChangesNoFile)
{
    qz_kvs_ctx *ctx = Filled();
    uint32_t listed = ctx->buckets->first->id;
    qz_kvs_ctx_destroy(&ctx, 0);
    PlantLeftovers(Dir());
    ASSERT_TRUE(fs::remove(Dir() + "/" + BucketName(listed)));  // a listed bucket file is missing
    // Taken after the bucket file was removed, so it holds the leftovers and the remaining
    // buckets. If the load deleted leftovers before it had read all listed buckets, the comparison
    // below would show it.
    auto before = DirEntries(Dir());
    EXPECT_NE(ThrownBy([&] { ctx = qz_kvs_ctx_load(pool_, "st", 100, "skiplist"); }), "");
    EXPECT_EQ(DirEntries(Dir()), before);
}

TEST_F(StoreDirectory, RemovingDestroyLeavesOnlyWhatIsNotTheStores)
{
    for (bool leftovers : {false, true}) {
        SCOPED_TRACE(leftovers ? "with leftovers" : "without");
        fs::remove_all(Dir());
        qz_kvs_ctx *ctx = Filled();
        ASSERT_GT(kvstest::Buckets(ctx).size(), 2u);
        // Leaves a change in memory that is not on disk, which the removing destroy must discard
        // without writing files back.
        Put(ctx, "unsynced", "x");
        if (leftovers)
            PlantLeftovers(Dir());
        qz_kvs_ctx_destroy(&ctx, 1);
        std::vector<std::string> want;
        if (leftovers) {
            for (const Leftover &l : kLeftovers)
                if (!l.store_file)
                    want.push_back(l.name);
        }
        // The table is not in name order, while the directory listing it is compared with is
        // sorted.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(DirEntries(Dir()), want);
        // With the context file gone, a load finds no store and returns null without throwing.
        EXPECT_EQ(qz_kvs_ctx_load(pool_, "st", 100, "skiplist"), nullptr);
    }
}

TEST_F(StoreDirectory, RemovingDestroyNeverRewritesTheContextFile)
{
    qz_kvs_ctx *ctx = Filled();
    // With several buckets, a destroy that updated the context file as it dropped them would have
    // cause to write it.
    ASSERT_GT(kvstest::Buckets(ctx).size(), 2u);
    // Any write of the context file would now fail.
    ASSERT_TRUE(fs::create_directory(Dir() + "/qzstore.tmp"));
    EXPECT_EQ(ThrownBy([&] { qz_kvs_ctx_destroy(&ctx, 1); }), "");
    EXPECT_EQ(ctx, nullptr);
    // The planted directory is not a file of the store's, so it is left behind as the sole entry.
    EXPECT_EQ(DirEntries(Dir()), (std::vector<std::string>{"qzstore.tmp"}));
}

}  // namespace
