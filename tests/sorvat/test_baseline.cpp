// A baseline that is lost or damaged between two runs: the new one is never
// made silently, since the changes made meanwhile go unreported.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

namespace fs = std::filesystem;

struct Damage {
    const char *name;
    std::function<void(const std::string &cache)> apply;
    const char *reason;
};

void Truncate(const std::string &path, off_t size)
{
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

const Damage kDamages[] = {
    {"ContextFileDeleted", [](const std::string &c) { fs::remove(c + "/fim/qzstore"); },
     "because its store files are missing"},
    {"WholeStoreDeleted", [](const std::string &c) { fs::remove_all(c + "/fim"); },
     "because its store files are missing"},
    {"ContextFileTruncated", [](const std::string &c) { Truncate(c + "/fim/qzstore", 10); },
     "because its store is damaged"},
    {"BucketFileDeleted", [](const std::string &c) { fs::remove(c + "/fim/00000001"); },
     "because its store could not be read (File open error"},
    {"BucketFileTruncated", [](const std::string &c) { Truncate(c + "/fim/00000001", 100); },
     "because its store could not be read (File '"},
    {"BucketCountFlipped",
     [](const std::string &c) {
         std::fstream f(c + "/fim/qzstore", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(12);
         f.put('\x7f');
     },
     "because its store is damaged"},
    {"ConfigCacheDeleted", [](const std::string &c) { fs::remove(c + "/configcache.dat"); },
     "because its configuration record is missing from the configuration cache"},
};

TEST(Baseline, EveryNewBaselineOfAnInstanceThatHadOneIsAnError)
{
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.name);
        qztest::TempDir dir;
        Tree tree(dir.file("w"));
        tree.Write("a", "alpha");
        std::string file = " File \"" + tree.root() + "/*\"";
        {
            Monitor m(dir.path(), tree.root(), file);
            ASSERT_TRUE(m.Start()) << m.Error();
            EXPECT_NE(m.run().Log().find("INFO [fim] Module 'fim': no baseline yet, one is being made"),
                      std::string::npos)
                << m.run().Log();
            ASSERT_TRUE(m.Scan());
            m.run().Stop();
        }
        ASSERT_TRUE(fs::exists(dir.path() + "/cache/fim/00000001"));
        d.apply(dir.path() + "/cache");
        Monitor m(dir.path(), tree.root(), file);
        ASSERT_TRUE(m.Start()) << m.Error();
        const std::string &log = m.run().Log();
        std::string line = std::string("ERROR [fim] Module 'fim': a new baseline is being made ") + d.reason;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_NE(log.find("changes made until now go unreported"), std::string::npos) << log;
        EXPECT_EQ(log.find("no baseline yet"), std::string::npos) << log;
    }
}

TEST(Baseline, AnIntactBaselineAndAChangedConfigurationAreNoError)
{
    qztest::TempDir dir;
    Tree tree(dir.file("w"));
    tree.Write("a", "alpha");
    std::string file = " File \"" + tree.root() + "/*\"";
    {
        Monitor m(dir.path(), tree.root(), file);
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        m.run().Stop();
    }
    {
        Monitor m(dir.path(), tree.root(), file);
        ASSERT_TRUE(m.Start()) << m.Error();
        EXPECT_EQ(m.run().Log().find("baseline"), std::string::npos) << m.run().Log();
        m.run().Stop();
    }
    Monitor m(dir.path(), tree.root(), file + "\n Digest SHA256");
    ASSERT_TRUE(m.Start()) << m.Error();
    const std::string &log = m.run().Log();
    EXPECT_NE(log.find("INFO [fim] Module 'fim': the configuration changed, a new baseline is being made"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
}  // namespace sorvattest
