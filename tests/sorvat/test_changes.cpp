// What a scan reports about a real tree after it changed, and that a third
// scan of the unchanged tree reports nothing.
#include <sys/stat.h>

#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

// Checks, case by case, what a scan reports after a tree has changed. A row of the table holds the
// functions that shape the tree before and after the baseline, the directives to add and the
// descriptions expected; rows that need more also look into the members of the records. The
// parameterised test takes each row through three scans in a fixed order: the first fills the
// baseline, the second meets the change, the third must be silent. Each scan is compared with what
// the earlier ones stored, so none can be left out.
struct ChangeCase {
    const char *name;
    const char *directives;                                  // besides File; "@" stands for the tree's root
    std::function<void(Tree &)> before;                      // the tree of the first scan
    std::function<void(Tree &)> change;                      // then changed before the second
    std::vector<std::string> expected;                       // what the second scan reports
    std::function<void(const std::vector<Record> &)> check;  // more checks, may be empty
};

// The result refers into the given vector and lives no longer than it. With no record at all it is
// an empty static one, so front() is not called on an empty vector; the caller's at() then throws
// and the test fails.
const Record &only(const std::vector<Record> &records)
{
    static const Record none;
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? none : records.front();
}

// Both contents are five bytes long, and the checks for a PrevFileSize of "5" depend on that.
void two_files(Tree &t)
{
    t.Write("a.txt", "alpha");
    t.Write("b.log", "bravo");
}

// The file d1/x lies one level down, so it is reached only with Recursive TRUE.
void nested(Tree &t)
{
    t.Write("a.txt", "alpha");
    t.Mkdir("d1");
    t.Write("d1/x", "xray");
}

