// The module's directives: what is refused, and how values are read.
#include <fstream>

#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

// Starts the module with one set of directives at a time and checks either the refusal or the
// values that reached its configuration. Two tables drive this: one pairs refused directives with
// a part of the error text, the other pairs accepted ones with a function that inspects the
// configuration after the start. Each row has its own temporary directory and host, so nothing
// carries over between rows. The other tests cover a missing File, a directive that only warns,
// and a cache directory that is absent or unusable, where the module starts but must not scan.
struct BadConfig {
    const char *directives;
    const char *message;
};

// The usual number parsers accept "inf" and "nan", and 1e30 is finite but far beyond a 64-bit
// count of microseconds, so successful parsing alone is not enough. The row in lower case shows
// that keywords match in either case while the message repeats them as written.
const BadConfig kBad[] = {
    {" ScanInterval abc", "invalid ScanInterval: abc"},
    {" ScanInterval inf", "invalid ScanInterval: inf"},
    {" ScanInterval nan", "invalid ScanInterval: nan"},
    {" ScanInterval 1e30", "invalid ScanInterval: 1e30"},
    // A unit or any other trailing text is refused, never read as the bare number.
    {" ScanInterval 10x", "invalid ScanInterval: 10x"},
    {" ScanInterval 10s", "invalid ScanInterval: 10s"},
    {" ExcludeSize 10MB", "invalid 'ExcludeSize' value: 10MB"},
    {" ExcludeSize 100k", "invalid 'ExcludeSize' value: 100k"},
    {" ExcludeSize 5 6", "invalid 'ExcludeSize' value: 5 6"},
    {" File \"\"", "invalid or empty expression for File/Exclude: '\"\"'"},
    {" Exclude ''", "invalid or empty expression for File/Exclude: "},
    {" ExcludeSize 0", "invalid 'ExcludeSize' value: 0"},
    {" ExcludeSize -5", "invalid 'ExcludeSize' value: -5"},
    {" excludesize x", "invalid 'excludesize' value: x"},
    {" Colour blue", "invalid keyword: Colour"},
    {" Digest NOSUCH", "Unknown 'Digest' 'NOSUCH' for module im_sorvat"},
};

TEST(Config, RefusedDirectives)
{
    for (const BadConfig &c : kBad) {
        SCOPED_TRACE(c.directives);
        qztest::TempDir dir;
        // A valid File entry comes first, so a refusal can be due only to the row's own directive
        // and not to a missing File.
        Monitor m(dir.path(), dir.path(), std::string(" File \"") + dir.path() + "/*\"\n" + c.directives);
        ASSERT_FALSE(m.Start());
        EXPECT_NE(m.Error().find(c.message), std::string::npos) << m.Error();
        // The error also has to name its place in the configuration, not just the bad value.
        EXPECT_NE(m.Error().find("test.conf:"), std::string::npos) << m.Error();
    }
}

TEST(Config, FileIsRequired)
{
    qztest::TempDir dir;
    Monitor m(dir.path(), dir.path(), " Recursive TRUE");
    ASSERT_FALSE(m.Start());
    EXPECT_NE(m.Error().find("'File' missing for module im_sorvat"), std::string::npos) << m.Error();
}

struct GoodConfig {
    const char *directives;
    std::function<void(const im_sorvat_conf *)> check;
};

