// Procedure arguments evaluated into request paths and headers.
#include "http_test_util.h"

#include "qz/expr.h"
#include "core_helpers.h"

#include <gtest/gtest.h>

#include <list>

namespace {

// Parses expression texts into a linked argument list with an evaluation context, which the tests
// hand to the header and path evaluators. An Args owns the pool its expressions are parsed into,
// so its list and context may be used only while it lives. The tests check the return value or the
// exact error raised, and that a refused argument leaves the headers or the path as they were.
struct Args {
    explicit Args(std::initializer_list<const char *> texts)
    {
        pool = qz_pool_create_core();
        for (const char *t : texts) {
            qz_expr_t *e = qz_expr_parse(nullptr, t, pool, "t.conf", 1, 0);
            EXPECT_NE(e, nullptr) << t;
            nodes.push_back(qz_expr_arg_t{nullptr, e});
        }
        qz_expr_arg_t *prev = nullptr;
        // The nodes sit in a std::list, whose elements keep their addresses, so these pointers
        // stay valid. Without texts, first and last stay null and count stays 0.
        for (auto &n : nodes) {
            if (prev != nullptr)
                prev->next = &n;
            else
                list.first = &n;
            prev = &n;
            list.count++;
        }
        list.last = prev;
        qz_expr_eval_ctx_make(&ctx, nullptr, &module, nullptr);
    }
    ~Args() { apr_pool_destroy(pool); }
    apr_pool_t *pool;
    std::list<qz_expr_arg_t> nodes;
    qz_expr_list_t list{};
    qz_module_t module{};
    qz_expr_eval_ctx_t ctx{};
};

TEST(HttpExpr, AddHeader)
{
    struct Case {
        std::initializer_list<const char *> args;
        const char *error;  // nullptr: accepted
    };
    // The inner quotes belong to the expression source: "\"b\"" is a string, while 1 is a number.
    // The doubled backslashes leave \r\n for the expression parser to turn into the 0x0D that the
    // error reports.
    const Case cases[] = {
        {{"\"X-A\"", "\"b\""}, nullptr},
        {{"\"X-A\"", "\"\""}, nullptr},
        {{"undef", "\"b\""}, "name is undef"},
        {{"\"X-A\"", "undef"}, "value is undef"},
        {{"1", "\"b\""}, "string type required for 'name'"},
        {{"\"\"", "\"b\""}, "non-empty string required for 'name'"},
        {{"\"X-A\"", "2"}, "string type required for 'value'"},
        {{"\"X A\"", "\"b\""}, "Invalid character (0x20) in HTTP header name"},
        {{"\"X-A\"", "\"b\\r\\nX-Evil: 1\""}, "Invalid character (0x0D) in HTTP header value"},
        {{"\"content-length\"", "\"5\""}, "'Content-Length' is written by the HTTP layer and cannot be added"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(*c.args.begin());
        Args a(c.args);
        qz_http_headers_t h{};
        auto err = qztest::raised([&] { qz_expr_eval_add_http_header(&a.ctx, &h, &a.list); });
        if (c.error == nullptr) {
            EXPECT_FALSE(err) << *err;
            ASSERT_NE(h.first, nullptr);
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(*err, c.error);
            EXPECT_EQ(h.first, nullptr);
        }
        qz_http_headers_clear(&h);
    }
    Args same({"\"X-A\"", "\"b\""});
    qz_http_headers_t h{};
    // The result is 1 when the header was added and 0 when the same name and value are already
    // there.
    EXPECT_EQ(qz_expr_eval_add_http_header(&same.ctx, &h, &same.list), 1);
    EXPECT_EQ(qz_expr_eval_add_http_header(&same.ctx, &h, &same.list), 0);
    qz_http_headers_clear(&h);
}

TEST(HttpExpr, SetRequestPath)
{
    qz_http_path_t *path = nullptr;
    Args api({"\"api\""});
    EXPECT_EQ(qz_expr_eval_set_http_request_path(&api.ctx, &path, &api.list), 1);
    // The missing leading slash is supplied, so "api" becomes "/api"; setting the same path again
    // gives 0.
    EXPECT_STREQ(path->str->buf, "/api");
    EXPECT_EQ(qz_expr_eval_set_http_request_path(&api.ctx, &path, &api.list), 0);
    Args undef({"undef"});
    EXPECT_EQ(qztest::raised([&] { qz_expr_eval_set_http_request_path(&undef.ctx, &path, &undef.list); }),
              "path is undef");
    Args number({"42"});
    EXPECT_EQ(qztest::raised([&] { qz_expr_eval_set_http_request_path(&number.ctx, &path, &number.list); }),
              "string type required for 'path'");
    // The two refused calls above left the earlier path in place.
    EXPECT_STREQ(path->str->buf, "/api");
    qz_http_path_release(path);
}

}  // namespace
