// The generic stack: copies it owns, last in first out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack.h"

namespace {

// Texts in the order recording_destroy received them. It outlives a single test, so SetUp empties
// it.
std::vector<std::string> g_released;

// Destroy callback for stacks of C strings: it reads data up to the terminating NUL, so binary
// blocks must not go through it. The text is copied into g_released before free, since data is
// gone afterwards.
void recording_destroy(qz_stack_elem *e)
{
    g_released.emplace_back(static_cast<const char *>(e->data));
    free(e->data);
    e->data = nullptr;
}

class Stack : public ::testing::Test {
protected:
    void SetUp() override
    {
        apr_initialize();
        // A null parent makes this a root pool, so it lives until TearDown destroys it.
        apr_pool_create(&pool, nullptr);
        g_released.clear();
    }
    void TearDown() override { apr_pool_destroy(pool); }
    apr_pool_t *pool = nullptr;
};

TEST_F(Stack, EmptyStackHasNothingToGive)
{
    qz_stack *s = qz_stack_create(pool, nullptr, nullptr);
    EXPECT_EQ(qz_stack_peek(s), nullptr);
    qz_stack_pop(s);
    EXPECT_EQ(qz_stack_size(s), 0u);
    EXPECT_EQ(qz_stack_isempty(s), 1);
    qz_stack_destroy(&s);
    EXPECT_EQ(s, nullptr);
    // s is already null here, so this passes the address of a null pointer; the next call passes a
    // null address.
    qz_stack_destroy(&s);
    qz_stack_destroy(nullptr);
}

TEST_F(Stack, PushedTextIsACopyTakenLastInFirstOut)
{
    qz_stack *s = qz_stack_create(pool, nullptr, nullptr);
    char text[] = "first";
    qz_stack_push_str(s, text);
    qz_stack_push_str(s, "second");
    // Changes the caller's buffer after the push: a stack that kept the pointer would give back
    // "FIRST".
    strcpy(text, "FIRST");
    EXPECT_EQ(qz_stack_size(s), 2u);
    EXPECT_EQ(qz_stack_isempty(s), 0);
    std::vector<std::string> taken;
    for (qz_stack_elem *e = qz_stack_peek(s); e != nullptr; e = qz_stack_peek(s)) {
        // The size counts the terminating NUL: 7 for "second", 6 for "first".
        EXPECT_EQ(e->size, strlen(static_cast<const char *>(e->data)) + 1);
        taken.emplace_back(static_cast<const char *>(e->data));
        // Pop only unlinks the element; e stays readable and its data is released by the next
        // call.
        qz_stack_pop(s);
        qz_stack_destroy_element(s, e);
        EXPECT_EQ(e->data, nullptr);
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"second", "first"}));
    qz_stack_destroy(&s);
}

TEST_F(Stack, BinaryBlocksKeepTheirBytes)
{
    qz_stack *s = qz_stack_create(pool, nullptr, nullptr);
    // Zeros at the start and in the middle show that the length given counts, not a terminator.
    const unsigned char block[] = {0, 1, 0, 255};
    qz_stack_elem *e = qz_stack_push(s, block, sizeof(block));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->data, block);
    EXPECT_EQ(memcmp(qz_stack_peek(s)->data, block, sizeof(block)), 0);
    qz_stack_destroy(&s);
}

TEST_F(Stack, ReleaseOrderOfClearAndDestroy)
{
    struct Case {
        const char *name;
        bool clear;
        std::vector<std::string> released;
    };
    const Case cases[] = {
        {"clear releases top first", true, {"c", "b", "a"}},
        {"destroy releases bottom first", false, {"a", "b", "c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so without this the second case would still see the
        // first one's releases.
        g_released.clear();
        qz_stack *s = qz_stack_create(pool, nullptr, recording_destroy);
        for (const char *t : {"a", "b", "c"})
            qz_stack_push_str(s, t);
        if (c.clear) {
            qz_stack_clear(s);
            EXPECT_EQ(qz_stack_isempty(s), 1);
            EXPECT_EQ(g_released, c.released);
            qz_stack_push_str(s, "still usable");
            EXPECT_STREQ(static_cast<const char *>(qz_stack_peek(s)->data), "still usable");
            qz_stack_destroy(&s);
            // The list already holds c, b, a from the clear, so only its last entry belongs to
            // this destroy.
            EXPECT_EQ(g_released.back(), "still usable");
        } else {
            qz_stack_destroy(&s);
            EXPECT_EQ(g_released, c.released);
        }
    }
}

}  // namespace
