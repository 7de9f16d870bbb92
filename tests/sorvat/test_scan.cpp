// The scan's slices, its one event chain, start_scan and is_scanning, the
// baseline across restarts and configuration changes, and what may not stop it.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "qz/kvs.h"
#include "sorvat_fixture.h"

namespace sorvattest {
namespace {

// Drives scans through the test host and checks how they are cut into slices, resumed, requested
// and carried over restarts. The usual course is a first scan that fills the baseline, a change to
// the tree, and another scan judged by its records and by counters in the module's configuration.
// Tests of slicing write limits and pauses straight into that configuration, after the start and
// before the part of the scan they should affect. Restart tests stop one monitor and build the
// next on the same base, as the baseline passes through its cache directory.
std::string Occurrences(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return std::to_string(n);
}

class Scan : public ::testing::Test {
protected:
    qztest::TempDir dir;
    // Initialised from dir, so it has to be declared after it. GoogleTest builds a new fixture for
    // each test, so no tree or cache is shared between tests.
    Tree tree{dir.file("w")};
    // The line ends with a newline so that further directives or another File() can be appended
    // directly.
    std::string File(const std::string &pattern = "*") { return " File \"" + tree.root() + "/" + pattern + "\"\n"; }
};

TEST_F(Scan, SliceCutByTimeResumesTheSameDigest)
{
    // 196625 bytes, an odd number, so reading in blocks of any even size ends with a short piece.
    std::string big(3 * 65536 + 17, 'x');
    // With nothing but x, reading a wrong stretch of the right length would give the right digest.
    // The single y makes the position matter.
    big[70000] = 'y';
    tree.Write("small", "s");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    tree.Write("big", big);
    tree.Write("small", "changed");
    m.conf()->slice_time_limit = 0;
    // The pause is in microseconds, so this is one millisecond between slices.
    m.conf()->slice_pause = 1000;
    bool saw_suspended = false;
    m.StartScan();
    ASSERT_TRUE(m.run().PumpUntil([&] {
        // The state is seen only between slices and is gone when the scan ends, so it has to be
        // collected while pumping.
        saw_suspended = saw_suspended || m.conf()->suspended == 1;
        return m.conf()->scan_count == 2 && m.conf()->scanning == 0;
    }));
    EXPECT_TRUE(saw_suspended);
    std::vector<Record> records = m.TakeRecords();
    ASSERT_EQ(Describe(records, tree.root()), (std::vector<std::string>{"CHANGE FILE small", "NEW FILE big"}));
    for (const Record &r : records) {
        if (r.at("EventType") == "NEW") {
            EXPECT_EQ(r.at("Digest"), Digest(big));
        }
    }
    // The big file counts once, however many slices it took.
    EXPECT_EQ(m.conf()->scanned_files, 2u);
    // The 7 is the length of "changed". The sum, 196632 bytes, leaves no room for a part read
    // twice after a resume, nor for the byte that the first scan read.
    EXPECT_EQ(m.conf()->read_bytes, big.size() + 7);
    // One line for the baseline scan and one for this scan: a resumed slice must not log a start
    // of its own.
    EXPECT_EQ(Occurrences(m.run().Log(), "FIM scan started"), "2");
}

TEST_F(Scan, FileReplacedBetweenSlicesIsDigestedAfresh)
{
    // Both contents have 262144 bytes, so the size does not give the replacement away.
    std::string first(4 * 65536, 'a'), second(4 * 65536, 'b');
    tree.Write("seed", "0");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    tree.Write("big", first);
    m.conf()->slice_time_limit = 0;
    m.conf()->slice_pause = 1000;
    m.StartScan();
    // Cut inside the file: part of the old content is in the digest.
    ASSERT_TRUE(m.run().PumpUntil([&] { return m.conf()->suspended == 1 && m.conf()->state.curr_filepos > 0; }));
    // Written beside the old file and renamed over it, so the name leads to another file in one
    // step while the scan stands in the middle of the old one.
    tree.Write("big.new", second);
    tree.Rename("big.new", "big");
    // The baseline was scan 1; the interrupted scan has to go on and end as scan 2.
    ASSERT_TRUE(m.WaitScans(2));
    std::vector<Record> records = m.TakeRecords();
    ASSERT_EQ(Describe(records, tree.root()), std::vector<std::string>{"NEW FILE big"});
    // A digest that kept its state from the first slice would mix both contents and match neither.
    EXPECT_EQ(records[0].at("Digest"), Digest(second));
}

TEST_F(Scan, SliceCutByRecordCountReportsEachChangeOnce)
{
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    tree.Write("seed", "0");
    ASSERT_TRUE(m.Scan());
    std::vector<std::string> expected;
    for (int i = 0; i < 12; i++) {
        // Names run from f10 to f21. Two digits throughout keep the order of creation equal to the
        // sorted order of TakeChanges(); f2 would sort after f10.
        std::string name = "f" + std::to_string(10 + i);
        tree.Write(name, name);
        expected.push_back("NEW FILE " + name);
    }
    m.conf()->slice_record_limit = 2;
    m.conf()->slice_pause = 1000;
    uint64_t most = 0;
    bool saw_suspended = false;
    m.StartScan();
    ASSERT_TRUE(m.run().PumpUntil([&] {
        // Keeps the highest value seen at any moment of the pumping, so one slice that is too long
        // is enough to fail the test.
        most = std::max(most, m.conf()->event_records);
        saw_suspended = saw_suspended || m.conf()->suspended == 1;
        return m.conf()->scan_count == 2 && m.conf()->scanning == 0;
    }));
    EXPECT_TRUE(saw_suspended);
    EXPECT_LE(most, 4u) << "a slice ends before the next file once more than 2 records went out";
    EXPECT_EQ(m.TakeChanges(), expected);
}

TEST_F(Scan, StartScanWhileScanningKeepsOneChain)
{
    for (int i = 0; i < 5; i++)
        tree.Write("f" + std::to_string(i), std::string(65536 * 2, 'a' + i));
    Monitor m(dir.path(), tree.root(), File() + " ScanInterval 3600");
    ASSERT_TRUE(m.Start()) << m.Error();
    // With an interval set, the start itself queues the first scan; no call of start_scan is
    // needed.
    EXPECT_EQ(m.PendingScanEvents(), 1);
    m.conf()->slice_time_limit = 0;
    m.conf()->slice_pause = 1000;
    ASSERT_TRUE(m.run().PumpUntil([&] { return m.conf()->suspended == 1; }));
    EXPECT_TRUE(m.IsScanning());
    m.StartScan();
    m.StartScan();
    // The scan's continuation is already waiting. Two more requests must not leave a second event
    // beside it, or two chains would work on the same scan state.
    EXPECT_EQ(m.PendingScanEvents(), 1);
    ASSERT_TRUE(m.WaitScans(1));
    EXPECT_FALSE(m.IsScanning());
    EXPECT_EQ(m.conf()->scan_count, 1u) << "start_scan during a scan continues it";
    EXPECT_EQ(m.PendingScanEvents(), 1) << "the next periodic scan only";
    // Now the waiting event is the next periodic scan, an hour away. The two requests together
    // have to bring one scan soon and still leave a single event.
    m.StartScan();
    m.StartScan();
    EXPECT_EQ(m.PendingScanEvents(), 1);
    ASSERT_TRUE(m.WaitScans(2));
    EXPECT_EQ(m.conf()->scan_count, 2u);
    EXPECT_EQ(m.PendingScanEvents(), 1);
}

TEST_F(Scan, ScheduledStartScanDuringAScanNeverAddsAChain)
{
    for (int i = 0; i < 4; i++)
        tree.Write("f" + std::to_string(i), std::string(65536 * 4, 'a' + i));
    Monitor m(dir.path(), tree.root(), File() + " <Schedule>\n Every 20 msec\n Exec start_scan();\n </Schedule>");
    ASSERT_TRUE(m.Start()) << m.Error();
    m.conf()->slice_time_limit = 0;
    // A pause of 5 ms against a schedule of 20 ms: over several scans some scheduled call falls
    // into a pause between slices.
    m.conf()->slice_pause = 5000;
    int most_pending = 0;
    bool scheduled_while_suspended = false;
    ASSERT_TRUE(m.run().PumpUntil([&] {
        most_pending = std::max(most_pending, m.PendingScanEvents());
        // A continuation after a pause is a delayed event. One without delay while the scan is
        // suspended shows that start_scan has replaced it.
        if (m.conf()->suspended == 1 && m.PendingScanEvents() == 1 && m.conf()->scan_event != nullptr &&
            !m.conf()->scan_event->delayed)
            scheduled_while_suspended = true;
        // Waiting for the overlap as well as for three scans keeps the test from passing without
        // the situation it is about.
        return m.conf()->scan_count >= 3 && scheduled_while_suspended;
    }));
    EXPECT_EQ(most_pending, 1);
    std::string log = m.run().Log();
    EXPECT_EQ(Occurrences(log, "FIM scan started"), std::to_string(m.conf()->scan_count))
        << "every scan began once, none twice";
}

TEST_F(Scan, StartScanFromAnotherModuleIsRefused)
{
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    qz_module_t *fim = m.module();
    qz_module_t *other = m.run().Module("out");
    // Calls the exported entry point directly, with a context that names another module as the
    // caller. The index relies on start_scan being the first exported procedure.
    auto proc = reinterpret_cast<qz_expr_proc_t>(fim->descriptor->exports->procs[0].entry);
    qz_expr_eval_ctx_t ctx{other, nullptr, nullptr};
    std::string message;
    QZ_TRY
    {
        proc(&ctx, fim, nullptr);
    }
    QZ_CATCH(e)
    {
        message = e->msg[0];
    }
    QZ_END_TRY;
    // The string stays empty when nothing is thrown, so this also fails if the call is accepted.
    EXPECT_EQ(message, "private procedure fim->start_scan() called from out");
    EXPECT_EQ(m.PendingScanEvents(), 0);
}

TEST_F(Scan, ClockSteppedBackStillReportsChangesAndDeletions)
{
    tree.Write("a", "alpha");
    tree.Write("b", "bravo");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    // The module's clock now runs 86400 seconds, one day, behind. The second scan gets an earlier
    // time than the first, so finding vanished objects must not depend on scan times that grow.
    m.conf()->now = [] { return apr_time_now() - apr_time_from_sec(86400); };
    tree.Write("a", "alpha, longer");
    tree.Remove("b");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), (std::vector<std::string>{"CHANGE FILE a", "DELETE FILE b"}));
}

