// The walk as an attacker and a busy system meet it: directories swapped for
// links while it runs, trees deeper than any path the system takes, objects
// that exist but cannot be read, files that change while they are read, and
// slices that must not hold the daemon's loop.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>

#include "loop_ticker.h"
#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

// Root passes every permission check; this drops that for a scope, so that
// modes mean for the module what they mean for any other user.
class PermissionsApply {
public:
    PermissionsApply()
    {
        if (geteuid() != 0)
            return;
        if (syscall(SYS_capget, &hdr_, saved_) != 0)
            return;
        __user_cap_data_struct less[2];
        memcpy(less, saved_, sizeof(less));
        less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &hdr_, less) == 0;
    }
    ~PermissionsApply()
    {
        if (dropped_)
            syscall(SYS_capset, &hdr_, saved_);
    }
    bool Ok() const { return geteuid() != 0 || dropped_; }

private:
    __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

class Walk : public ::testing::Test {
protected:
    qztest::TempDir dir;
    Tree tree{dir.file("w")};
    std::string File(const std::string &pattern = "*") { return " File \"" + tree.root() + "/" + pattern + "\"\n"; }
};

// Calls fn before the module looks up or opens name number n of a scan.
struct StepHook {
    std::function<void()> fn;
    int at = -1;
    int count = 0;
    static void Call(void *arg)
    {
        auto *h = static_cast<StepHook *>(arg);
        if (h->count++ == h->at && h->fn)
            h->fn();
    }
    void Install(im_sorvat_conf *conf)
    {
        conf->step_hook = Call;
        conf->step_hook_arg = this;
    }
};

// At every step of a scan, one directory of the tree is swapped for a link to
// a private directory outside it: nothing from outside is ever reported. The
// last case swaps a directory that a glob pattern of the File entry matched.
TEST_F(Walk, DirectorySwappedForALinkAtAnyStepIsNeverFollowed)
{
    std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0700);
    mkdir((outside + "/deeper").c_str(), 0700);
    std::ofstream(outside + "/secret.key") << "top secret";
    std::ofstream(outside + "/deeper/secret.key") << "top secret";
    const std::string secret_digest = Digest("top secret");
    struct Swap {
        const char *pattern;
        const char *victim;
    };
    for (const Swap &c : {Swap{"*", "sub"}, Swap{"*", "sub/deeper"}, Swap{"*/deeper/*", "sub"}}) {
        const char *victim = c.victim;
        SCOPED_TRACE(std::string(c.pattern) + " " + victim);
        tree.Write("top", "t");
        tree.Mkdir("sub");
        tree.Write("sub/a", "alpha");
        tree.Mkdir("sub/deeper");
        tree.Write("sub/deeper/c", "charlie");
        Monitor m(dir.path(), tree.root(), File(c.pattern) + " Recursive TRUE\n FollowSymlinks FALSE\n");
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        StepHook counter;
        counter.Install(m.conf());
        ASSERT_TRUE(m.Scan());
        ASSERT_GE(counter.count, 2);
        m.TakeRecords();
        std::string real = tree.path(std::string(victim) + ".real");
        for (int k = 0; k < counter.count; k++) {
            StepHook swap;
            swap.at = k;
            swap.fn = [&] {
                std::filesystem::rename(tree.path(victim), real);
                std::filesystem::create_directory_symlink(outside, tree.path(victim));
            };
            swap.Install(m.conf());
            ASSERT_TRUE(m.Scan());
            for (const Record &r : m.TakeRecords()) {
                for (const char *key : {"FileName", "PrevFileName"}) {
                    if (r.count(key) != 0) {
                        EXPECT_EQ(r.at(key).find("secret"), std::string::npos) << "step " << k;
                    }
                }
                if (r.count("Digest") != 0) {
                    EXPECT_NE(r.at("Digest"), secret_digest) << "step " << k;
                }
            }
            m.conf()->step_hook = nullptr;
            tree.Remove(victim);
            std::filesystem::rename(real, tree.path(victim));
            ASSERT_TRUE(m.Scan());
            m.TakeRecords();
        }
        m.run().Stop();
        std::filesystem::remove_all(tree.root());
        std::filesystem::create_directories(tree.root());
        std::filesystem::remove_all(dir.file("cache"));
    }
}

// mkdir -p for a path longer than the system takes, one level at a time.
int MakeDeep(const std::string &root, const std::string &component, int levels)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; i++) {
        mkdirat(fd, component.c_str(), 0755);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    return fd;  // the deepest directory
}

