// om_dravik's Blob service against the Azure Storage emulator, behind the
// tests' proxy that checks each SharedKeyLite signature.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "azure_sdk.h"
#include "azurite.h"
#include "blob_proxy.h"
#include "dravik_fixture.h"

namespace dravik {
namespace {

class BlobService : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = Azurite::Missing(true);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        azurite_ = std::make_unique<Azurite>(false, true);
        ASSERT_TRUE(azurite_->ok()) << "the storage emulator did not come up";
        proxy_ = std::make_unique<BlobProxy>(azurite_->table_port(), kDevAccount, kDevKey);
        RegisterFeed();
    }

    // The proxy, and so the module's side, over TLS with the test CA's certificate for 127.0.0.1.
    void UseTls()
    {
        const qztest::TestCerts &certs = qztest::GetTestCerts();
        proxy_ = std::make_unique<BlobProxy>(azurite_->table_port(), kDevAccount, kDevKey, certs.server_cert,
                                             certs.server_key);
        tls_ = true;
    }

    void TearDown() override
    {
        if (proxy_ != nullptr) {
            EXPECT_EQ(proxy_->BadSignatures(), 0);
        }
    }

    // An instance "out" fed by "in" (and, for writers > 1, "out2" fed by "in2", ...), all into blob.
    std::string Config(const std::string &blob, int writers = 1)
    {
        std::string conf;
        for (int i = 1; i <= writers; i++) {
            std::string n = i == 1 ? "" : std::to_string(i);
            conf += "<Input in" + n + ">\n    Module im_feed\n</Input>\n<Output out" + n +
                    ">\n    Module om_dravik\n    Mode Blob\n    Url " + std::string(tls_ ? "https" : "http") +
                    "://127.0.0.1:" + std::to_string(proxy_->port()) + "/\n" +
                    (tls_ ? "    HTTPSCAFile " + qztest::GetTestCerts().ca_cert + "\n" : std::string()) +
                    "    StorageName devstoreaccount1\n    SharedKey " + kDevKey + "\n    Blob " + blob +
                    "\n    Reconnect 1\n</Output>\n<Route r" + n + ">\n    Path in" + n + " => out" + n +
                    "\n</Route>\n";
        }
        return conf;
    }

    bool Start(const std::string &blob, int writers = 1) { return run_.Load(Config(blob, writers)) && run_.Start(); }

    bool Settled(int writers = 1)
    {
        return run_.PumpUntil(
            [&] {
                for (int i = 1; i <= writers; i++) {
                    qz_module_t *out = run_.Module(i == 1 ? "out" : ("out" + std::to_string(i)).c_str());
                    auto *conf = static_cast<om_dravik_conf *>(out->config);
                    if (qz_logqueue_size_bytes(out->queue) != 0 || conf->in_flight != 0)
                        return false;
                }
                return true;
            },
            std::chrono::seconds(60));
    }

    std::string Content(const std::string &path)
    {
        std::string body;
        EXPECT_EQ(proxy_->Direct("GET", path, &body), 200) << body;
        return body;
    }

    std::unique_ptr<Azurite> azurite_;
    std::unique_ptr<BlobProxy> proxy_;
    qztest::HostRun run_;
    bool tls_ = false;
};

TEST_F(BlobService, RecordsAppendedInOrder)
{
    ASSERT_TRUE(Start("\"logs/app.log\"")) << run_.Error();
    Feed(run_, Numbered("a", 3));
    ASSERT_TRUE(Settled());
    Feed(run_, Numbered("b", 2));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content("/logs/app.log"), "a-0\r\na-1\r\na-2\r\nb-0\r\nb-1\r\n");
}

TEST_F(BlobService, OverTls)
{
    UseTls();
    ASSERT_TRUE(Start("\"secure/x.log\"")) << run_.Error();
    Feed(run_, Numbered("s", 3));
    ASSERT_TRUE(Settled());
    Feed(run_, Numbered("t", 40));
    ASSERT_TRUE(Settled());
    std::string want = "s-0\r\ns-1\r\ns-2\r\n";
    for (int i = 0; i < 40; i++)
        want += "t-" + std::to_string(i) + "\r\n";
    EXPECT_EQ(Content("/secure/x.log"), want);
    EXPECT_GT(proxy_->Forwarded(), 0);
}

