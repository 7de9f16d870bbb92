// om_dravik's Table service against the Azure Storage emulator, addressed
// production-style through the Proxy directive.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "azure_sdk.h"
#include "azurite.h"
#include "blob_proxy.h"
#include "certs.h"
#include "dravik_fixture.h"

namespace dravik {
namespace {

class TableService : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = Azurite::Missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        StartEmulator(false);
        RegisterFeed();
    }

    void StartEmulator(bool tls)
    {
        tls_ = tls;
        azurite_.reset();
        azurite_ = std::make_unique<Azurite>(tls);
        ASSERT_TRUE(azurite_->ok()) << "the storage emulator did not come up";
    }

    // proxy_port: the Proxy directive's port, the emulator's unless given.
    bool Start(const std::string &table_name, uint16_t proxy_port = 0)
    {
        std::string conf =
            "<Input in>\n    Module im_feed\n</Input>\n<Output out>\n    Module om_dravik\n    Mode Table\n"
            "    Url " +
            std::string(tls_ ? "https" : "http") + "://devstoreaccount1.table.core.windows.net/\n" +
            (tls_ ? "    HTTPSCAFile " + qztest::GetTestCerts().ca_cert + "\n" : std::string()) +
            "    Proxy 127.0.0.1:" + std::to_string(proxy_port != 0 ? proxy_port : azurite_->table_port()) +
            "\n    StorageName devstoreaccount1\n    SharedKey " + kDevKey + "\n    TableName " + table_name +
            "\n    Reconnect 1\n</Output>\n"
            "<Route r>\n    Path in => out\n</Route>\n";
        return run_.Load(conf) && run_.Start();
    }

    bool Settled()
    {
        qz_module_t *out = run_.Module("out");
        auto *conf = static_cast<om_dravik_conf *>(out->config);
        return run_.PumpUntil([&] { return qz_logqueue_size_bytes(out->queue) == 0 && conf->in_flight == 0; },
                              std::chrono::seconds(30));
    }

    // Every entity of the table, as the emulator returns them.
    std::string Entities(const std::string &table)
    {
        std::string body;
        EXPECT_EQ(azurite_->TableRequest("GET", "/" + table + "()", "", &body), 200) << body;
        return body;
    }

    size_t Count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }

    std::unique_ptr<Azurite> azurite_;
    bool tls_ = false;
    qztest::HostRun run_;
};

TEST_F(TableService, TableCreatedAndEntitiesStored)
{
    ASSERT_TRUE(Start("\"Events\"")) << run_.Error();
    Feed(run_, {{"plain text one", {}}, {"{\"Count\": 3, \"Ok\": true}", {}}, {"plain text two", {}}});
    ASSERT_TRUE(Settled());
    std::string e = Entities("Events");
    EXPECT_EQ(Count(e, "\"PartitionKey\":\"out\""), 3u) << e;
    EXPECT_NE(e.find("\"raw_event\":\"plain text one\""), std::string::npos) << e;
    EXPECT_NE(e.find("\"raw_event\":\"plain text two\""), std::string::npos) << e;
    EXPECT_NE(e.find("\"Count\":3"), std::string::npos) << e;
    EXPECT_NE(e.find("\"Ok\":true"), std::string::npos) << e;
    // The table exists now: a second batch only inserts.
    Feed(run_, {{"plain text three", {}}});
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Count(Entities("Events"), "\"PartitionKey\":\"out\""), 4u);
}

TEST_F(TableService, ExistingTableIsUsed)
{
    std::string body;
    ASSERT_EQ(azurite_->TableRequest("POST", "/Tables", "{\"TableName\":\"Ready\"}", &body), 201) << body;
    ASSERT_TRUE(Start("\"Ready\"")) << run_.Error();
    Feed(run_, Numbered("ready", 3));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Count(Entities("Ready"), "\"raw_event\":\"ready-"), 3u);
}

// An entity the service refuses in the middle of pipelined inserts is dropped
// and logged; those around it are stored once each.
TEST_F(TableService, RefusedEntityInTheMiddle)
{
    ASSERT_TRUE(Start("\"Mixed\"")) << run_.Error();
    Feed(run_, {{"first", {}}, {"{\"nested\": {\"a\": 1}}", {}}, {"third", {}}});
    ASSERT_TRUE(Settled());
    std::string e = Entities("Mixed");
    EXPECT_EQ(Count(e, "\"raw_event\":\"first\""), 1u) << e;
    EXPECT_EQ(Count(e, "\"raw_event\":\"third\""), 1u) << e;
    EXPECT_EQ(Count(e, "nested"), 0u) << e;
    EXPECT_NE(run_.Log().find("a record is dropped, the service refused it for good (HTTP 400): '{\"nested\""),
              std::string::npos);
}

TEST_F(TableService, OverTls)
{
    StartEmulator(true);
    ASSERT_TRUE(Start("\"Secure\"")) << run_.Error();
    Feed(run_, Numbered("tls", 3));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Count(Entities("Secure"), "\"raw_event\":\"tls-"), 3u);
}