TEST(Config, ValuesAsRead)
{
    // Of two ScanInterval lines the last one counts, 5 then 7 giving 7, whereas Exclude lines add
    // up in an array. A blank behind a number is accepted, unlike a unit.
    const GoodConfig cases[] = {
        {"",
         [](const im_sorvat_conf *c) {
             EXPECT_EQ(c->scan_interval, 0.0f);
             EXPECT_STREQ(c->md_type, "SHA1");
             EXPECT_EQ(c->recursive, 0);
             EXPECT_EQ(c->follow_symlinks, 0);
             // Zero is the value when the directive is absent; written out as "ExcludeSize 0" it
             // is refused.
             EXPECT_EQ(c->exclude_size, 0);
         }},
        {" ScanInterval 10 ", [](const im_sorvat_conf *c) { EXPECT_EQ(c->scan_interval, 10.0f); }},
        {" ScanInterval 5\n ScanInterval 7", [](const im_sorvat_conf *c) { EXPECT_EQ(c->scan_interval, 7.0f); }},
        {" ExcludeSize 100", [](const im_sorvat_conf *c) { EXPECT_EQ(c->exclude_size, 100); }},
        {" Recursive TRUE\n FollowSymlinks TRUE\n Digest SHA256",
         [](const im_sorvat_conf *c) {
             EXPECT_EQ(c->recursive, 1);
             EXPECT_EQ(c->follow_symlinks, 1);
             EXPECT_STREQ(c->md_type, "SHA256");
         }},
        {" Exclude \"/a/b\"\n Exclude \"*.tmp\"",
         [](const im_sorvat_conf *c) {
             // Guards the two index accesses below. In a lambda a failed ASSERT leaves only the
             // lambda.
             ASSERT_EQ(c->exclude_directives->nelts, 2);
             EXPECT_STREQ(APR_ARRAY_IDX(c->exclude_directives, 0, im_sorvat_path_descr).path, "/a/b");
             EXPECT_EQ(APR_ARRAY_IDX(c->exclude_directives, 1, im_sorvat_path_descr).is_static, 1);
         }},
    };
    for (const GoodConfig &c : cases) {
        SCOPED_TRACE(c.directives);
        qztest::TempDir dir;
        Monitor m(dir.path(), dir.path(), std::string(" File \"") + dir.path() + "/*\"\n" + c.directives);
        ASSERT_TRUE(m.Start()) << m.Error();
        c.check(m.conf());
    }
}

TEST(Config, NoEscapeOnlyWarns)
{
    qztest::TempDir dir;
    Monitor m(dir.path(), dir.path(), std::string(" File \"") + dir.path() + "/*\"\n NoEscape TRUE");
    ASSERT_TRUE(m.Start()) << m.Error();
    // The 6 is the line on which the directive lands in the text that Monitor builds, so another
    // line in that text, or in the directives before it, changes the number.
    EXPECT_NE(m.run().Log().find("The 'NoEscape' directive at test.conf:6 has been deprecated, use "
                                 "'EscapeGlobPatterns' global directive instead"),
              std::string::npos)
        << m.run().Log();
    // The directive is read and warned about but has no effect: TRUE leaves the field at 0.
    EXPECT_EQ(m.conf()->noescape, 0);
}

// The host is loaded directly because Monitor sets a CacheDir, which is just what has to be absent
// here.
TEST(Config, NoCacheDirMeansNoScanButNoCrash)
{
    qztest::TempDir dir;
    qztest::HostRun run;
    ASSERT_TRUE(run.Load("<Input fim>\n Module im_sorvat\n File \"" + dir.path() + "/*\"\n</Input>\n")) << run.Error();
    ASSERT_TRUE(run.Start()) << run.Error();
    EXPECT_NE(run.Log().find("There is no CacheDir specified."), std::string::npos) << run.Log();
    EXPECT_NE(run.Log().find("Module 'fim': no baseline store, no scan will run"), std::string::npos);
    // The statement itself succeeds; the request is dropped without an error and leaves no event
    // and no counted scan behind.
    EXPECT_EQ(qzhost_exec(run.host(), "fim", "start_scan();"), 0);
    run.PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(qzhost_pending_events(run.host(), "fim", QZ_EVENT_READ), 0);
    EXPECT_EQ(static_cast<im_sorvat_conf *>(run.Module("fim")->config)->scan_count, 0u);
}

}  // namespace
TEST(Config, UnusableCacheDirIsOneClearLine)
{
    qztest::TempDir dir;
    {
        // A regular file takes the place of the cache directory, so no directory can be created
        // there. The unnamed stream is closed at the end of the statement.
        std::ofstream(dir.path() + "/cache") << "not a directory";
    }
    Monitor m(dir.path(), dir.path(), std::string(" File \"") + dir.path() + "/*\"");
    ASSERT_TRUE(m.Start()) << m.Error();
    const std::string &log = m.run().Log();
    EXPECT_NE(log.find("Module 'fim': no baseline store, no scan will run: Couldn't create directory"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("File info storage is broken"), std::string::npos) << log;
    // One cause must give one error: a later message about the same missing store would raise the
    // count to 2.
    size_t errors = 0;
    for (size_t at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1))
        errors++;
    EXPECT_EQ(errors, 1u) << log;
    // Even a scan asked for explicitly has to be dropped when there is no store to compare with.
    m.StartScan();
    m.run().PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(m.conf()->scan_count, 0u);
}

}  // namespace sorvattest
