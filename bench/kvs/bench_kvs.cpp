/* bench_kvs [entries]: one run prints, per container kind, put, get and
 * in-order iteration against std::map with the same keys and values, then
 * save and load of a persistent store against writing and reading the same
 * bytes in the same number of files with plain file calls. */
#define QZ_LOGMODULE 3
#include "qz/kvs.h"
#include "qz/qz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// keys[i] and values[i] form one entry, and get_order holds indices into both vectors, so all
// three must keep the same length.
struct Data {
    std::vector<std::string> keys;    // insertion order (shuffled)
    std::vector<std::string> values;  // by insertion order
    std::vector<size_t> get_order;    // another shuffle
};

// The generator has a fixed seed, so two runs with the same n on the same standard library build
// the same entries in the same order, and both containers are fed identical data.
Data make_data(size_t n)
{
    Data d;
    std::mt19937_64 rng(42);
    d.keys.reserve(n);
    d.values.reserve(n);
    for (size_t i = 0; i < n; i++) {
        char key[32];
        // The prefix is 10 characters and the number is padded to 9 digits, which gives the 19
        // bytes that main prints; entry 42 becomes /var/log/f000000042. The padding also makes
        // string order equal to numeric order up to 999999999.
        snprintf(key, sizeof(key), "/var/log/f%09zu", i);
        d.keys.emplace_back(key);
        // The value is 16 random bytes and may contain zero bytes, so it has to travel with its
        // length and cannot be handled as a C string.
        std::string v(16, '\0');
        for (char &c : v)
            c = static_cast<char>(rng());
        d.values.push_back(v);
    }
    // One permutation is applied to both vectors, so each key keeps its value while the insertion
    // order becomes random.
    std::vector<size_t> perm(n);
    for (size_t i = 0; i < n; i++)
        perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::string> k2(n), v2(n);
    for (size_t i = 0; i < n; i++) {
        k2[i] = std::move(d.keys[perm[i]]);
        v2[i] = std::move(d.values[perm[i]]);
    }
    d.keys = std::move(k2);
    d.values = std::move(v2);
    d.get_order = perm;
    // This is still a permutation of 0 to n-1, so each key is looked up exactly once and a
    // complete container must yield n hits.
    std::shuffle(d.get_order.begin(), d.get_order.end(), rng);
    return d;
}

struct Times {
    double put = 0, get = 0, iterate = 0;
};

// Gives the reference times: the puts follow the shuffled insertion order, the gets follow
// get_order.
Times run_map(const Data &d)
{
    Times t;
    std::map<std::string, std::string> m;
    auto t0 = clock_type::now();
    for (size_t i = 0; i < d.keys.size(); i++)
        m[d.keys[i]] = d.values[i];
    t.put = seconds_since(t0);
    size_t found = 0;
    t0 = clock_type::now();
    for (size_t i : d.get_order)
        found += m.find(d.keys[i]) != m.end();
    t.get = seconds_since(t0);
    // The sum gives the loop a result that is used afterwards, so the compiler cannot drop the
    // iteration. Each entry adds 16 for the value and 47 for the leading slash.
    size_t bytes = 0;
    t0 = clock_type::now();
    for (const auto &kv : m)
        bytes += kv.second.size() + kv.first[0];
    t.iterate = seconds_since(t0);
    // A lost key aborts the run. So does an empty data set, because the byte sum then stays 0; at
    // least one entry is needed.
    if (found != d.keys.size() || bytes == 0)
        abort();
    return t;
}

// Runs the three phases of run_map on one container kind. With ascending set the puts go in key
// order, otherwise in the shuffled order; the gets use get_order in both cases.
Times run_store(const Data &d, const char *kind, uint32_t bucket_size, bool ascending)
{
    Times t;
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool, "", bucket_size, 0, kind);
    // The order is built and sorted before the clock starts, so sorting is not charged to the put
    // time.
    std::vector<size_t> order(d.keys.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    if (ascending)
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d.keys[a] < d.keys[b]; });
    auto t0 = clock_type::now();
    for (size_t i : order)
        qz_kvs_put(ctx, d.keys[i].c_str(), d.values[i].data(), static_cast<uint32_t>(d.values[i].size()));
    t.put = seconds_since(t0);
    size_t found = 0;
    t0 = clock_type::now();
    for (size_t i : d.get_order) {
        // Reset for each lookup, so that a hit from the previous round can never be counted for a
        // key that is missing.
        qz_kvs_item *item = nullptr;
        qz_kvs_get(ctx, d.keys[i].c_str(), &item);
        found += item != nullptr;
    }
    t.get = seconds_since(t0);
    size_t bytes = 0;
    t0 = clock_type::now();
    // Creating and destroying the iterator falls inside the timed span, so its setup cost counts
    // as iteration.
    qz_kvs_it *it = qz_kvs_it_create(ctx);
    for (qz_kvs_item *item = qz_kvs_it_first(it); item != nullptr; item = qz_kvs_it_next(it))
        bytes += item->data_len + item->key[0];
    qz_kvs_it_destroy(&it);
    t.iterate = seconds_since(t0);
    if (found != d.keys.size() || bytes == 0 || qz_kvs_size(ctx) != d.keys.size())
        abort();
    // The store was created from this pool, so it is destroyed before the pool goes.
    qz_kvs_ctx_destroy(&ctx, 0);
    apr_pool_destroy(pool);
    return t;
}