TEST_F(Scan, SingleFileThatIsNoRegularFileNeitherBlocksNorFeedsTheScan)
{
    // Opening a FIFO for reading can block until a writer comes, and /dev/zero never reaches an
    // end. Both are named directly in File, without a wildcard.
    tree.Fifo("pipe");
    tree.Symlink("/dev/zero", "zero");
    for (const char *name : {"pipe", "zero"}) {
        SCOPED_TRACE(name);
        // A base for each name, so the second monitor does not meet the baseline of the first.
        qztest::TempDir base;
        Monitor m(base.path(), tree.root(), File(name) + " FollowSymlinks TRUE");
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        ASSERT_TRUE(m.Scan());
        EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{});
        EXPECT_EQ(m.conf()->scanned_files, 0u);
    }
}

TEST_F(Scan, FileWithoutSlashIsRelativeToTheWorkingDirectory)
{
    tree.Write("notes.txt", "n1");
    // The working directory belongs to the whole process. The destructor puts it back even when a
    // failed ASSERT leaves the test early, and before the fixture removes the tree.
    struct Cwd {
        std::filesystem::path saved = std::filesystem::current_path();
        ~Cwd() { std::filesystem::current_path(saved); }
    } restore;
    std::filesystem::current_path(tree.root());
    {
        Monitor m(dir.path(), "..", " File \"notes.txt\"");
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        tree.Write("notes.txt", "n2, longer");
        tree.Write("other.txt", "not named");
        ASSERT_TRUE(m.Scan());
        // The name is reported with ./ in front, and other.txt in the same directory stays out
        // because File names a single file.
        EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{"CHANGE FILE ./notes.txt"});
        EXPECT_EQ(m.conf()->scanned_folders, 1u) << "the directory ./ is processed too";
    }
}

