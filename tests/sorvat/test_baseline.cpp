// A baseline that is lost or damaged between two runs: the new one is never
// made silently, since the changes made meanwhile go unreported.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

namespace fs = std::filesystem;

// Checks what a second start on the same cache directory logs and reports when the stored baseline
// was damaged, left intact, outdated by a new directive or only half filled. A table pairs each
// kind of damage with the reason the log must give, and its test makes a baseline, stops, applies
// the damage and starts again. The runs share state only through that cache directory, so one run
// has to end before the next begins. The last test drives the separate host program instead, kills
// it after a scan and counts the deletions in its redirected output.
struct Damage {
    const char *name;
    std::function<void(const std::string &cache)> apply;
    const char *reason;
};

// ASSERT_EQ can stand only in a function that returns void. A failure here leaves this helper, not
// the test that called it.
void Truncate(const std::string &path, off_t size)
{
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

// Each reason is searched for directly behind "a new baseline is being made ", so it has to begin
// where the log's reason begins. Two of them stop in the middle of the message because the rest is
// not compared. The functions run while no host has the store open.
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
         // Opening for both input and output keeps the existing content. Output alone would empty
         // the file, and the case would no longer be about one changed byte.
         std::fstream f(c + "/fim/qzstore", std::ios::in | std::ios::out | std::ios::binary);
         // Only the byte at offset 12 is overwritten; the length of the file stays the same, so
         // its size gives no hint of the damage.
         f.seekp(12);
         f.put('\x7f');
     },
     "because its store is damaged"},
    {"ConfigCacheDeleted", [](const std::string &c) { fs::remove(c + "/configcache.dat"); },
     "because its configuration record is missing from the configuration cache"},
};

// A run that makes the baseline with one whole scan; its log.
std::string FirstRun(const std::string &base, const std::string &root, const std::string &file)
{
    Monitor m(base, root, file);
    // EXPECT is used because this function returns a string, and ASSERT would need a void one.
    EXPECT_TRUE(m.Start()) << m.Error();
    EXPECT_TRUE(m.Scan());
    m.run().Stop();
    // Returned as a string of its own, since the monitor and its host end with this function.
    // Taken after the stop, it also holds whatever the host logs while stopping.
    return m.run().Log();
}