std::vector<std::pair<std::string, size_t>> store_files(const std::string &dir)
{
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.emplace_back(e.path().filename().string(), static_cast<size_t>(e.file_size()));
    // Directory iteration has no defined order; sorting by name makes the plain run handle the
    // files in a repeatable order.
    std::sort(out.begin(), out.end());
    return out;
}

// The same number of files with the same sizes, written and synced, then read.
void plain_io(const std::string &dir, const std::vector<std::pair<std::string, size_t>> &files, bool sync,
              double *write_s, double *read_s)
{
    std::filesystem::create_directories(dir);
    // One buffer as large as the biggest file serves all writes and reads, and it is allocated
    // before the clock starts.
    size_t biggest = 0;
    for (const auto &f : files)
        biggest = std::max(biggest, f.second);
    std::vector<char> buf(biggest, 'p');
    auto t0 = clock_type::now();
    for (const auto &f : files) {
        int fd = open((dir + "/" + f.first).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A short write counts as a failure, just as an error does, because the comparison only
        // holds if the full size reached the file.
        if (fd < 0 || write(fd, buf.data(), f.second) != static_cast<ssize_t>(f.second) || (sync && fsync(fd) != 0))
            abort();
        close(fd);
    }
    *write_s = seconds_since(t0);
    // The files are read back right after being written and nothing drops the page cache in
    // between, so this mostly measures cached reads.
    t0 = clock_type::now();
    for (const auto &f : files) {
        int fd = open((dir + "/" + f.first).c_str(), O_RDONLY);
        if (fd < 0 || read(fd, buf.data(), f.second) != static_cast<ssize_t>(f.second))
            abort();
        close(fd);
    }
    *read_s = seconds_since(t0);
}

// A ratio above 1 means the store is slower than its reference: 0.500 s against 0.250 s prints
// 2.00.
void line(const char *what, double store_s, double ref_s)
{
    printf("  %-34s %9.3f s  vs %9.3f s   ratio %6.2f\n", what, store_s, ref_s, store_s / ref_s);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
    printf("bench_kvs: %zu entries, keys of 19 bytes, values of 16 bytes\n", n);
    Data d = make_data(n);
    Times m = run_map(d);
    printf("std::map: put %.3f s, get %.3f s, iterate %.3f s\n", m.put, m.get, m.iterate);

    struct Kind {
        const char *kind;
        uint32_t bucket_size;
        bool ascending;
        const char *note;
    };
    // run_map inserts in shuffled order, so the put line of the list kind sets ascending puts
    // against random ones.
    const Kind kinds[] = {
        {"skiplist", 16777216, false, "16 MiB buckets, random order"},
        {"hash", 16777216, false, "16 MiB buckets, random order"},
        {"list", 65536, true, "64 KiB buckets, ascending puts"},
    };
    for (const Kind &k : kinds) {
        Times t = run_store(d, k.kind, k.bucket_size, k.ascending);
        printf("%s (%s), in memory, against std::map:\n", k.kind, k.note);
        line("put", t.put, m.put);
        line("get", t.get, m.get);
        line(strcmp(k.kind, "hash") == 0 ? "iterate (hash order in a bucket)" : "iterate in key order", t.iterate,
             m.iterate);
    }

    // Save and load of the store that the integrity monitor keeps.
    char tmpl[] = "/tmp/bench_kvs_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string cache = tmpl;
    // The store named bench puts its files in a directory of that name below this path, where
    // store_files looks for them later.
    qz_ctx_get()->cachedir = strdup(cache.c_str());
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_kvs_ctx *ctx = qz_kvs_ctx_create(pool, "bench", 16777216, 10, "hash");
    for (size_t i = 0; i < n; i++)
        qz_kvs_put(ctx, d.keys[i].c_str(), d.values[i].data(), static_cast<uint32_t>(d.values[i].size()));
    qz_kvs_sync(ctx);  // the splits have written most; start from a clean store
    // With each bucket marked dirty, the timed sync has to write the whole store and not just what
    // changed since the sync before.
    for (kvs_bucket_t *b = ctx->buckets->first; b != nullptr; b = b->next)
        b->dirty = 1;
    auto t0 = clock_type::now();
    qz_kvs_sync(ctx);
    double save_s = seconds_since(t0);
    // The store in memory is destroyed first, so the timed load has to rebuild it from the files.
    qz_kvs_ctx_destroy(&ctx, 0);
    t0 = clock_type::now();
    ctx = qz_kvs_ctx_load(pool, "bench", 10, "hash");
    double load_s = seconds_since(t0);
    // The entry count is the check on the round trip; a store that loads only in part ends the run
    // with an error.
    if (ctx == nullptr || qz_kvs_size(ctx) != n)
        return 1;
    qz_kvs_ctx_destroy(&ctx, 0);
    auto files = store_files(cache + "/bench");
    size_t total = 0;
    for (const auto &f : files)
        total += f.second;
    double w_sync, r_sync, w_plain, r_plain;
    plain_io(cache + "/plain-sync", files, true, &w_sync, &r_sync);
    plain_io(cache + "/plain", files, false, &w_plain, &r_plain);
    printf("hash store on disk: %zu files, %zu bytes, against plain file calls on the same bytes:\n", files.size(),
           total);
    line("save (write, fsync, rename)", save_s, w_sync);
    line("save, against writes without fsync", save_s, w_plain);
    line("load (read, check, insert)", load_s, r_sync);
    // The store and both plain directories lie under this path, so one call removes them all.
    std::filesystem::remove_all(cache);
    apr_pool_destroy(pool);
    return 0;
}