TEST_F(BlobService, ExistingContainerAndBlobKeepWhatTheyHold)
{
    std::string body;
    ASSERT_EQ(proxy_->Direct("PUT", "/kept?restype=container", &body), 201) << body;
    ASSERT_EQ(proxy_->Direct("PUT", "/kept/old.log", &body, "x-ms-blob-type: AppendBlob"), 201) << body;
    ASSERT_TRUE(Start("\"kept/old.log\"")) << run_.Error();
    Feed(run_, Numbered("k", 2));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content("/kept/old.log"), "k-0\r\nk-1\r\n");
    for (const std::string &r : proxy_->Seen())
        EXPECT_NE(r, "PUT /kept?restype=container");
}

TEST_F(BlobService, BlobDeletedBehindTheModule)
{
    ASSERT_TRUE(Start("\"gone/x.log\"")) << run_.Error();
    Feed(run_, Numbered("first", 2));
    ASSERT_TRUE(Settled());
    std::string body;
    ASSERT_EQ(proxy_->Direct("DELETE", "/gone/x.log", &body), 202) << body;
    Feed(run_, Numbered("second", 2));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content("/gone/x.log"), "second-0\r\nsecond-1\r\n");
}

// A block whose answer was lost is sent again and appended once.
TEST_F(BlobService, ResentBlockAppendedOnce)
{
    ASSERT_TRUE(Start("\"once/x.log\"")) << run_.Error();
    Feed(run_, Numbered("p", 1));
    ASSERT_TRUE(Settled());
    proxy_->LoseAppendAnswers(1);
    Feed(run_, Numbered("q", 3));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content("/once/x.log"), "p-0\r\nq-0\r\nq-1\r\nq-2\r\n");
    EXPECT_NE(run_.Log().find("is there, appended by an earlier attempt"), std::string::npos);
}

// Two instances append to one blob, as two hosts with the same configuration
// would, and someone else appends between them: each block that finds the
// blob grown by another writer goes again at its real end, so every line of
// each is stored once and in its order, as the SDK reads the blob back.
TEST_F(BlobService, TwoWritersAndAnOutsideAppend)
{
    std::string missing = SdkMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    ASSERT_TRUE(Start("\"shared/two.log\"", 2)) << run_.Error();
    constexpr int kRounds = 20, kPerRound = 5;
    for (int round = 0; round < kRounds; round++) {
        std::vector<FeedRecord> a, b;
        for (int i = 0; i < kPerRound; i++) {
            a.push_back({"one-" + std::to_string(round * kPerRound + i), {}});
            b.push_back({"two-" + std::to_string(round * kPerRound + i), {}});
        }
        Feed(run_, a, "in");
        Feed(run_, b, "in2");
        size_t seen = proxy_->Seen().size();
        run_.PumpUntil([&] { return proxy_->Seen().size() >= seen + 2; }, std::chrono::seconds(5));
        if (round == kRounds / 2) {
            std::string body;
            EXPECT_EQ(proxy_->Direct("PUT", "/shared/two.log?comp=appendblock", &body, "", "outside\r\n"), 201) << body;
        }
    }
    ASSERT_TRUE(Settled(2));
    std::string content, err;
    ASSERT_TRUE(SdkBlob(azurite_->table_port(), "shared", "two.log", &content, &err)) << err;
    std::map<std::string, std::vector<int>> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        size_t dash = line.find('-');
        lines[line.substr(0, dash)].push_back(dash == std::string::npos ? 0 : std::atoi(line.c_str() + dash + 1));
    }
    EXPECT_EQ(lines["outside"].size(), 1u);
    for (const char *writer : {"one", "two"}) {
        std::vector<int> want(kRounds * kPerRound);
        for (size_t i = 0; i < want.size(); i++)
            want[i] = static_cast<int>(i);
        EXPECT_EQ(lines[writer], want) << writer;
    }
    EXPECT_EQ(lines.size(), 3u);
}