void WriteAt(int dirfd, const char *name, const std::string &content)
{
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// remove_all cannot name what lies past the system's path limit.
void RemoveDeep(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd/" + std::to_string(fd)))
        names.push_back(e.path().filename());
    for (const std::string &n : names)
        RemoveDeep(fd, n.c_str());
    close(fd);
    unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(Walk, TreeDeeperThanAnyPathIsMonitored)
{
    tree.Write("top", "t");
    Monitor m(dir.path(), tree.root(), File() + " Recursive TRUE\n");
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    const std::string component = "d123456789";
    const int levels = 520;  // more than 5 KB of path
    int deep = MakeDeep(tree.root(), component, levels);
    ASSERT_GE(deep, 0);
    WriteAt(deep, "deep.txt", "deep down");
    std::string deep_name = tree.root();
    for (int i = 0; i < levels; i++)
        deep_name += "/" + component;
    deep_name += "/deep.txt";
    ASSERT_GT(deep_name.size(), 5000u);

    ASSERT_TRUE(m.Scan());
    std::vector<Record> records = m.TakeRecords();
    EXPECT_EQ(records.size(), static_cast<size_t>(levels) + 1);
    bool found = false;
    for (const Record &r : records) {
        if (r.at("FileName") == deep_name) {
            found = true;
            EXPECT_EQ(r.at("EventType"), "NEW");
            EXPECT_EQ(r.at("Digest"), Digest("deep down"));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(m.run().Log().find("File name too long"), std::string::npos);

    WriteAt(deep, "deep.txt", "changed deep down");
    ASSERT_TRUE(m.Scan());
    records = m.TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("EventType"), "CHANGE");
    EXPECT_EQ(records[0].at("FileName"), deep_name);
    EXPECT_EQ(records[0].at("PrevDigest"), Digest("deep down"));
    close(deep);
    m.run().Stop();
    int root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    RemoveDeep(root, component.c_str());
    close(root);
}

// What exists but cannot be read or listed keeps its baseline entry; once it
// can be read again, a change made meanwhile is a CHANGE.
struct Unreadable {
    const char *name;
    std::function<void(Tree &)> hide;  // after the baseline
    std::function<void(Tree &)> show;  // undoes hide, the content changed meanwhile
    const char *changed;               // what the scan after show reports
};

const Unreadable kUnreadable[] = {
    {"FileMadeUnreadable", [](Tree &t) { chmod(t.path("d/a").c_str(), 0); },
     [](Tree &t) {
         chmod(t.path("d/a").c_str(), 0644);
         t.Write("d/a", "alpha changed");
     },
     "CHANGE FILE d/a"},
    {"DirectoryMadeUnreadable", [](Tree &t) { chmod(t.path("d").c_str(), 0); },
     [](Tree &t) {
         chmod(t.path("d").c_str(), 0755);
         t.Write("d/a", "alpha changed");
     },
     "CHANGE FILE d/a"},
    {"DirectoryMadeUnsearchable", [](Tree &t) { chmod(t.path("d").c_str(), 0644); },
     [](Tree &t) {
         chmod(t.path("d").c_str(), 0755);
         t.Write("d/e/b", "bravo changed");
     },
     "CHANGE FILE d/e/b"},
};

class Unreadables : public Walk, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(Unreadables, AreNeverReportedDeleted)
{
    tree.Mkdir("d");
    tree.Write("d/a", "alpha");
    tree.Mkdir("d/e");
    tree.Write("d/e/b", "bravo");
    Monitor m(dir.path(), tree.root(), File() + " Recursive TRUE\n");
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    {
        PermissionsApply apply;
        ASSERT_TRUE(apply.Ok());
        GetParam().hide(tree);
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(m.Scan());
            EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{});
        }
        GetParam().show(tree);
    }
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{GetParam().changed});
}