// Both starts get the same directives. A changed one such as Digest would bring the message about
// a changed configuration instead of the error expected here.
TEST(Baseline, EveryNewBaselineOfAnInstanceThatHadOneIsAnError)
{
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.name);
        qztest::TempDir dir;
        Tree tree(dir.file("w"));
        tree.Write("a", "alpha");
        std::string file = " File \"" + tree.root() + "/*\"";
        std::string first = FirstRun(dir.path(), tree.root(), file);
        EXPECT_NE(first.find("INFO [fim] Module 'fim': no baseline yet, one is being made"), std::string::npos)
            << first;
        // Removing a file that does not exist is no error for fs::remove, so with another bucket
        // name the deletion case would do no damage at all. This stops the test before that.
        ASSERT_TRUE(fs::exists(dir.path() + "/cache/fim/00000001"));
        d.apply(dir.path() + "/cache");
        Monitor m(dir.path(), tree.root(), file);
        ASSERT_TRUE(m.Start()) << m.Error();
        // The log is read right after the start, with no scan in between: the error has to be
        // there before any scan could fill the new baseline.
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
    FirstRun(dir.path(), tree.root(), file);
    {
        Monitor m(dir.path(), tree.root(), file);
        ASSERT_TRUE(m.Start()) << m.Error();
        // Searching for the bare word catches every message that mentions a baseline, whatever its
        // level.
        EXPECT_EQ(m.run().Log().find("baseline"), std::string::npos) << m.run().Log();
        m.run().Stop();
    }
    // With no Digest line the first run stored SHA1 digests, which cannot be compared with SHA256
    // ones. Discarding the baseline is the expected result of this edit, hence INFO and not ERROR.
    Monitor m(dir.path(), tree.root(), file + "\n Digest SHA256");
    ASSERT_TRUE(m.Start()) << m.Error();
    const std::string &log = m.run().Log();
    EXPECT_NE(log.find("INFO [fim] Module 'fim': the configuration changed, a new baseline is being made"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST(Baseline, AFirstScanCutShortIsContinuedWithoutReporting)
{
    qztest::TempDir dir;
    Tree tree(dir.file("w"));
    for (int i = 0; i < 20; i++)
        tree.Write("f" + std::to_string(i), "v" + std::to_string(i));
    std::string file = " File \"" + tree.root() + "/*\"";
    {
        Monitor m(dir.path(), tree.root(), file);
        ASSERT_TRUE(m.Start()) << m.Error();
        m.conf()->slice_time_limit = 0;  // one object a slice
        m.conf()->slice_pause = 0;
        m.StartScan();
        // Both conditions matter: suspended shows that the scan stands between two slices with
        // work left, and five entries show that part of the baseline exists. Stopping at this
        // point leaves the next run a baseline that is neither empty nor whole.
        ASSERT_TRUE(
            m.run().PumpUntil([&] { return m.conf()->suspended == 1 && qz_kvs_size(m.conf()->files_kvs) >= 5; }));
        ASSERT_GT(qz_kvs_size(m.conf()->files_kvs), 0u) << "a slice was stored";
        m.run().Stop();
    }
    Monitor m(dir.path(), tree.root(), file);
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{}) << "the objects the cut scan had not reached yet";
    // Once the baseline is complete, reporting has to begin: the silence must last for the
    // continued first scan only.
    tree.Write("new", "november");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(Describe(m.TakeRecords(), tree.root()), std::vector<std::string>{"NEW FILE new"});
}

const char kQzhost[] = QZ_TEST_BINARY_DIR "/host/qzhost/qzhost";

// qzhost with the monitor, killed with SIGKILL some time after a scan ended;
// returns the records it wrote.
std::string RunAndKill(const std::string &conf, const std::string &log, std::chrono::milliseconds after_scan)
{
    // Records and log go to separate files, "log0" giving "log0.out", so the caller counts in the
    // records alone.
    std::string out = log + ".out";
    unlink(log.c_str());  // never read an earlier run's line
    // The paths are built before the fork. Between fork and execl the child makes only
    // async-signal-safe calls, which is all that POSIX allows in the child of a process with
    // several threads.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(fd, 2);
        execl(kQzhost, kQzhost, "-c", conf.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves out the exit handlers and the buffered test
        // output that the child inherited from its parent.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool finished = false;
    // The whole log is read again about every 2 ms, so the kill follows the end of the scan
    // closely enough for delays of 0 to 29 ms to mean something. The deadline turns a host that
    // never finishes into a failed expectation.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        finished = ss.str().find("FIM scan finished") != std::string::npos;
        if (!finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(after_scan);
    // SIGKILL cannot be caught, so the host gets no chance to store anything on its way out. What
    // the next run finds is what was on disk already.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the process is gone: its output no longer grows, and the next run does not share
    // the cache with it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(finished) << "no scan ended";
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(Baseline, NoDeletionIsReportedTwiceWhenKilledAfterTheScan)
{
    qztest::TempDir dir;
    Tree tree(dir.file("w"));
    for (int i = 0; i < 60; i++)
        tree.Write("f" + std::to_string(i), "v" + std::to_string(i));
    std::string conf = dir.file("s.conf");
    // The unnamed stream is closed at the end of this statement, so the whole text is in the file
    // before a host reads it. The interval of 3600 seconds keeps a second scan out of each run.
    std::ofstream(conf) << "LogLevel INFO\nCacheDir " << dir.path()
                        << "/cache\n<Input fim>\n Module im_sorvat\n File \"" << tree.root()
                        << "/*\"\n ScanInterval 3600\n</Input>\n<Output out>\n Module om_jsonl\n</Output>\n"
                        << "<Route r>\n Path fim => out\n</Route>\n";
    RunAndKill(conf, dir.file("log0"), std::chrono::milliseconds(0));
    // The fixed seed gives the same delays on each execution of the test, while the delays still
    // differ from one run of the host to the next.
    std::mt19937 rng(7);
    size_t deleted = 0, reported = 0;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // Five more files go in each round, f0 to f4, then f5 to f9, then f10 to f14: 15 of the 60
        // in the end.
        for (int i = 0; i < 5; i++)
            tree.Remove("f" + std::to_string(deleted++));
        reported += Count(RunAndKill(conf, dir.file("log"), std::chrono::milliseconds(rng() % 30)), "\"DELETE\"");
        // The next run sees the same tree: anything it reports is a duplicate.
        std::string again = RunAndKill(conf, dir.file("log2"), std::chrono::milliseconds(rng() % 30));
        EXPECT_EQ(Count(again, "\"DELETE\""), 0u) << again;
    }
    // Fewer reports than deletions are accepted, since a kill can come before a record is written
    // out. More than 15 would mean that some deletion was reported twice.
    EXPECT_LE(reported, deleted);
}

}  // namespace
}  // namespace sorvattest
