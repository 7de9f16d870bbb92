// om_dravik against a TLS endpoint whose sessions fail mid-exchange: bytes
// that are no TLS record, resets, closes without close_notify. The output
// reconnects after each and every record arrives.
#include <apr_allocator.h>
#include <apr_pools.h>

#include <map>

#include "certs.h"
#include "dravik_fixture.h"

namespace dravik {
namespace {

TEST(DravikTlsFaults, OutputSurvivesSessionsThatFailMidExchange)
{
    const qztest::TestCerts &c = qztest::GetTestCerts();
    Harness h(TlsEndpoint(c.server_cert, c.server_key));
    ASSERT_TRUE(h.StartTls("    Reconnect 1\n")) << h.Error();
    // Pool memory goes back to the heap at once, so that a connection freed
    // twice shows as a heap fault.
    apr_allocator_max_free_set(apr_pool_allocator_get(h.out()->pool), 1);
    h.endpoint->Script({Answer::Ok, Answer::Garbage, Answer::Ok, Answer::Reset, Answer::Ok, Answer::Vanish, Answer::Ok,
                        Answer::Half, Answer::Garbage, Answer::Reset, Answer::Ok});
    std::vector<std::string> fed;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto records = Numbered("r" + std::to_string(round) + "-", 3);
        for (const FeedRecord &r : records)
            fed.push_back(r.raw);
        h.Feed(records);
        ASSERT_TRUE(h.WaitSettled());
    }
    std::map<std::string, int> counts;
    for (const std::string &r : h.endpoint->Accepted())
        counts[r]++;
    for (const std::string &r : fed)
        EXPECT_GE(counts[r], 1) << r;
    EXPECT_GE(h.endpoint->Accepts(), 6);
    EXPECT_EQ(h.MaxConnectionsSeen(), 1);
    h.ExpectNoSecrets();
}

}  // namespace
}  // namespace dravik