TEST_F(Scan, FileEndingInSlashIsOnlyTheDirectory)
{
    tree.Mkdir("d");
    tree.Write("d/a", "alpha");
    // The pattern selects the directory object itself. The new d/b is not reported, and removing
    // everything later gives one record, not one for each file.
    Monitor m(dir.path(), tree.root(), File("d/"));
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    tree.Write("d/b", "bravo");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{});
    EXPECT_EQ(m.conf()->scanned_files, 0u);
    tree.Remove("d");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{"DELETE DIRECTORY d/"});
}

TEST_F(Scan, HardLinksNeverFlap)
{
    tree.Write("a", "alpha");
    // Both names share one inode, so an inode seen before does not prove a rename: the later c has
    // to be new, and the removed a deleted, although the inode lives on under other names.
    tree.Link("a", "b");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    tree.Link("a", "c");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{"NEW FILE c"});
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(m.Scan());
        EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{});
    }
    tree.Remove("a");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{"DELETE FILE a"});
}

// The store keeps its directory and files private whatever the umask.
TEST_F(Scan, BaselineIsForItsOwnerOnly)
{
    tree.Write("a", "alpha");
    std::string store = dir.file("cache") + "/fim";
    // Both directories exist beforehand with mode 0755, so the store has to tighten what it finds
    // as well as what it creates.
    mkdir(dir.file("cache").c_str(), 0755);
    mkdir(store.c_str(), 0755);
    // With a umask of 0 nothing is masked off, so a file created with too wide a mode shows up as
    // such. The mask belongs to the process and is put back after the run.
    mode_t old_mask = umask(0);
    {
        Monitor m(dir.path(), tree.root(), File());
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        m.run().Stop();
    }
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(store)) {
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        files++;
    }
    // An empty directory would have passed the loop above without any check.
    EXPECT_GT(files, 0);
}