// Names from records are checked and encoded: they never change the request line.
TEST_F(BlobService, NamesFromRecords)
{
    ASSERT_TRUE(Start("$C + \"/\" + $B")) << run_.Error();
    Feed(run_, {{"spaced", {{"C", "box"}, {"B", "a b/c?d.log"}}},
                {"climb", {{"C", "box"}, {"B", "../other.log"}}},
                {"upper", {{"C", "Box"}, {"B", "x.log"}}},
                {"spaced-2", {{"C", "box"}, {"B", "a b/c?d.log"}}}});
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content("/box/a%20b/c%3Fd.log"), "spaced\r\nspaced-2\r\n");
    std::string log = run_.Log();
    EXPECT_NE(log.find("'Blob' names an invalid blob: 'climb'"), std::string::npos) << log;
    EXPECT_NE(log.find("'Blob' names an invalid container: Box: 'upper'"), std::string::npos) << log;
}

// Names the listing escapes are found by their decoded text: an existing blob
// is appended to, not made again round and round; a name that the service
// would store under another one is dropped, with its reason.
TEST_F(BlobService, NamesTheListingEscapes)
{
    std::string body;
    ASSERT_EQ(proxy_->Direct("PUT", "/quotes?restype=container", &body), 201) << body;
    const std::string path = "/quotes/it%27s%20%22q%22%20%26%20%3Cx%3E.log";
    ASSERT_EQ(proxy_->Direct("PUT", path, &body, "x-ms-blob-type: AppendBlob"), 201) << body;
    ASSERT_EQ(proxy_->Direct("PUT", path + "?comp=appendblock", &body, "", "old\r\n"), 201) << body;
    ASSERT_TRUE(Start("\"quotes/\" + $B")) << run_.Error();
    Feed(run_, {{"new-0", {{"B", "it's \"q\" & <x>.log"}}},
                {"slashed", {{"B", "a\\b.log"}}},
                {"new-1", {{"B", "it's \"q\" & <x>.log"}}}});
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content(path), "old\r\nnew-0\r\nnew-1\r\n");
    std::string log = run_.Log();
    EXPECT_NE(log.find("'Blob' names a blob that the service would store under another name (a \\ becomes /): "
                       "'slashed'"),
              std::string::npos)
        << log;
    size_t puts = 0;
    for (const std::string &r : proxy_->Seen())
        puts += r.rfind("PUT /quotes/it", 0) == 0 && r.find("comp=") == std::string::npos;
    EXPECT_LE(puts, 1u);
}

// Answers that go round without making the blob ready (here a listing that
// never shows the blob that Put Blob says exists) stop after a few rounds: the
// record is dropped with its reason, and the next record is delivered once
// the service behaves.
TEST_F(BlobService, ReadinessGoingRoundIsBounded)
{
    std::string body;
    ASSERT_EQ(proxy_->Direct("PUT", "/round?restype=container", &body), 201) << body;
    ASSERT_EQ(proxy_->Direct("PUT", "/round/x.log", &body, "x-ms-blob-type: AppendBlob"), 201) << body;
    proxy_->HideBlobListings(true);
    ASSERT_TRUE(Start("\"round/x.log\"")) << run_.Error();
    Feed(run_, Numbered("lost", 1));
    ASSERT_TRUE(Settled());
    EXPECT_NE(run_.Log().find("could not be made ready: the service's answers went 8 rounds without progress: "
                              "'lost-0'"),
              std::string::npos)
        << run_.Log();
    size_t lists = 0;
    for (const std::string &r : proxy_->Seen())
        lists += r.find("comp=list") != std::string::npos;
    EXPECT_LE(lists, 8u);
    proxy_->HideBlobListings(false);
    Feed(run_, Numbered("kept", 2));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Content("/round/x.log"), "kept-0\r\nkept-1\r\n");
}

TEST_F(BlobService, BlocksStayWithinFourMiB)
{
    ASSERT_TRUE(Start("\"big/x.log\"")) << run_.Error();
    std::vector<FeedRecord> records;
    for (int i = 0; i < 5; i++)
        records.push_back({std::to_string(i) + std::string(1024 * 1024, 'z'), {}});
    Feed(run_, records);
    ASSERT_TRUE(Settled());
    size_t blocks = 0;
    for (const std::string &r : proxy_->Seen())
        blocks += r.find("comp=appendblock") != std::string::npos;
    EXPECT_GE(blocks, 2u);
    EXPECT_EQ(Content("/big/x.log").size(), 5 * (1024 * 1024 + 3));
}

}  // namespace
}  // namespace dravik