// An insert whose answer is lost is sent again and meets 409: the entity
// read back under its keys tells whether it is this record's (then it counts
// as delivered) or another's that took the keys meanwhile (then the record
// goes again under a new RowKey). Either way it is stored once.
class InsertAnswerLost : public TableService, public ::testing::WithParamInterface<bool> {};

TEST_P(InsertAnswerLost, StoredOnce)
{
    bool taken_meanwhile = GetParam();
    std::unique_ptr<BlobProxy> relay = BlobProxy::Relay(azurite_->table_port());
    std::atomic<int> lost{0};
    relay->LoseAnswerWhen([&](const std::string &method, const std::string &target, const std::string &body) {
        if (method != "POST" || target.find("/Lost") == std::string::npos || lost.load() > 0)
            return false;
        lost++;
        if (taken_meanwhile) {
            size_t at = body.find("\"RowKey\": \"");
            std::string key = body.substr(at + 11, body.find('"', at + 11) - at - 11);
            std::string out;
            EXPECT_EQ(azurite_->TableRequest("PUT", "/Lost(PartitionKey=%27out%27,RowKey=%27" + key + "%27)",
                                             "{\"raw_event\": \"someone else\"}", &out),
                      204)
                << out;
        }
        return true;
    });
    ASSERT_TRUE(Start("\"Lost\"", relay->port())) << run_.Error();
    Feed(run_, Numbered("once", 3));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(lost.load(), 1);
    std::string e = Entities("Lost");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Count(e, "\"raw_event\":\"once-" + std::to_string(i) + "\""), 1u) << e;
    EXPECT_EQ(Count(e, "someone else"), taken_meanwhile ? 1u : 0u) << e;
    EXPECT_EQ(run_.Log().find("holds another entity") != std::string::npos, taken_meanwhile) << run_.Log();
}

INSTANTIATE_TEST_SUITE_P(Dravik, InsertAnswerLost, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &p) {
    return std::string(p.param ? "KeysTakenMeanwhile" : "AnswerLost");
});

// A table deleted behind the module's back is made again; the inserts
// pipelined behind the first that found it gone add no warning of their own.
TEST_F(TableService, VanishedTableWarnsOnce)
{
    ASSERT_TRUE(Start("\"Gone\"")) << run_.Error();
    Feed(run_, Numbered("before", 2));
    ASSERT_TRUE(Settled());
    std::string body;
    ASSERT_EQ(azurite_->TableRequest("DELETE", "/Tables('Gone')", "", &body), 204) << body;
    Feed(run_, Numbered("after", 10));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Count(Entities("Gone"), "\"raw_event\":\"after-"), 10u);
    EXPECT_EQ(Count(run_.Log(), "the table Gone is gone with what it held"), 1u) << run_.Log();
}

// Records without raw_event are stored as their fields, under RowKeys that
// never repeat however fast they come: the SDK reads each back once.
TEST_F(TableService, EmptyRawEventsEachStoredOnce)
{
    std::string missing = SdkMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    ASSERT_TRUE(Start("\"Fields\"")) << run_.Error();
    constexpr int kRecords = 30;
    std::vector<FeedRecord> records;
    for (int i = 0; i < kRecords; i++)
        records.push_back({"", {{"Serial", "s" + std::to_string(i)}}});
    Feed(run_, records);
    ASSERT_TRUE(Settled());
    std::vector<std::string> entities;
    std::string err;
    ASSERT_TRUE(SdkEntities(azurite_->table_port(), "Fields", &entities, &err)) << err;
    std::map<std::string, int> serials;
    std::set<std::string> row_keys;
    for (const std::string &e : entities) {
        size_t at = e.find("\"Serial\": \"");
        ASSERT_NE(at, std::string::npos) << e;
        serials[e.substr(at + 11, e.find('"', at + 11) - at - 11)]++;
        size_t rk = e.find("\"RowKey\": \"");
        ASSERT_NE(rk, std::string::npos) << e;
        std::string key = e.substr(rk + 11, e.find('"', rk + 11) - rk - 11);
        EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << "a RowKey of microseconds: " << key;
        row_keys.insert(key);
    }
    EXPECT_EQ(row_keys.size(), entities.size());
    ASSERT_EQ(serials.size(), static_cast<size_t>(kRecords));
    for (const auto &[serial, n] : serials)
        EXPECT_EQ(n, 1) << serial;
}

// Names from records pick the table; one that is no table name never reaches
// the request line.
TEST_F(TableService, NamesFromRecords)
{
    ASSERT_TRUE(Start("$T")) << run_.Error();
    Feed(run_, {{"a1", {{"T", "Alpha"}}},
                {"a2", {{"T", "Alpha"}}},
                {"hostile", {{"T", "Alpha/../x?comp=list"}}},
                {"b1", {{"T", "Beta"}}},
                {"a3", {{"T", "Alpha"}}}});
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Count(Entities("Alpha"), "\"raw_event\":\"a"), 3u);
    EXPECT_EQ(Count(Entities("Beta"), "\"raw_event\":\"b1\""), 1u);
    EXPECT_NE(run_.Log().find("'TableName' contains invalid characters: 'hostile'"), std::string::npos);
}

}  // namespace
}  // namespace dravik
