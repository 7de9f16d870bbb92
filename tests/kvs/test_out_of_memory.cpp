// Loads that run out of memory, and files that would make a load allocate
// more than any bucket can hold.
#include "fail_alloc.h"
#include "test_kvs_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <apr_allocator.h>

namespace {

using kvstest::BucketFile;
using kvstest::CtxFile;
using kvstest::Record;
using kvstest::StoreTest;
using kvstest::ThrownBy;
using kvstest::U32;
using kvstest::WriteFile;

class OutOfMemory : public StoreTest {
protected:
    std::string Dir() const { return StoreDir("st"); }
};

TEST_F(OutOfMemory, LoaderNamesTheFileBeforeItReleasesTheStore)
{
    // A pool whose memory goes back to the heap at once, so that a read of
    // a released store is a read of freed memory.
    apr_allocator_t *allocator = nullptr;
    ASSERT_EQ(apr_allocator_create(&allocator), APR_SUCCESS);
    apr_allocator_max_free_set(allocator, 1);
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create_ex(&pool, nullptr, nullptr, allocator), APR_SUCCESS);
    apr_allocator_owner_set(allocator, pool);

    const uint32_t count = 1001;  // the id list is the one block of 4004 bytes
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i <= count; i++)
        ids.push_back(i);
    std::filesystem::create_directories(Dir());
    WriteFile(Dir() + "/qzstore", CtxFile(65536, count, "st", ids));

    std::string thrown;
    {
        qztest::AllocFailureScope scope;
        qztest::FailAllocationsOf(4 * count);
        thrown = ThrownBy([&] { qz_kvs_ctx_load(pool, "st", 0, "hash"); });
        EXPECT_EQ(qztest::FailedAllocations(), 1u);
    }
    EXPECT_EQ(thrown, "Storage ctx file '" + Dir() + "/qzstore' does not fit in memory");
    apr_pool_destroy(pool);
}

TEST_F(OutOfMemory, BucketFileLargerThanAnyBucketIsRefusedBeforeItIsRead)
{
    const uint32_t bucket_size = 65536;
    const uint64_t largest = 4 + 2 * uint64_t{bucket_size};
    struct Case {
        const char *what;
        uint64_t size;  // with a size field that matches
        bool sparse;    // only the size field is written
        bool loads;
    };
    const Case cases[] = {
        {"as large as a bucket can be", largest, false, true},
        {"one byte more", largest + 1, false, false},
        {"3 GiB, sparse", uint64_t{3} << 30, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dir());
        std::filesystem::create_directories(Dir());
        WriteFile(Dir() + "/qzstore", CtxFile(bucket_size, 1, "st", {1}));
        std::string bucket = Dir() + "/00000001";
        if (c.sparse) {
            WriteFile(bucket, U32(static_cast<uint32_t>(c.size)));
            ASSERT_EQ(truncate(bucket.c_str(), static_cast<off_t>(c.size)), 0);
        } else {
            // One entry whose value fills the file.
            WriteFile(bucket, BucketFile(Record("k", std::string(c.size - 4 - 4 - 2 - 4, 'v'))));
            ASSERT_EQ(std::filesystem::file_size(bucket), c.size);
        }
        qz_kvs_ctx *ctx = nullptr;
        std::string thrown;
        {
            // A refused file gets no allocation of anything like its size.
            qztest::AllocFailureScope scope;
            qztest::FailAllocationsFrom(c.loads ? 0 : 2 * uint64_t{bucket_size});
            thrown = ThrownBy([&] { ctx = qz_kvs_ctx_load(pool_, "st", 0, "hash"); });
            EXPECT_EQ(qztest::FailedAllocations(), 0u);
        }
        if (c.loads) {
            EXPECT_EQ(thrown, "");
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(qz_kvs_size(ctx), 1u);
            qz_kvs_ctx_destroy(&ctx, 0);
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(thrown, "File '" + bucket + "' is not valid for a bucket.");
        }
    }
}

}  // namespace
