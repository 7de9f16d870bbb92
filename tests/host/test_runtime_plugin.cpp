/* A real plug-in loaded from a module directory: exceptions both ways across
 * the boundary, its idle handler, and files that are not plug-ins. */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The Module line is the third line of this text; the refusal test expects that number in its
// message, so a line added above it would break that test.
std::string plugin_config(const std::string &dir, const std::string &module)
{
    return "ModuleDir " + dir + "\n<Input p>\n  Module " + module + "\n</Input>\n";
}

TEST(PlugIn, ExceptionsCrossThePlugInBoundary)
{
    qztest::HostRun run;
    ASSERT_TRUE(run.Load(plugin_config(QZ_TEST_PLUGIN_DIR, "rt_thrower"))) << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    // The log is the only view into the plug-in here, so the test waits for its message and then
    // checks the others.
    ASSERT_TRUE(run.PumpUntil([&] { return run.Log().find("plug-in still runs") != std::string::npos; })) << run.Log();
    std::string log = run.Log();
    EXPECT_NE(log.find("thrown in plug-in p"), std::string::npos) << log;
    EXPECT_NE(log.find("plug-in caught: "), std::string::npos) << log;
    EXPECT_EQ(log.find("plug-in: no exception"), std::string::npos) << log;
    EXPECT_NE(log.find("plug-in idle handler for p"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    EXPECT_EQ(qz_get_exception_context()->depth, 0);
}

TEST(PlugIn, FilesThatAreNotPlugInsAreRefused)
{
    qztest::TempDir dir;
    // The file has a plug-in's name but not its content, so the name alone must not get it
    // accepted.
    std::ofstream(dir.file("junk.so")) << "not a shared library";
    qztest::HostRun run;
    EXPECT_FALSE(run.Load(plugin_config(dir.path(), "junk")));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and lets more text follow.
    EXPECT_EQ(run.Error().rfind("test.conf:3: unknown module 'junk'", 0), 0u) << run.Error();
}

}  // namespace
