/* The Authorization values under memory pressure: an allocation that fails
 * anywhere in signing raises, and nothing made up to then is leaked. */
#include "core_helpers.h"
#include "fail_alloc.h"
#include "om_dravik.h"
#include "om_dravik_analytics.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <functional>
#include <new>
#include <string>

using namespace qztest;

namespace {

TEST(DravikSigning, FailedAllocationLeaksNothing)
{
    qz::string_ptr key(qz_string_create("0123456789abcdef0123456789abcdef", -1));
    struct Case {
        const char *name;
        std::function<qz_string_t *()> make;
        const char *prefix;
    };
    const Case cases[] = {
        {"shared_key_lite",
         [&] {
             return om_dravik::shared_key_lite(key.get(), "account", "Sun, 27 Dec 2026\n/account/Tables").release();
         },
         "SharedKeyLite account:"},
        {"analytics_shared_key",
         [&] {
             return om_dravik_analytics_get_auth_string("workspace", key->buf, static_cast<int32_t>(key->len), 42,
                                                        "Sun, 27 Dec 2026 23:00:00 GMT");
         },
         "SharedKey workspace:"},
    };
    // Thread-local state of the exception frames and the log is made before
    // allocations can fail.
    raised([] { qz_exception_throw_new(0, nullptr, __FILE__, __LINE__, __func__, 0, "warm-up"); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qz::string_ptr whole(c.make());
        ASSERT_NE(whole, nullptr);
        ASSERT_EQ(std::string(whole->buf).rfind(c.prefix, 0), 0u) << whole->buf;
        bool completed = false;
        for (unsigned long nth = 1; !completed; nth++) {
            ERR_clear_error();
            size_t before = LiveHeapBytes();
            qz::string_ptr made;
            bool failed = false;
            {
                AllocFailureScope scope;
                FailNthAllocation(nth);
                try {
                    failed = raised([&] { made.reset(c.make()); }).has_value();
                } catch (const std::bad_alloc &) {
                    failed = true;
                }
                completed = FailedAllocations() == 0;
            }
            // OpenSSL may get over a failed allocation of its own.
            if (!failed) {
                ASSERT_NE(made, nullptr);
                EXPECT_STREQ(made->buf, whole->buf);
                made.reset();
            }
            EXPECT_EQ(made, nullptr) << nth;
            ERR_clear_error();
            EXPECT_EQ(LiveHeapBytes(), before) << "allocation " << nth;
        }
    }
}

}  // namespace
