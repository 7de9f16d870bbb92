/* The entry guards: what a body raises, of any kind, stays inside. */
#define QZ_LOGMODULE 3
#include "core_helpers.h"

#include "qz/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace qztest;

namespace {

// Puts one table of failing bodies through both guards. Under entry_guard each body must end in a
// false return and a log line; under raising_guard the same failure must come on as a daemon
// exception, whose message raised() hands back. Configuration errors are different: they leave
// either guard and are caught by conf_failed(). The last test sets up no handler, so there the
// process itself must end.
struct Thrower {
    const char *name;
    std::function<void()> raise;
    const char *logged;  // by entry_guard; raising_guard's message is what, ": " and this
};

const Thrower kThrowers[] = {
    {"daemon_exception", [] { QZ_THROW(0, "boom %d", 42); }, "entry: boom 42"},
    {"standard_exception", [] { throw std::runtime_error("bad thing"); }, "entry: bad thing"},
    {"allocation_failure", [] { throw std::bad_alloc(); }, "entry: std::bad_alloc"},
    {"anything_else", [] { throw 7; }, "entry: unknown exception"},
};

TEST(EntryGuard, NothingRaisedEscapesAndItIsLogged)
{
    for (const Thrower &t : kThrowers) {
        SCOPED_TRACE(t.name);
        log_capture cap;
        bool ran_on = false;
        bool ok = true;
        // ok starts true, so a false value must come from the guard; ran_on staying false shows
        // that the body was left at the raise.
        EXPECT_NO_THROW(ok = qz::entry_guard(QZ_LOGMODULE, "entry", [&] {
                            t.raise();
                            ran_on = true;
                        }));
        EXPECT_FALSE(ok);
        EXPECT_FALSE(ran_on);
        EXPECT_NE(cap.text().find(t.logged), std::string::npos) << cap.text();
        // The guard's frame is gone: a throw now is uncaught again.
        EXPECT_EQ(qz_get_exception_context()->depth, 0);
    }
    // A body that returns normally gives true and logs nothing.
    log_capture cap;
    EXPECT_TRUE(qz::entry_guard(QZ_LOGMODULE, "entry", [] {}));
    EXPECT_EQ(cap.text(), "");
}

TEST(EntryGuard, ConfigurationErrorGoesOnToTheHost)
{
    qz_directive_t d = directive("Bad", const_cast<char *>("x"));
    auto failed = conf_failed([&] { qz::entry_guard(QZ_LOGMODULE, "entry", [&] { QZ_CONF_ERROR(&d, "no good"); }); });
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find("no good"), std::string::npos);
    failed = conf_failed([&] { qz::raising_guard(QZ_LOGMODULE, "entry", [&] { QZ_CONF_ERROR(&d, "no good"); }); });
    ASSERT_TRUE(failed.has_value());
}

TEST(RaisingGuard, EverythingGoesOnAsADaemonException)
{
    for (const Thrower &t : kThrowers) {
        SCOPED_TRACE(t.name);
        std::optional<std::string> msg;
        EXPECT_NO_THROW(msg = raised([&] { qz::raising_guard(QZ_LOGMODULE, "entry", t.raise); }));
        ASSERT_TRUE(msg.has_value());
        // A daemon exception keeps its own text, so "boom 42" comes without "entry: "; the other
        // three get that prefix.
        EXPECT_EQ(*msg, std::string(t.logged) == "entry: boom 42" ? "boom 42" : t.logged);
    }
    EXPECT_EQ(raised([] { qz::raising_guard(QZ_LOGMODULE, "entry", [] {}); }), std::nullopt);
}

TEST(RaisingGuardDeathTest, WithNoHandlerItIsUncaught)
{
    // The threadsafe style runs the test binary anew for the child instead of going on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(qz::raising_guard(QZ_LOGMODULE, "entry", [] { throw std::runtime_error("bad thing"); }),
                 "FATAL: Uncaught exception\\. entry: bad thing.*aborting\\.");
}

}  // namespace
