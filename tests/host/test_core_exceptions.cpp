// Exercises exceptions raised and caught with the QZ_ macros, the log writer and the global
// context. throw_boom is the usual source: it raises "boom 42" with a chosen status, and a
// handler, the raised helper or a death test then checks what arrives. The log tests make records
// and read them back as text, from a capture or from a file. The tests share one context, so a
// test that changes a field of it sets it back before it ends.
#define QZ_LOGMODULE 3
#include "core_helpers.h"

#include <gtest/gtest.h>

#include <apr_strings.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using qztest::log_capture;
using qztest::raised;

namespace {

[[noreturn]] void throw_boom(apr_status_t status)
{
    QZ_THROW(status, "boom %d", 42);
}

TEST(CoreExceptions, NestedFrameCatchesAndRestoresTheHandlerFirst)
{
    qz_exception_context_t *ctx = qz_get_exception_context();
    ASSERT_EQ(ctx->depth, 0);
    // No depth can be -1, so the check below fails if the inner handler never runs.
    int depth_in_catch = -1;
    bool outer_caught = false;
    QZ_TRY
    {
        QZ_TRY
        {
            throw_boom(0);
        }
        QZ_CATCH(e)
        {
            depth_in_catch = ctx->depth;
            EXPECT_STREQ(qz_exception_get_message(e, 0), "boom 42");
            EXPECT_EQ(e->num_msg, 1);
            EXPECT_NE(std::string(e->file).find("test_core_exceptions.cpp"), std::string::npos);
            EXPECT_STREQ(e->func, "throw_boom");
            // The flag is 1 while a handler body runs and must be back at 0 once both blocks have
            // ended.
            EXPECT_EQ(ctx->caught, 1);
        }
        QZ_END_TRY;
        EXPECT_EQ(ctx->depth, 1);
    }
    QZ_CATCH(e)
    {
        (void)e;
        outer_caught = true;
    }
    QZ_END_TRY;
    EXPECT_EQ(depth_in_catch, 1);  // the inner handler was gone, the outer one in place
    EXPECT_FALSE(outer_caught);
    EXPECT_EQ(ctx->depth, 0);
    EXPECT_EQ(ctx->caught, 0);  // the outer body ended normally
}

TEST(CoreExceptions, RethrowAddsMessageAndKeepsTheOriginal)
{
    const qz_exception_t *seen = nullptr;
    qz_exception_t copy;
    QZ_TRY
    {
        QZ_TRY
        {
            throw_boom(APR_ECONNREFUSED);
        }
        QZ_CATCH(e)
        {
            // The inner handler is already gone here, so this goes to the outer one. The new text
            // is appended: index 0 keeps "boom 42", index 1 gets the addition, and index 2 is past
            // the end and gives null.
            QZ_RETHROW_MSG(e, "while talking to %s", "peer");
        }
        QZ_END_TRY;
    }
    QZ_CATCH(e)
    {
        // Copied by value so that the checks can run after QZ_END_TRY; seen stays null if the
        // outer handler never ran.
        copy = *e;
        seen = &copy;
    }
    QZ_END_TRY;
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->num_msg, 2);
    EXPECT_STREQ(qz_exception_get_message(seen, 0), "boom 42");
    EXPECT_STREQ(qz_exception_get_message(seen, 1), "while talking to peer");
    EXPECT_EQ(qz_exception_get_message(seen, 2), nullptr);
    EXPECT_STREQ(seen->func, "throw_boom");
    EXPECT_EQ(seen->status, APR_ECONNREFUSED);

    // A plain rethrow passes the exception on unchanged.
    auto msg = raised([] {
        QZ_TRY
        {
            throw_boom(0);
        }
        QZ_CATCH(e)
        {
            EXPECT_EQ(e->num_msg, 1);
            QZ_RETHROW(e);
        }
        QZ_END_TRY;
    });
    EXPECT_EQ(msg, "boom 42");
}

