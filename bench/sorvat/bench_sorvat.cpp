// bench_sorvat: a generated tree (20,000 files, 1 GiB in all, sizes spread
// from bytes to megabytes, read once so the page cache is warm) scanned by
// im_sorvat in an in-process host: the first scan, which fills the baseline,
// and a rescan after 250 changes (100 files changed, 50 new, 50 deleted, 50
// renamed), which must report each of them. The same files go through
// `sha1sum`, and OpenSSL's SHA-1 digests as many bytes in memory. Prints the
// rates, their ratios, and the resident memory with the baseline loaded.
//
// Then the rename search at scale: a tree of SCALE small files (100,000 by
// default) is scanned unchanged, with 1,000 new files, and with a directory of
// 10,000 files renamed; each rescan's time against the unchanged one. Slices
// follow one another without their pause here, so the figures are the work.
//
// Last, with another input in the same host that wants the loop every
// millisecond, the longest pause it sees while a scan reports 1,000 new
// empty directories and 10,101 deletions with the default slice budget.
//
//   bench_sorvat [MIB [FILES [SCALE]]]   (default 1024 20000 100000; SCALE 0 skips it)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "im_sorvat.h"
#include "loop_ticker.h"
#include "qz/kvs.h"
#include "qz/host.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who)
{
    struct rusage ru;
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A wall time and the CPU time spent in it.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

long status_kib(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(key), key) == 0)
            return std::atol(line.c_str() + strlen(key) + 1);
    return -1;
}