// The stored values keep their layout: 50 fixed little-endian bytes, the
// digest's name with its NUL, the digest.
TEST_F(Scan, StoredEntriesKeepTheirLayout)
{
    tree.Write("a", "alpha");
    tree.Mkdir("d");
    {
        Monitor m(dir.path(), tree.root(), File() + " Recursive TRUE");
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        m.run().Stop();
    }
    qztest::HostRun run;  // for the cache directory the store reads
    ASSERT_TRUE(run.Load("CacheDir " + dir.file("cache") + "\n")) << run.Error();
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_kvs_ctx *kvs = qz_kvs_ctx_load(pool, "fim", 10, "hash");
    ASSERT_NE(kvs, nullptr);
    struct stat st;
    ASSERT_EQ(stat(tree.path("a").c_str(), &st), 0);
    // Starts at the last, most significant byte and shifts down to the first: 05 00 00 00 gives 5,
    // whatever the byte order of the machine.
    auto le = [](const unsigned char *p, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | p[i];
        return v;
    };
    qz_kvs_item *item = nullptr;
    qz_kvs_get(kvs, tree.path("a").c_str(), &item);
    ASSERT_NE(item, nullptr);
    // 50 fixed bytes, 5 for "SHA1" with its NUL and 20 for the digest.
    ASSERT_EQ(item->data_len, 75u);
    const auto *v = static_cast<const unsigned char *>(item->data);
    EXPECT_EQ(le(v, 4), 1u);             // stat_valid
    EXPECT_EQ(le(v + 4, 4), 0u);         // type
    EXPECT_EQ(le(v + 8, 8), st.st_ino);  // inode
    EXPECT_EQ(le(v + 24, 2), 20u);       // md_len
    // Microseconds, with the rest cut off: 2 s and 1500 ns are stored as 2000001.
    EXPECT_EQ(static_cast<int64_t>(le(v + 26, 8)), st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000);
    EXPECT_EQ(le(v + 34, 4), 1u);  // md_valid
    EXPECT_EQ(le(v + 38, 8), 5u);  // size
    EXPECT_EQ(le(v + 46, 4), 5u);  // "SHA1" and its NUL
    // The explicit length takes the NUL into the comparison; without it the string would end after
    // four characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v + 50), 5), std::string("SHA1", 5));
    static const char hexdigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 20; i++) {
        hex += hexdigits[v[55 + i] >> 4];
        hex += hexdigits[v[55 + i] & 0xf];
    }
    EXPECT_EQ(hex, Digest("alpha"));
    // Directories are stored under their path with a slash at the end.
    qz_kvs_get(kvs, (tree.path("d") + "/").c_str(), &item);
    ASSERT_NE(item, nullptr);
    // 50 fixed bytes and the NUL of an empty digest name; no digest follows.
    EXPECT_EQ(item->data_len, 51u);
    qz_kvs_ctx_destroy(&kvs, 0);
    apr_pool_destroy(pool);
}

