// Records the daemon refuses: the changes they carry are reported later,
// each once, and none is lost.
#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

TEST(FullQueue, RefusedChangesAreReportedByALaterScan)
{
    qztest::TempDir dir;
    Tree tree(dir.file("w"));
    for (const char *name : {"changed", "deleted", "renamed", "kept"})
        tree.Write(name, std::string(name) + " v1");
    Monitor m(dir.path(), tree.root(), " File \"" + tree.root() + "/*\"", " QueueLimit 1");
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    m.conf()->slice_pause = 1000;

    tree.Write("changed", "changed v2");
    tree.Remove("deleted");
    tree.Rename("renamed", "renamed.moved");
    tree.Write("new1", "one");
    tree.Write("new2", "two");
    const std::vector<std::string> expected = {"CHANGE FILE changed", "DELETE FILE deleted", "NEW FILE new1",
                                               "NEW FILE new2", "RENAME FILE renamed -> renamed.moved"};
    // The sink takes nothing while it is paused: one record fills its queue.
    qzhost_pause_module(m.run().host(), "out");
    std::vector<std::string> reported;
    for (int scan = 0; scan < 8 && reported.size() < expected.size(); scan++) {
        ASSERT_TRUE(m.Scan());
        qzhost_resume_module(m.run().host(), "out");
        for (std::string &c : m.TakeChanges())
            reported.push_back(c);
        qzhost_pause_module(m.run().host(), "out");
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, expected);
    EXPECT_NE(m.run().Log().find("is refused"), std::string::npos) << "the queue did refuse records";
    qzhost_resume_module(m.run().host(), "out");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sorvattest