void write_file(const std::string &path, size_t size, std::mt19937_64 &rng)
{
    static std::vector<char> block(1 << 20);
    static bool filled = false;
    if (!filled) {
        for (char &c : block)
            c = static_cast<char>(rng());
        filled = true;
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    // Each file starts at its own offset of the block, so no two are alike.
    size_t off = rng() % block.size();
    while (size > 0) {
        size_t n = std::min(size, block.size() - off);
        fwrite(block.data() + off, 1, n, f);
        size -= n;
        off = 0;
    }
    fclose(f);
}

// Sizes from 1 byte to 4 MiB, spread evenly on a log scale, scaled to the total.
std::vector<size_t> file_sizes(size_t files, size_t total, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> exp(0.0, std::log(4.0 * 1024 * 1024));
    std::vector<double> raw(files);
    double sum = 0;
    for (double &r : raw) {
        r = std::exp(exp(rng));
        sum += r;
    }
    std::vector<size_t> sizes(files);
    for (size_t i = 0; i < files; i++)
        sizes[i] = std::max<size_t>(1, static_cast<size_t>(raw[i] * static_cast<double>(total) / sum));
    return sizes;
}

struct Host {
    qzhost_t *host = nullptr;
    qz_module_t *fim = nullptr;
    im_sorvat_conf *conf() { return static_cast<im_sorvat_conf *>(fim->config); }

    // extra: more configuration blocks.
    Host(const std::string &cache, const std::string &tree, bool paced = true, const std::string &extra = "")
    {
        host = qzhost_new();
        std::string text = "LogLevel WARNING\nCacheDir " + cache + "\n<Input fim>\n Module im_sorvat\n File \"" + tree +
                           "/*\"\n Recursive TRUE\n ScanInterval 0\n</Input>\n"
                           "<Output out>\n Module om_jsonl\n File /dev/null\n</Output>\n"
                           "<Route r>\n Path fim => out\n</Route>\n" +
                           extra;
        char err[2048] = "";
        if (qzhost_load_config_text(host, text.c_str(), "bench.conf", err, sizeof(err)) != 0 ||
            qzhost_start(host, err, sizeof(err)) != 0) {
            fprintf(stderr, "bench_sorvat: %s\n", err);
            exit(1);
        }
        fim = qzhost_module(host, "fim");
        if (!paced)
            conf()->slice_pause = 0;
    }
    ~Host()
    {
        qzhost_stop(host);
        qzhost_free(host);
    }
    // Runs one scan to its end.
    Timing Scan()
    {
        uint64_t n = conf()->scan_count + 1;
        auto t0 = Clock::now();
        double c0 = cpu_seconds(RUSAGE_SELF);
        qzhost_exec(host, "fim", "start_scan();");
        while (!(conf()->scan_count >= n && conf()->scanning == 0))
            qzhost_run_once(host, 10000);
        Timing s{seconds_since(t0), cpu_seconds(RUSAGE_SELF) - c0};
        for (int i = 0; i < 10; i++)
            qzhost_run_once(host, 1000);  // let the sink write
        return s;
    }
    std::map<std::string, int> Reported()
    {
        std::map<std::string, int> by_type;
        const char *out = qzhost_sink_output(host, "out");
        for (const char *p = out != nullptr ? strstr(out, "\"EventType\":\"") : nullptr; p != nullptr;
             p = strstr(p + 1, "\"EventType\":\"")) {
            const char *v = p + strlen("\"EventType\":\"");
            by_type[std::string(v, strcspn(v, "\""))]++;
        }
        return by_type;
    }
};

// The rename search against the size of the baseline: each NEW object looks
// for its old name, so its cost must not grow with the baseline.
int scale_run(const std::string &base, size_t scale)
{
    const size_t per_dir = 1000, renamed = 10000, added = 1000;
    if (scale < renamed + per_dir) {
        fprintf(stderr, "bench_sorvat: SCALE must be at least %zu\n", renamed + per_dir);
        return 2;
    }
    std::string tree = base + "/scale";
    std::mt19937_64 rng(27);
    for (size_t i = 0; i < scale; i++) {
        std::string dir = tree + "/s" + std::to_string(i / per_dir);
        if (i % per_dir == 0)
            fs::create_directories(dir);
        write_file(dir + "/f" + std::to_string(i), 64, rng);
    }
    // The renamed directory: the first 10,000 files, in one directory.
    fs::create_directories(tree + "/big");
    for (size_t i = 0; i < renamed; i++)
        fs::rename(tree + "/s" + std::to_string(i / per_dir) + "/f" + std::to_string(i),
                   tree + "/big/f" + std::to_string(i));
    Host h(base + "/scale-cache", tree, false);
    h.Scan();
    uint64_t entries = qz_kvs_size(h.conf()->files_kvs);
    Timing unchanged = h.Scan();
    h.Reported();
    for (size_t i = 0; i < added; i++)
        write_file(tree + "/s50/new" + std::to_string(i), 64, rng);
    Timing with_new = h.Scan();
    std::map<std::string, int> got_new = h.Reported();
    fs::rename(tree + "/big", tree + "/big.moved");
    Timing with_rename = h.Scan();
    std::map<std::string, int> got_all = h.Reported();
    int renames = got_all["RENAME"] - got_new["RENAME"];
    printf("scale: %" PRIu64 " baseline entries; unchanged rescan %.2f s wall, %.2f s CPU\n", entries, unchanged.wall,
           unchanged.cpu);
    printf("1,000 new files / unchanged rescan: %.2f wall, %.2f CPU  (goal <= 1.5); NEW %d (expected 1000)\n",
           with_new.wall / unchanged.wall, with_new.cpu / unchanged.cpu, got_new["NEW"]);
    printf("renamed 10,000-file directory / unchanged rescan: %.2f wall, %.2f CPU  (goal <= 3); RENAME %d "
           "(expected %zu)\n",
           with_rename.wall / unchanged.wall, with_rename.cpu / unchanged.cpu, renames, renamed + 1);
    return got_new["NEW"] == static_cast<int>(added) && renames == static_cast<int>(renamed + 1) ? 0 : 1;
}

// The longest loop pause another input sees while a scan reports 1,000 new
// empty directories and then 10,101 deletions; 0 when a report was wrong.
int pauses(const std::string &base)
{
    std::string tree = base + "/pauses";
    for (int i = 0; i < 10101; i++) {
        if (i % 1000 == 0)
            fs::create_directories(tree + "/old" + std::to_string(i / 1000));
        std::ofstream(tree + "/old" + std::to_string(i / 1000) + "/f" + std::to_string(i)) << i;
    }
    qzhost_register_builtin("bench_ticker", qztest::LoopTicker::Descriptor(), nullptr);
    Host h(base + "/pauses-cache", tree, true, "<Input tick>\n Module bench_ticker\n</Input>\n");
    h.Scan();
    for (int i = 0; i < 1000; i++)
        fs::create_directories(tree + "/new" + std::to_string(i));
    qztest::LoopTicker::longest = 0;
    Timing dirs_t = h.Scan();
    apr_interval_time_t dirs_pause = qztest::LoopTicker::longest;
    for (int i = 0; i <= 10; i++)
        fs::remove_all(tree + "/old" + std::to_string(i));
    qztest::LoopTicker::longest = 0;
    Timing gone_t = h.Scan();
    apr_interval_time_t gone_pause = qztest::LoopTicker::longest;
    std::map<std::string, int> got = h.Reported();
    printf("1,000 new directories: %.2f s, longest loop pause %.1f ms\n", dirs_t.wall,
           static_cast<double>(dirs_pause) / 1000);
    printf("10,101 deletions:      %.2f s, longest loop pause %.1f ms  (slice budget: 9 s and 99 records)\n",
           gone_t.wall, static_cast<double>(gone_pause) / 1000);
    // Each of the 11 removed directories is reported as well as its files.
    if (got["NEW"] != 1000 || got["DELETE"] != 10101 + 11) {
        printf("FAIL: NEW %d DELETE %d (expected 1000 %d)\n", got["NEW"], got["DELETE"], 10101 + 11);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    size_t scale = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    if (mib == 0 || files < 250) {
        fprintf(stderr, "usage: bench_sorvat [MIB [FILES [SCALE]]] (FILES at least 250)\n");
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp ? tmp : "/var/tmp") + "/bench_sorvat-XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string tree = base + "/tree";
    std::mt19937_64 rng(20261227);
    std::vector<size_t> sizes = file_sizes(files, mib << 20, rng);
    std::vector<std::string> paths;
    uint64_t total = 0;
    for (size_t i = 0; i < files; i++) {
        std::string dir = tree + "/d" + std::to_string(i % 100) + "/e" + std::to_string(i % 7);
        fs::create_directories(dir);
        paths.push_back(dir + "/f" + std::to_string(i));
        write_file(paths.back(), sizes[i], rng);
        total += sizes[i];
    }
    // Warm the page cache.
    std::vector<char> buf(1 << 20);
    for (const std::string &p : paths) {
        FILE *f = fopen(p.c_str(), "rb");
        while (fread(buf.data(), 1, buf.size(), f) > 0) {
        }
        fclose(f);
    }
    printf("tree: %zu files, %.1f MiB in %s\n", files, static_cast<double>(total) / (1 << 20), tree.c_str());

    std::string list = base + "/files";
    {
        std::ofstream l(list, std::ios::binary);
        for (const std::string &p : paths)
            l << p << '\0';
    }
    auto t0 = Clock::now();
    double c0 = cpu_seconds(RUSAGE_CHILDREN);
    std::string cmd = "xargs -0 -a '" + list + "' sha1sum > /dev/null";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench_sorvat: sha1sum failed\n");
        return 1;
    }
    Timing sha1sum_t{seconds_since(t0), cpu_seconds(RUSAGE_CHILDREN) - c0};

    std::vector<unsigned char> mem(64u << 20);
    for (auto &c : mem)
        c = static_cast<unsigned char>(rng());
    t0 = Clock::now();
    c0 = cpu_seconds(RUSAGE_SELF);
    for (uint64_t done = 0; done < total;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(mem.size(), total - done));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(mem.data(), n, md, &len, EVP_sha1(), nullptr);
        done += n;
    }
    Timing openssl_t{seconds_since(t0), cpu_seconds(RUSAGE_SELF) - c0};
    mem.clear();
    mem.shrink_to_fit();

    int rc = 0;
    {
        Host h(base + "/cache", tree);
        long rss_before = status_kib("VmRSS:");
        Timing first_t = h.Scan();
        long rss_after = status_kib("VmRSS:");
        uint64_t entries = qz_kvs_size(h.conf()->files_kvs);
        uint64_t first_bytes = h.conf()->read_bytes;

        // 250 changes: 100 changed, 50 new, 50 deleted, 50 renamed.
        for (size_t i = 0; i < 100; i++) {
            std::ofstream f(paths[i], std::ios::app | std::ios::binary);
            f << "changed";
        }
        for (size_t i = 0; i < 50; i++)
            write_file(tree + "/d0/new" + std::to_string(i), 1000 + i, rng);
        for (size_t i = 100; i < 150; i++)
            fs::remove(paths[i]);
        for (size_t i = 150; i < 200; i++)
            fs::rename(paths[i], paths[i] + ".moved");
        Timing rescan_t = h.Scan();
        std::map<std::string, int> got = h.Reported();

        const double bytes_per_mib = 1024.0 * 1024.0;
        auto rate = [&](double bytes, double secs) { return secs > 0 ? bytes / secs / bytes_per_mib : 0.0; };
        auto line = [&](const char *what, double bytes, const Timing &t, const char *note) {
            printf("%-12s %7.2f s wall %8.1f MiB/s, %7.2f s CPU %8.1f MiB/s%s\n", what, t.wall, rate(bytes, t.wall),
                   t.cpu, rate(bytes, t.cpu), note);
        };
        double digested = static_cast<double>(first_bytes), all = static_cast<double>(total);
        line("first scan:", digested, first_t, "");
        line("sha1sum:", all, sha1sum_t, "");
        line("OpenSSL:", all, openssl_t, "  (SHA-1 in memory)");
        printf("first scan / sha1sum: %.2f wall, %.2f CPU  (goal >= 1.5)\n",
               rate(digested, first_t.wall) / rate(all, sha1sum_t.wall),
               rate(digested, first_t.cpu) / rate(all, sha1sum_t.cpu));
        printf("first scan / OpenSSL: %.2f wall, %.2f CPU  (goal >= 0.6)\n",
               rate(digested, first_t.wall) / rate(all, openssl_t.wall),
               rate(digested, first_t.cpu) / rate(all, openssl_t.cpu));
        printf("rescan:      %7.2f s wall, %.2f s CPU; records: CHANGE %d NEW %d DELETE %d RENAME %d  (expected 100 50 "
               "50 50)\n",
               rescan_t.wall, rescan_t.cpu, got["CHANGE"], got["NEW"], got["DELETE"], got["RENAME"]);
        printf("resident memory: %.1f MiB before the first scan, %.1f MiB with %" PRIu64 " baseline entries "
               "(goal < 50 MiB), peak %.1f MiB\n",
               static_cast<double>(rss_before) / 1024, static_cast<double>(rss_after) / 1024, entries,
               static_cast<double>(status_kib("VmHWM:")) / 1024);
        if (got["CHANGE"] != 100 || got["NEW"] != 50 || got["DELETE"] != 50 || got["RENAME"] != 50) {
            printf("FAIL: the rescan did not report every change\n");
            rc = 1;
        }
    }
    if (rc == 0 && scale > 0 && scale_run(base, scale) != 0) {
        printf("FAIL: the rescans at scale did not report every change\n");
        rc = 1;
    }
    if (pauses(base) != 0)
        rc = 1;
    fs::remove_all(base);
    return rc;
}