TEST(CoreExceptions, RaisedByTheLibraryIsCaughtByTheCaller)
{
    // raised gives nullopt when the lambda ends normally, otherwise the message of the exception
    // that left it.
    EXPECT_EQ(raised([] { qz_value_parse_int("12"); }), std::nullopt);
    auto msg = raised([] { qz_value_parse_int("1.5"); });
    ASSERT_TRUE(msg.has_value());
    EXPECT_NE(msg->find("1.5"), std::string::npos);
    EXPECT_EQ(qz_get_exception_context()->depth, 0);
}

TEST(CoreExceptions, CheckErrCarriesTheCallAndItsStatus)
{
    qz_exception_t got{};
    QZ_TRY
    {
        QZ_CHECKERR(apr_status_t(APR_ENOENT));
    }
    QZ_CATCH(e)
    {
        got = *e;
    }
    QZ_END_TRY;
    EXPECT_EQ(got.status, APR_ENOENT);
    EXPECT_STREQ(got.expr, "apr_status_t(APR_ENOENT)");
    EXPECT_STREQ(qz_exception_get_message(&got, 0), "apr_status_t(APR_ENOENT) failed");
}

TEST(CoreExceptions, LogExceptionWritesOneLineWithWhatItHolds)
{
    log_capture cap;
    qz_exception_t e;
    // Filled in by hand, without a throw, so that file, line and function are fixed values the
    // expected text can name.
    qz_exception_init(&e, nullptr, "src.cpp", 12, "fn", APR_ECONNREFUSED, "connect to %s", "h");
    qz_log_exception(3, &e, "Cannot %s.", "go on");
    char status_text[256];
    // The wording of a status differs between platforms, so the expected text is asked for, not
    // spelled out.
    qz_strerror(APR_ECONNREFUSED, status_text, sizeof(status_text));
    std::string line = cap.text();
    EXPECT_NE(line.find("ERROR Cannot go on. connect to h: " + std::string(status_text) + " (at src.cpp:12 in fn())"),
              std::string::npos)
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    // No status: no status text; no format: the message leads.
    qzhost_log_clear();
    qz_exception_init(&e, nullptr, "src.cpp", 3, "fn", 0, "plain");
    qz_log_exception(3, &e, nullptr);
    line = cap.text();
    EXPECT_NE(line.find("ERROR plain (at src.cpp:3 in fn())"), std::string::npos) << line;
    EXPECT_EQ(line.find("plain:"), std::string::npos);
}

TEST(CoreExceptionsDeathTest, UncaughtExceptionLogsFatalAndAborts)
{
    // This style runs the test binary afresh for the child process, rather than continuing from a
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(throw_boom(0), "FATAL: Uncaught exception\\. boom 42.*aborting\\.");
}

TEST(CoreLog, LinesCarryLevelTextAndTagsAndAreFiltered)
{
    log_capture cap;
    qz_ctx_t *ctx = qz_ctx_get();
    int saved = ctx->loglevel;
    ctx->loglevel = QZ_LOGLEVEL_INFO;
    QZ_LOG_DEBUG("hidden %d", 1);
    QZ_LOG_INFO("shown %d", 2);
    QZ_LOG_WARNING("warned");
    // Tags are name and value pairs closed by NULL. They come out after the text, with quotes
    // inside a value escaped: CN="x" is written as "CN=\"x\"".
    qz_log_tag(qz_log_tags("RemoteIP", "127.0.0.1", "Subject", "CN=\"x\"", NULL, NULL), 0, QZ_LOGLEVEL_INFO, 2,
               "TLS %s", "connected");
    qz_log_aprerror(APR_ENOENT, QZ_LOGLEVEL_ERROR, 3, "open %s", "f");
    // Restored ahead of the checks, because a failing ASSERT leaves the test at once.
    ctx->loglevel = saved;

    char status_text[256];
    qz_strerror(APR_ENOENT, status_text, sizeof(status_text));
    std::istringstream lines(cap.text());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    // Five calls, four lines: the debug one is below the INFO level.
    ASSERT_EQ(got.size(), 4u) << cap.text();
    // "YYYY-MM-DD hh:mm:ss LEVEL ..."
    EXPECT_EQ(got[0].size() > 20 && got[0][4] == '-' && got[0][10] == ' ' && got[0][19] == ' ', true) << got[0];
    // The time stamp takes 10 + 1 + 8 characters and a space, so the level starts at index 20.
    EXPECT_EQ(got[0].substr(20), "INFO shown 2");
    EXPECT_EQ(got[1].substr(20), "WARNING warned");
    EXPECT_EQ(got[2].substr(20), "INFO TLS connected RemoteIP=\"127.0.0.1\" Subject=\"CN=\\\"x\\\"\"");
    EXPECT_EQ(got[3].substr(20), "ERROR open f: " + std::string(status_text));
}