// The expected lines are compared in order with the sorted output of Describe(), so they have to
// be written sorted: "RENAME DIRECTORY" before "RENAME FILE". A nullptr gives an empty function,
// which the test skips.
const ChangeCase kCases[] = {
    {"NewFile",
     "",
     two_files,
     [](Tree &t) { t.Write("c.txt", "charlie"); },
     {"NEW FILE c.txt"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         EXPECT_EQ(rec.at("Digest"), Digest("charlie"));
         EXPECT_EQ(rec.at("DigestName"), "SHA1");
         // Record keeps numbers as text, so the seven bytes of "charlie" appear as "7".
         EXPECT_EQ(rec.at("FileSize"), "7");
         EXPECT_EQ(rec.at("Severity"), "WARNING");
         EXPECT_EQ(rec.at("SeverityValue"), "3");
     }},
    {"SizeChanged",
     "",
     two_files,
     [](Tree &t) { t.Write("a.txt", "alpha and more"); },
     {"CHANGE FILE a.txt"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         EXPECT_EQ(rec.at("PrevFileSize"), "5");
         EXPECT_EQ(rec.at("FileSize"), "14");
         EXPECT_EQ(rec.at("PrevDigest"), Digest("alpha"));
         EXPECT_EQ(rec.at("Digest"), Digest("alpha and more"));
     }},
    {"OnlyTimeChanged",
     "",
     two_files,
     [](Tree &t) { t.SetMtime("a.txt", 1000000000); },
     {"CHANGE FILE a.txt"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         // A new modification time alone is reported as a change; the equal digests are what tells
         // the reader that the content stayed the same.
         EXPECT_EQ(rec.at("PrevDigest"), rec.at("Digest"));
     }},
    {"ContentChangedSameSizeAndTime",
     "",
     [](Tree &t) {
         two_files(t);
         t.SetMtime("a.txt", 1200000000);
     },
     [](Tree &t) {
         t.Write("a.txt", "ALPHA");
         // The same length and the same time as before: neither the size nor the modification time
         // differs, so only the digest shows the new content.
         t.SetMtime("a.txt", 1200000000);
     },
     {"CHANGE FILE a.txt"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         EXPECT_EQ(rec.at("PrevDigest"), Digest("alpha"));
         EXPECT_EQ(rec.at("Digest"), Digest("ALPHA"));
     }},
    {"FileRenamed",
     "",
     two_files,
     [](Tree &t) { t.Rename("a.txt", "z.txt"); },
     {"RENAME FILE a.txt -> z.txt"},
     nullptr},
    {"DirectoryRenamed",
     "Recursive TRUE",
     nested,
     [](Tree &t) { t.Rename("d1", "d2"); },
     {"RENAME DIRECTORY d1/ -> d2/", "RENAME FILE d1/x -> d2/x"},
     nullptr},
    {"FileDeleted",
     "",
     two_files,
     [](Tree &t) { t.Remove("b.log"); },
     {"DELETE FILE b.log"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         EXPECT_EQ(rec.at("PrevFileSize"), "5");
         // A deleted file has only previous values. The member has to be absent altogether, not
         // empty.
         EXPECT_EQ(rec.count("FileName"), 0u);
     }},
    {"DirectoryDeleted",
     "Recursive TRUE",
     nested,
     [](Tree &t) { t.Remove("d1"); },
     {"DELETE DIRECTORY d1/", "DELETE FILE d1/x"},
     nullptr},
    {"NewDirectory",
     "Recursive TRUE",
     two_files,
     [](Tree &t) { t.Mkdir("d3"); },
     {"NEW DIRECTORY d3/"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         // A directory has no content to digest, yet both members must be present and empty: at()
         // would throw if they were missing.
         EXPECT_EQ(rec.at("DigestName"), "");
         EXPECT_EQ(rec.at("Digest"), "");
     }},
    {"Excluded",
     "Exclude \"@/*.tmp\"",
     two_files,
     [](Tree &t) {
         t.Write("c.tmp", "scratch");
         // A change outside the pattern proves that the scan did run and left out only the
         // excluded file.
         t.Write("a.txt", "changed");
     },
     {"CHANGE FILE a.txt"},
     nullptr},
    {"ExcludedDirectoryNotDescended",
     "Recursive TRUE\n Exclude \"@/d1\"",
     nested,
     [](Tree &t) {
         // Neither a new file nor a new directory below the excluded d1 may show up; only the file
         // beside it is reported.
         t.Write("d1/new", "november");
         t.Mkdir("d1/deeper");
         t.Write("top", "tango");
     },
     {"NEW FILE top"},
     nullptr},
    {"ExcludeWithoutSlashCoversEveryDirectory",
     "Recursive TRUE\n Exclude \"core.?\"",
     nested,
     [](Tree &t) {
         // The pattern has no slash and so is held against the name in whatever directory: core.1
         // at the top and d1/core.2 are both left out.
         t.Write("core.1", "dump");
         t.Write("d1/core.2", "dump");
         t.Write("d1/keep", "kilo");
     },
     {"NEW FILE d1/keep"},
     nullptr},
    {"BeyondExcludeSize",
     "ExcludeSize 10",
     two_files,
     [](Tree &t) {
         // Both new contents, 19 and 20 bytes, are above the limit of 10. The files are still
         // reported, only without a digest, even a.txt, which began below the limit with five
         // bytes.
         t.Write("big", "more than ten bytes");
         t.Write("a.txt", "alpha grown past ten");
     },
     {"CHANGE FILE a.txt", "NEW FILE big"},
     [](const std::vector<Record> &r) {
         for (const Record &rec : r)
             EXPECT_EQ(rec.at("Digest"), "") << rec.at("FileName");
     }},
    {"SymlinkNotFollowed", "", two_files, [](Tree &t) { t.Symlink(t.path("a.txt"), "link"); }, {}, nullptr},
    {"SymlinkFollowed",
     "FollowSymlinks TRUE",
     two_files,
     [](Tree &t) { t.Symlink(t.path("a.txt"), "link"); },
     {"NEW FILE link"},
     nullptr},
    {"SymlinkToDeviceFollowed",
     "FollowSymlinks TRUE",
     two_files,
     [](Tree &t) { t.Symlink("/dev/zero", "zero"); },
     {},
     nullptr},
    {"SymlinkLoop",
     "Recursive TRUE\n FollowSymlinks TRUE",
     nested,
     [](Tree &t) {
         // The link leads back to the root, so following it blindly would never end. The new file
         // has to appear once as d1/y and not again as d1/up/d1/y.
         t.Symlink(t.root(), "d1/up");
         t.Write("d1/y", "yankee");
     },
     {"NEW FILE d1/y"},
     nullptr},
    {"Fifo", "", two_files, [](Tree &t) { t.Fifo("pipe"); }, {}, nullptr},
    {"FifoReplacesFile",
     "",
     two_files,
     [](Tree &t) {
         // The name still exists, but no longer as a regular file. As a FIFO is not reported
         // itself, what remains is the deletion of the old file.
         t.Remove("b.log");
         t.Fifo("b.log");
     },
     {"DELETE FILE b.log"},
     nullptr},
    {"HardLinkAdded", "", two_files, [](Tree &t) { t.Link("a.txt", "a2.txt"); }, {"NEW FILE a2.txt"}, nullptr},
    {"RecursionOff",
     "",
     nested,
     [](Tree &t) {
         t.Write("d1/new", "november");
         t.Write("top", "tango");
     },
     {"NEW FILE top"},
     nullptr},
    {"RecursionOn",
     "Recursive TRUE",
     nested,
     [](Tree &t) {
         t.Write("d1/new", "november");
         t.Write("top", "tango");
     },
     {"NEW FILE d1/new", "NEW FILE top"},
     nullptr},
    // Bytes that are not UTF-8 would all become U+FFFD: each name is reported in the
    // escaped form instead, so no two files share one reported name.
    {"NamesThatAreNotUtf8",
     "",
     two_files,
     [](Tree &t) {
         t.Write("cron\xff", "1");
         t.Write("cron\xfe", "2");
         // The backslash is doubled so that escaped names stay unambiguous: a file whose name
         // really holds the four characters \xff is reported with \\xff, unlike one that holds the
         // byte 0xff.
         t.Write("back\\slash", "3");
         t.Write("caf\xc3\xa9", "4");
         // 0xc3 begins a two-byte sequence in UTF-8. Followed by 0xa9 it is valid and the name
         // above is kept, but alone at the end it is escaped.
         t.Write("half\xc3", "5");
     },
     {"NEW FILE back\\\\slash", "NEW FILE caf\xc3\xa9", "NEW FILE cron\\xfe", "NEW FILE cron\\xff",
      "NEW FILE half\\xc3"},
     nullptr},
    {"Sha256",
     "Digest SHA256",
     two_files,
     [](Tree &t) { t.Write("c", "charlie"); },
     {"NEW FILE c"},
     [](const std::vector<Record> &r) {
         const Record &rec = only(r);
         EXPECT_EQ(rec.at("DigestName"), "SHA256");
         EXPECT_EQ(rec.at("Digest"), Digest("charlie", "SHA256"));
         // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
         EXPECT_EQ(rec.at("Digest").size(), 64u);
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChangeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Changes : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(Changes, SecondScanReportsTheChangeAndThirdNothing)
{
    const ChangeCase &c = GetParam();
    qztest::TempDir dir;
    Tree tree(dir.file("w"));
    c.before(tree);
    std::string directives = c.directives;
    // Each round replaces the first "@" that is left. With the root /t/w, Exclude "@/d1" becomes
    // Exclude "/t/w/d1".
    for (size_t at = directives.find('@'); at != std::string::npos; at = directives.find('@'))
        directives.replace(at, 1, tree.root());
    Monitor m(dir.path(), tree.root(), " File \"" + tree.root() + "/*\"\n " + directives);
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{}) << "the first scan only fills the baseline";
    c.change(tree);
    ASSERT_TRUE(m.Scan());
    // The records can be taken only once, so they are kept here for both the descriptions and the
    // further check. TakeChanges() would use them up.
    std::vector<Record> records = m.TakeRecords();
    std::vector<std::string> changes = Describe(records, tree.root());
    EXPECT_EQ(changes, c.expected);
    // Calling an empty std::function throws, so rows without a check are skipped.
    if (c.check)
        c.check(records);
    // A report here would mean that the second scan did not store what it had reported.
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{}) << "an unchanged tree";
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Tree, Changes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChangeCase> &p) { return p.param.name; });

}  // namespace
}  // namespace sorvattest
