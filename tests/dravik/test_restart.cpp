// The storage emulator stops while records stream in and starts again, in
// memory, so it comes back without the table or the container and the blob:
// the module makes them again. What the old emulator took is gone with it;
// every record it had not taken when it stopped is stored in the new one,
// once, and a blob holds them in order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "azurite.h"
#include "blob_proxy.h"
#include "dravik_fixture.h"

namespace dravik {
namespace {

struct Service {
    const char *name;
    bool blob;
    const char *gone;  // the warning the module logs on finding what it made gone
};

void PrintTo(const Service &s, std::ostream *os)
{
    *os << s.name;
}

// Records are "r-<n>", n in the order fed.
constexpr const char *kPrefix = "r-";

class EmulatorRestartedUnderLoad : public ::testing::TestWithParam<Service> {
protected:
    void SetUp() override
    {
        std::string missing = Azurite::Missing(GetParam().blob);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        azurite_ = std::make_unique<Azurite>(false, GetParam().blob);
        ASSERT_TRUE(azurite_->ok()) << "the storage emulator did not come up";
        // The Blob service goes through the proxy that checks SharedKeyLite.
        if (GetParam().blob)
            proxy_ = std::make_unique<BlobProxy>(azurite_->table_port(), kDevAccount, kDevKey);
        RegisterFeed();
    }

    void TearDown() override
    {
        if (proxy_ != nullptr) {
            EXPECT_EQ(proxy_->BadSignatures(), 0);
        }
    }

    bool Start()
    {
        std::string where =
            GetParam().blob
                ? "    Mode Blob\n    Url http://127.0.0.1:" + std::to_string(proxy_->port()) +
                      "/\n    Blob \"again/x.log\"\n"
                : "    Mode Table\n    Url http://devstoreaccount1.table.core.windows.net/\n    Proxy 127.0.0.1:" +
                      std::to_string(azurite_->table_port()) + "\n    TableName \"Again\"\n";
        return run_.Load("<Input in>\n    Module im_feed\n</Input>\n<Output out>\n    Module om_dravik\n" + where +
                         "    StorageName devstoreaccount1\n    SharedKey " + kDevKey +
                         "\n    Reconnect 1\n</Output>\n<Route r>\n    Path in => out\n</Route>\n") &&
               run_.Start();
    }

    bool Settled()
    {
        qz_module_t *out = run_.Module("out");
        auto *conf = static_cast<om_dravik_conf *>(out->config);
        return run_.PumpUntil([&] { return qz_logqueue_size_bytes(out->queue) == 0 && conf->in_flight == 0; },
                              std::chrono::seconds(60));
    }

    // The numbers of the stored records, in the order the service holds them.
    std::vector<int> Stored()
    {
        std::string body;
        std::string mark;
        if (GetParam().blob) {
            EXPECT_EQ(proxy_->Direct("GET", "/again/x.log", &body), 200) << body;
            mark = "\n";
            body.insert(0, "\n");
        } else {
            EXPECT_EQ(azurite_->TableRequest("GET", "/Again()", "", &body), 200) << body;
            mark = "\"raw_event\":\"";
        }
        std::vector<int> out;
        for (size_t at = body.find(mark + kPrefix); at != std::string::npos; at = body.find(mark + kPrefix, at + 1))
            out.push_back(std::atoi(body.c_str() + at + mark.size() + 2));
        return out;
    }

    std::unique_ptr<Azurite> azurite_;
    std::unique_ptr<BlobProxy> proxy_;
    qztest::HostRun run_;
};

TEST_P(EmulatorRestartedUnderLoad, NothingLostNothingTwice)
{
    ASSERT_TRUE(Start()) << run_.Error();
    std::atomic<int> fed{0};  // read by the restarting thread while this one feeds
    auto feed_one = [&] { Feed(run_, {{kPrefix + std::to_string(fed++), {}}}); };
    for (int i = 0; i < 5; i++)
        feed_one();
    ASSERT_TRUE(Settled());
    std::atomic<int> stopped_at{-1};
    std::atomic<bool> done{false};
    std::atomic<bool> up{false};
    std::thread restart([&] {
        azurite_->Stop();
        stopped_at = fed.load();
        up = azurite_->Launch();
        done = true;
    });
    while (!done) {
        feed_one();
        run_.PumpUntil([&] { return done.load(); }, std::chrono::milliseconds(100));
    }
    restart.join();
    ASSERT_TRUE(up) << "the storage emulator did not come back";
    for (int i = 0; i < 5; i++)
        feed_one();
    ASSERT_TRUE(Settled());

    std::vector<int> got = Stored();
    ASSERT_FALSE(got.empty());
    std::map<int, int> times;
    for (int n : got)
        times[n]++;
    for (int n = 0; n < fed; n++) {
        EXPECT_LE(times[n], 1) << kPrefix << n;
        if (n >= stopped_at) {
            EXPECT_EQ(times[n], 1) << kPrefix << n;
        }
    }
    if (GetParam().blob) {
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], got.front() + static_cast<int>(i)) << "line " << i;
    }
    EXPECT_NE(run_.Log().find(GetParam().gone), std::string::npos) << run_.Log();
}

INSTANTIATE_TEST_SUITE_P(Dravik, EmulatorRestartedUnderLoad,
                         ::testing::Values(Service{"Table", false, "the table Again is gone with what it held"},
                                           Service{"Blob", true, "the container again is gone with what it held"}),
                         [](const ::testing::TestParamInfo<Service> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dravik