TEST(CoreLog, WritesToTheConfiguredFileByAppending)
{
    char dir[] = "/tmp/qz_core_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/qz.log";
    {
        std::ofstream(path) << "earlier line\n";
    }
    qz_ctx_t *ctx = qz_ctx_get();
    // logfile points into this string, so it has to live until logfile is reset to null below.
    std::string keep = path;
    ctx->logfile = keep.data();
    QZ_LOG_INFO("to the file");
    QZ_LOG_ERROR("second\nline");
    ctx->logfile = nullptr;
    QZ_LOG_INFO("back on stderr");

    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find("INFO to the file\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR second line\n"), std::string::npos);  // one record, one line
    EXPECT_EQ(text.find("back on stderr"), std::string::npos);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(CoreLog, FailedAssertionIsCountedLoggedAndReturns)
{
    log_capture cap;
    int before = qzhost_assertion_failures();
    int x = 1;
    QZ_ASSERT(x == 2);
    QZ_ASSERT(x == 1);
    EXPECT_EQ(qzhost_assertion_failures(), before + 1);
    // The line number is left out of the expected text, so moving the code does not break the
    // check.
    std::string expected = std::string("assertion failed at ") + __FILE__ + ":";
    EXPECT_NE(cap.text().find(expected), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("in TestBody(): x == 2"), std::string::npos) << cap.text();
}

TEST(CoreLogDeathTest, PanicLogsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QZ_PANIC("invalid event type: %d", 99), "invalid event type: 99");
}

TEST(CoreGlobals, ContextDefaultsPoolsAndLock)
{
    qz_ctx_t *ctx = qz_ctx_get();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->pool, nullptr);
    EXPECT_EQ(ctx->idle_timeout, 0);
    EXPECT_EQ(ctx->escape_glob_patterns, 1);
    EXPECT_NE(ctx->moduledir, nullptr);
    brolk_t *b = brolk_get();
    ASSERT_NE(b->hostname, nullptr);
    EXPECT_STRNE(b->hostname, "");
    ASSERT_NE(b->hostname_fqdn, nullptr);
    EXPECT_STRNE(b->hostname_fqdn, "");

    // A null parent means the context's own pool.
    apr_pool_t *child = qz_pool_create_child(nullptr);
    apr_pool_t *grandchild = qz_pool_create_child(child);
    EXPECT_EQ(apr_pool_parent_get(child), ctx->pool);
    EXPECT_EQ(apr_pool_parent_get(grandchild), child);
    // Destroying a pool destroys its children as well, so grandchild must not be destroyed again.
    apr_pool_destroy(child);
    apr_pool_t *core = qz_pool_create_core();
    EXPECT_NE(apr_pstrdup(core, "x"), nullptr);
    apr_pool_destroy(core);

    qz_lock();
    qz_unlock();
    EXPECT_EQ(is_brolk_terminate_req(), 0);
}

}  // namespace
