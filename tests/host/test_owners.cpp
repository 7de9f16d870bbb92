/* The owners of qz/own.h, and value copies that run out of memory part-way. */
#include "fail_alloc.h"
#include "core_helpers.h"

#include "qz/own.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Checks owning wrappers by counting what is released and when. The pool tests count destructor or
// cleanup runs in an int that lives outside the pool, and the stream test compares return codes
// with the started flag. The clone test takes a nested value and repeats the clone with the first
// allocation failing, then the second and so on, until a run meets no failure. After each failed
// run the live heap must be back at its earlier size.
TEST(Owners, PoolPlacementRunsTheDestructorWithThePool)
{
    struct Counted {
        int *destroyed;
        std::string text;  // a member that owns heap memory
        explicit Counted(int *d) : destroyed(d), text(100, 'x') {}
        ~Counted() { ++*destroyed; }
    };
    // Clearing ends the objects but keeps the pool, while resetting the guard ends the pool too.
    // Either way, two objects must bring the count to exactly 2.
    for (bool clear : {false, true}) {
        int destroyed = 0;
        qz::pool_guard pool = qz::child_pool(nullptr);
        Counted *a = qz::pool_new<Counted>(pool.get(), &destroyed);
        Counted *b = qz::pool_new<Counted>(pool.get(), &destroyed);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(destroyed, 0);
        if (clear)
            apr_pool_clear(pool.get());
        else
            pool.reset();
        EXPECT_EQ(destroyed, 2);
    }
}

TEST(Owners, ReleasedPoolOutlivesItsGuard)
{
    apr_pool_t *kept = nullptr;
    int destroyed = 0;
    {
        qz::pool_guard pool = qz::child_pool(nullptr);
        // The count below does not cover this object: if its destructor did not run, only a leaked
        // int would show it.
        qz::pool_new<std::unique_ptr<int>>(pool.get(), std::make_unique<int>(7));
        apr_pool_cleanup_register(
            pool.get(), &destroyed,
            [](void *d) {
                ++*static_cast<int *>(d);
                return APR_SUCCESS;
            },
            apr_pool_cleanup_null);
        // From here the guard is empty and kept is the only handle, so the pool has to be
        // destroyed by hand after the block.
        kept = pool.release();
        EXPECT_FALSE(pool);
    }
    EXPECT_EQ(destroyed, 0);
    apr_pool_destroy(kept);
    EXPECT_EQ(destroyed, 1);
}

TEST(Owners, StreamEndsOnlyWhatStarted)
{
    qz::zstream z;
    EXPECT_FALSE(z.started());
    EXPECT_EQ(z.end(), Z_OK);
    // 15 is zlib's largest window, 32 KB, and the added 32 makes it detect a zlib or gzip header
    // by itself.
    ASSERT_EQ(z.inflate_init(15 + 32), Z_OK);
    EXPECT_TRUE(z.started());
    // Starting again ends the first stream: one end per init, never two.
    ASSERT_EQ(z.deflate_init(Z_DEFAULT_COMPRESSION, 15), Z_OK);
    EXPECT_EQ(z.end(), Z_OK);
    EXPECT_FALSE(z.started());
}

/* A map holding arrays, maps, strings and binary values, nested. */
qz::value_ptr NestedValue()
{
    qz::value_ptr map(qz_value_new_map());
    qz::value_ptr s(qz_value_new_string_n("bee", 3));
    qz_value_map_set(map.get(), s.get(), "b");
    qz::value_ptr arr(qz_value_new_array());
    for (int i = 0; i < 6; i++) {
        qz::value_ptr n(qz_value_new_integer(i));
        qz_value_array_push(arr.get(), n.get());
    }
    qz::value_ptr inner(qz_value_new_map());
    qz_value_t bin{};
    bin.type = QZ_VALUE_TYPE_BINARY;
    bin.defined = 1;
    uint8_t bytes[] = {1, 2, 3};
    bin.v.binary.data = bytes;
    bin.v.binary.len = 3;
    qz_value_map_set(inner.get(), &bin, "x");
    qz_value_map_set(inner.get(), s.get(), "y");
    qz_value_array_push(arr.get(), inner.get());
    qz_value_map_set(map.get(), arr.get(), "a");
    qz::value_ptr deeper(qz_value_new_array());
    // arr is complete by now, inner map included, so the same content is reached directly under
    // "a" and one level deeper under "c".
    qz_value_array_push(deeper.get(), arr.get());
    qz_value_map_set(map.get(), deeper.get(), "c");
    return map;
}

std::string Text(const qz_value_t *v)
{
    qz::malloc_ptr<char> text(qz_value_to_string(v));
    return text != nullptr ? text.get() : "(none)";
}

TEST(ValueClone, FailingAtAnyAllocationLeavesNothingBehind)
{
    qz::value_ptr src = NestedValue();
    qz::value_ptr array(qz_value_clone(nullptr, qz_value_map_get(src.get(), "a")));
    const qz_value_t *sources[] = {src.get(), array.get()};
    // The first daemon exception sets up what every later one reuses.
    EXPECT_TRUE(qztest::raised([] { QZ_THROW(APR_ENOMEM, "warm-up"); }).has_value());
    for (const qz_value_t *from : sources) {
        for (bool into_existing : {false, true}) {
            SCOPED_TRACE(std::string(qz_value_type_to_string(from->type)) + (into_existing ? ", into a value" : ""));
            // If a clone needs 20 allocations, runs 1 to 20 each fail at a different one, and run
            // 21 succeeds and ends the loop.
            unsigned long nth = 1;
            for (;; nth++) {
                qz_value_t dst_storage{};
                qz_value_t *dst = into_existing ? &dst_storage : nullptr;
                qz_value_t *copy = nullptr;
                size_t before = qztest::LiveHeapBytes();
                unsigned long failed = 0;
                std::optional<std::string> raised;
                {
                    qztest::AllocFailureScope scope;
                    qztest::FailNthAllocation(nth);
                    raised = qztest::raised([&] { copy = qz_value_clone(dst, from); });
                    // Read inside the scope, which covers just the clone and this count, so that
                    // allocations made by the checks below come after it.
                    failed = qztest::FailedAllocations();
                }
                if (failed == 0) {
                    ASSERT_FALSE(raised.has_value()) << *raised;
                    EXPECT_EQ(Text(copy), Text(from));
                    if (into_existing)
                        qz_value_kill(copy);
                    else
                        qz_value_free(copy);
                    break;
                }
                EXPECT_TRUE(raised.has_value()) << "allocation " << nth;
                // The message may own heap memory, which would look like a leak in the comparison
                // that follows.
                raised.reset();
                EXPECT_EQ(qztest::LiveHeapBytes(), before) << "allocation " << nth;
                if (into_existing) {
                    // The destination was zeroed before the call, so a type other than 0 would be
                    // a half-made copy that a caller could take for a value.
                    EXPECT_EQ(dst_storage.type, 0) << "allocation " << nth;
                }
            }
            EXPECT_GT(nth, 10u);  // the walk went through the nested copies
        }
    }
}

}  // namespace