TEST_F(Scan, RestartInTheMiddleOfAScanResumesFromTheStoredBaseline)
{
    for (int i = 0; i < 6; i++)
        tree.Write("f" + std::to_string(i), "v1");
    {
        Monitor m(dir.path(), tree.root(), File());
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        for (int i = 0; i < 6; i++)
            tree.Write("f" + std::to_string(i), "version 2");
        // A slice ends once more than one record has gone out, so the first one reports two of the
        // six changes and four are left.
        m.conf()->slice_record_limit = 1;
        // An hour's pause holds the scan at its first cut until the module is stopped.
        m.conf()->slice_pause = apr_time_from_sec(3600);
        m.StartScan();
        ASSERT_TRUE(m.run().PumpUntil([&] { return m.conf()->suspended == 1; }));
        EXPECT_EQ(m.TakeChanges().size(), 2u);
        m.run().Stop();
        // The interrupted scan must not count as under way after the stop.
        EXPECT_FALSE(m.IsScanning());
    }
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges().size(), 4u) << "only the changes the first run did not report";
}

TEST_F(Scan, SecondStartOfTheInstanceLoadsTheBaselineFromItsFiles)
{
    tree.Write("a", "alpha");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    ASSERT_EQ(qzhost_stop_module(m.run().host(), "fim"), 0);
    // With the store in memory gone, the changes found after the second start can only come from
    // comparing with the files on disk.
    EXPECT_EQ(m.conf()->files_kvs, nullptr);
    tree.Write("a", "alpha, changed");
    tree.Write("b", "bravo");
    char err[512] = "";
    ASSERT_EQ(qzhost_start_module(m.run().host(), "fim", err, sizeof(err)), 0) << err;
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), (std::vector<std::string>{"CHANGE FILE a", "NEW FILE b"}));
}

TEST_F(Scan, ChangedConfigurationDiscardsTheBaseline)
{
    tree.Write("a", "alpha");
    tree.Mkdir("d");
    {
        Monitor m(dir.path(), tree.root(), File());
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        m.run().Stop();
    }
    tree.Write("a", "alpha changed");
    // The first run did not descend into d, so against the old baseline d/x would be reported as
    // new, along with the change to a.
    tree.Write("d/x", "new below");
    Monitor m(dir.path(), tree.root(), File() + " Recursive TRUE");
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{}) << "a new baseline is filled without records";
    tree.Write("d/y", "newer");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{"NEW FILE d/y"});
}

