// Per-client statistics: updates, the sorted copy and the bound on clients.
#define QZ_LOGMODULE 3
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "qz/client_stat.h"
#include "qz/host.h"
#include "test_ssl_helpers.h"

namespace {

using Entry = std::tuple<std::string, int64_t, int64_t>;

std::vector<Entry> Entries(const apr_array_header_t *arr)
{
    std::vector<Entry> out;
    for (int i = 0; i < arr->nelts; i++) {
        const auto *e = APR_ARRAY_IDX(arr, i, const qz_client_stat_entry_t *);
        out.emplace_back(e->id, e->max, e->total);
    }
    return out;
}

struct Update {
    const char *id;
    int64_t value, amount;
};

TEST(ClientStat, UpdatesGiveTheLargestValueAndTheSum)
{
    struct Case {
        const char *label;
        std::vector<Update> updates;
        std::vector<Entry> want;
    };
    const Case cases[] = {
        {"empty table", {}, {}},
        {"max and total per client, sorted by id",
         {{"b", 7, 2}, {"a", 5, 10}, {"a", 3, 1}},
         {{"a", 5, 11}, {"b", 7, 2}}},
        {"a larger value replaces max", {{"a", 1, 1}, {"a", 9, 1}, {"a", 4, 1}}, {{"a", 9, 3}}},
        {"negative values and amounts", {{"n", -5, -2}, {"n", -9, 3}}, {{"n", -5, 1}}},
        {"byte order, not locale order",
         {{"b", 0, 0}, {"B", 0, 0}, {"a", 0, 0}, {"", 0, 0}},
         {{"", 0, 0}, {"B", 0, 0}, {"a", 0, 0}, {"b", 0, 0}}},
        {"the sum wraps instead of overflowing", {{"w", 0, INT64_MAX}, {"w", 0, 1}}, {{"w", 0, INT64_MIN}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        apr_pool_t *pool = qz_pool_create_core();
        qz_client_stat_t *stat = qz_client_stat_new(pool);
        ASSERT_NE(stat, nullptr);
        for (const Update &u : c.updates)
            qz_client_stat_update(stat, u.id, u.value, u.amount);
        EXPECT_EQ(Entries(qz_client_stat_to_array(stat, pool)), c.want);
        apr_pool_destroy(pool);
    }
}

TEST(ClientStat, CopiesOutliveLaterUpdatesAndTheTable)
{
    apr_pool_t *pool = qz_pool_create_core();
    qz_client_stat_t *stat = qz_client_stat_new(pool);
    std::string id = "client-1";
    qz_client_stat_update(stat, id.c_str(), 5, 10);
    id[0] = 'X';  // the table keeps its own copy of the id
    qz_client_stat_update(stat, "client-1", 6, 1);

    // No pool: the array brings its own root pool, which the caller destroys.
    apr_array_header_t *arr = qz_client_stat_to_array(stat, nullptr);
    ASSERT_NE(arr, nullptr);
    qz_client_stat_update(stat, "client-1", 100, 100);
    qz_client_stat_update(stat, "client-2", 1, 1);
    apr_pool_destroy(pool);
    EXPECT_EQ(Entries(arr), (std::vector<Entry>{{"client-1", 6, 11}}));
    apr_pool_destroy(arr->pool);
}

TEST(ClientStat, NewClientsPastTheBoundAreDroppedAndLoggedOnce)
{
    ssltest::LogCapture log;
    apr_pool_t *pool = qz_pool_create_core();
    qz_client_stat_t *stat = qz_client_stat_new(pool);
    for (int i = 0; i < QZ_CLIENT_STAT_MAX_CLIENTS; i++)
        qz_client_stat_update(stat, std::to_string(i).c_str(), i, 1);
    EXPECT_FALSE(log.Has("client statistics are full"));
    qz_client_stat_update(stat, "one-over", 1, 1);
    qz_client_stat_update(stat, "two-over", 1, 1);
    qz_client_stat_update(stat, "0", 1000, 5);  // a known client is still counted
    apr_array_header_t *arr = qz_client_stat_to_array(stat, pool);
    ASSERT_EQ(arr->nelts, QZ_CLIENT_STAT_MAX_CLIENTS);
    const auto *first = APR_ARRAY_IDX(arr, 0, const qz_client_stat_entry_t *);
    EXPECT_STREQ(first->id, "0");
    EXPECT_EQ(first->max, 1000);
    EXPECT_EQ(first->total, 6);
    for (const char *dropped : {"one-over", "two-over"}) {
        bool found = false;
        for (const Entry &e : Entries(arr))
            found |= std::get<0>(e) == dropped;
        EXPECT_FALSE(found) << dropped;
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("client statistics are full (65536 clients), not adding 'one-over'"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("two-over"), std::string::npos) << text;
    apr_pool_destroy(pool);
}

// Client statistics log as log source 2, like the rest of the transport's
// plain TCP code, in their messages and their argument checks alike.
TEST(ClientStat, LogsAsSourceTwo)
{
    ssltest::LogCapture log;
    qz_client_stat_update(nullptr, "a", 1, 1);
    EXPECT_TRUE(log.Has("stat != NULL"));
    EXPECT_EQ(qzhost_log_last_source(), 2);
    EXPECT_EQ(qz_client_stat_to_array(nullptr, nullptr), nullptr);
    EXPECT_EQ(qzhost_log_last_source(), 2);
}

}  // namespace