INSTANTIATE_TEST_SUITE_P(Walk, Unreadables, ::testing::ValuesIn(kUnreadable),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Runs one scan cut before every block, calling between(conf) between slices.
bool ScanInSteps(Monitor &m, const std::function<void(im_sorvat_conf *)> &between)
{
    m.conf()->slice_time_limit = 0;
    m.conf()->slice_pause = 1000;
    uint64_t n = m.conf()->scan_count + 1;
    m.StartScan();
    return m.run().PumpUntil(
        [&] {
            between(m.conf());
            return m.conf()->scan_count == n && m.conf()->scanning == 0;
        },
        std::chrono::seconds(60));
}

// A file cut short while its digest runs over several slices is read again
// within the scan: one CHANGE with the digest of what it holds at the end.
TEST_F(Walk, FileChangedWhileReadIsReadAgain)
{
    const std::string before(3 * 65536 + 5, 'x');
    tree.Write("log", before);
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    bool cut = false;
    ASSERT_TRUE(ScanInSteps(m, [&](im_sorvat_conf *conf) {
        if (!cut && conf->state.digest_cut == 1 && conf->state.curr_filepos > 0) {
            tree.Write("log", "short now");
            cut = true;
        }
    }));
    EXPECT_TRUE(cut);
    std::vector<Record> records = m.TakeRecords();
    ASSERT_EQ(Describe(records, tree.root()), std::vector<std::string>{"CHANGE FILE log"});
    EXPECT_EQ(records[0].at("Digest"), Digest("short now"));
    EXPECT_EQ(records[0].at("FileSize"), "9");
    EXPECT_EQ(records[0].at("PrevDigest"), Digest(before));
}

// One that changes at every read is taken as last read: reported, not deleted.
TEST_F(Walk, FileThatNeverSettlesIsReportedAsLastRead)
{
    const std::string long_content(2 * 65536 + 1, 'x');
    tree.Write("log", long_content);
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    // Long when a read begins, shorter than what it has read when it goes on.
    ASSERT_TRUE(ScanInSteps(m, [&](im_sorvat_conf *conf) {
        if (conf->state.digest_cut == 1)
            tree.Write("log", conf->state.curr_filepos == 0 ? long_content : std::string(65535, 'x'));
    }));
    std::vector<Record> records = m.TakeRecords();
    ASSERT_EQ(Describe(records, tree.root()), std::vector<std::string>{"CHANGE FILE log"});
    EXPECT_EQ(records[0].at("FileSize"), "65536");
    EXPECT_EQ(records[0].at("Digest"), Digest(std::string(65536, 'x')));
    EXPECT_NE(m.run().Log().find("differs from read bytes"), std::string::npos);
}

// With FollowSymlinks a real directory keeps its own name whichever of it
// and a link to it the listing gives first.
TEST_F(Walk, RealDirectoryKeepsItsNameBesideALinkToIt)
{
    for (auto names : {std::pair<const char *, const char *>{"a", "z"}, {"z", "a"}}) {
        const char *real = names.first;
        const char *link = names.second;
        SCOPED_TRACE(real);
        tree.Write("top", "t");
        Monitor m(dir.path(), tree.root(), File() + " Recursive TRUE\n FollowSymlinks TRUE\n");
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        tree.Mkdir(real);
        tree.Write(std::string(real) + "/f", "file");
        tree.Symlink(real, link);
        ASSERT_TRUE(m.Scan());
        EXPECT_EQ(m.TakeChanges(), (std::vector<std::string>{"NEW DIRECTORY " + std::string(real) + "/",
                                                             "NEW FILE " + std::string(real) + "/f"}));
        m.run().Stop();
        std::filesystem::remove_all(tree.root());
        std::filesystem::create_directories(tree.root());
        std::filesystem::remove_all(dir.file("cache"));
    }
}

// Directory work and deletions count against the slice budget as digests
// do: no slice hands over more than one record past its limit, and another
// input of the daemon goes on meanwhile.
TEST_F(Walk, DirectoriesAndDeletionsKeepToTheSliceBudget)
{
    const int count = 300;
    for (int i = 0; i < count; i++)
        tree.Write("gone" + std::to_string(i), "g");
    qzhost_register_builtin("ticker", qztest::LoopTicker::Descriptor(), nullptr);
    Monitor m(dir.path(), tree.root(), File() + " Recursive TRUE\n</Input>\n<Input tick>\n Module ticker\n");
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    for (int i = 0; i < count; i++) {
        tree.Remove("gone" + std::to_string(i));
        tree.Mkdir("new" + std::to_string(i));
    }
    m.conf()->slice_record_limit = 10;
    m.conf()->slice_pause = 1000;
    uint64_t most = 0;
    uint64_t n = m.conf()->scan_count + 1;
    qztest::LoopTicker::longest = 0;
    m.StartScan();
    ASSERT_TRUE(m.run().PumpUntil(
        [&] {
            most = std::max(most, m.conf()->event_records);
            return m.conf()->scan_count == n && m.conf()->scanning == 0;
        },
        std::chrono::seconds(120)));
    EXPECT_LE(most, 11u);
    EXPECT_EQ(m.TakeRecords().size(), 2u * count);
    // Loose: a slice of 10 records takes milliseconds on any machine.
    EXPECT_LT(qztest::LoopTicker::longest, apr_time_from_sec(5));
    std::cout << "longest pause of another input: " << qztest::LoopTicker::longest << " us\n";
}

// The time a scan logs covers its deletions, which here take several slices.
TEST_F(Walk, ScanTimeIncludesTheDeletions)
{
    for (int i = 0; i < 10; i++)
        tree.Write("gone" + std::to_string(i), "g");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    for (int i = 0; i < 10; i++)
        tree.Remove("gone" + std::to_string(i));
    m.conf()->slice_record_limit = 1;
    m.conf()->slice_pause = 100000;
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeRecords().size(), 10u);
    std::string log = m.run().Log();
    size_t at = log.rfind("FIM scan finished in ");
    ASSERT_NE(at, std::string::npos);
    // At least four pauses of 0.1 s between the slices of ten deletions.
    EXPECT_GE(std::stod(log.substr(at + strlen("FIM scan finished in "))), 0.35);
}

}  // namespace
}  // namespace sorvattest