TEST_F(Scan, RemovedFileEntryKeepsTheBaselineAndReportsItsObjectsDeleted)
{
    tree.Write("a.txt", "alpha");
    tree.Write("b.log", "bravo");
    {
        Monitor m(dir.path(), tree.root(), File("*.txt") + File("*.log"));
        ASSERT_TRUE(m.Start()) << m.Error();
        ASSERT_TRUE(m.Scan());
        m.run().Stop();
    }
    // Leaving out a File entry does not discard the baseline, unlike the Recursive directive in
    // the test above. b.log still exists, but as no entry covers it any longer it is reported as
    // deleted.
    Monitor m(dir.path(), tree.root(), File("*.txt"));
    ASSERT_TRUE(m.Start()) << m.Error();
    tree.Write("a.txt", "alpha changed");
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.TakeChanges(), (std::vector<std::string>{"CHANGE FILE a.txt", "DELETE FILE b.log"}));
}

TEST_F(Scan, ScanIntervalZeroScansOnlyOnRequest)
{
    tree.Write("a", "alpha");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    // An interval of 0 queues nothing, neither after the start nor after a finished scan.
    EXPECT_EQ(m.PendingScanEvents(), 0);
    EXPECT_FALSE(m.IsScanning());
    ASSERT_TRUE(m.Scan());
    EXPECT_EQ(m.PendingScanEvents(), 0);
    EXPECT_EQ(m.conf()->scan_count, 1u);
}

TEST_F(Scan, PausedModuleDropsTheScanAndResumeStartsOne)
{
    tree.Write("a", "alpha");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    qzhost_pause_module(m.run().host(), "fim");
    m.StartScan();
    m.run().PumpFor(std::chrono::milliseconds(50));
    // The request made while paused is used up without counting as a scan.
    EXPECT_EQ(m.conf()->scan_count, 0u);
    EXPECT_NE(m.run().Log().find("module fim not running, not reading any more data"), std::string::npos);
    // Resuming has to bring a scan by itself: there is no interval, and start_scan is not called
    // again.
    qzhost_resume_module(m.run().host(), "fim");
    ASSERT_TRUE(m.WaitScans(1));
}

TEST_F(Scan, StatementsOfTheLanguageCallStartScan)
{
    tree.Write("a", "alpha");
    Monitor m(dir.path(), tree.root(), File());
    ASSERT_TRUE(m.Start()) << m.Error();
    EXPECT_EQ(qzhost_exec(m.run().host(), "fim", "start_scan();"), 0);
    ASSERT_TRUE(m.WaitScans(1));
    EXPECT_NE(m.run().Log().find("Module 'fim': FIM scan started"), std::string::npos);
    // The same procedure called from the output module fails with status 1, logs why and queues
    // nothing.
    EXPECT_EQ(qzhost_exec(m.run().host(), "out", "fim->start_scan();"), 1);
    EXPECT_NE(m.run().Log().find("private procedure fim->start_scan() called from out"), std::string::npos);
    EXPECT_EQ(m.PendingScanEvents(), 0);
}

// A File entry whose expression fails is skipped: the process goes on, the
// scan ends, and since it did not see everything it reports no deletions.
TEST_F(Scan, FailingFileExpressionSkipsItsEntryOnly)
{
    tree.Write("a", "alpha");
    tree.Write("b", "bravo");
    Monitor m(dir.path(), tree.root(), File() + " File $NoSuchField");
    ASSERT_TRUE(m.Start()) << m.Error();
    ASSERT_TRUE(m.Scan());
    tree.Write("a", "alpha, changed");
    tree.Remove("b");
    ASSERT_TRUE(m.Scan());
    EXPECT_FALSE(m.IsScanning());
    EXPECT_NE(m.run().Log().find("fim expresion at line 6 in file 'test.conf' evaluated to undef"), std::string::npos)
        << m.run().Log();
    EXPECT_EQ(m.TakeChanges(), std::vector<std::string>{"CHANGE FILE a"});
}

}  // namespace
}  // namespace sorvattest
