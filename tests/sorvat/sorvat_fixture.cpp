/*
 * Runs the im_sorvat module in a test host, changes a directory tree under it and turns what it
 * reports into short strings that tests can compare. Constructing a Monitor only composes the
 * configuration; Start() must load it before anything that touches the module. Scan() calls the
 * module's exported procedure and pumps the host until the scan counter has risen. TakeRecords()
 * then parses the output lines added since the last call, and Describe() reduces them to event,
 * object and path. Tree operations throw when the system refuses them, so a failed set-up is not
 * mistaken for a missing event.
 */
#include "sorvat_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sorvattest {

// Reads one flat object and keeps each value as text, so the number 12 and the string "12" look
// the same.
Record ParseJson(const std::string &s)
{
    Record out;
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '{' || s[i] == '}' || s[i] == ':'))
            i++;
    };
    // Starts on the opening quote and leaves i just behind the closing one.
    auto string_at = [&] {
        std::string v;
        for (i++; i < s.size() && s[i] != '"'; i++) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                char c = s[++i];
                if (c == 'n')
                    v += '\n';
                else if (c == 't')
                    v += '\t';
                else if (c == 'u' && i + 4 < s.size()) {
                    v += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
                    // Stops on the last hex digit; the loop's own increment steps past it.
                    i += 4;
                } else
                    v += c;
            } else {
                v += s[i];
            }
        }
        i++;
        return v;
    };
    for (skip(); i < s.size() && s[i] == '"'; skip()) {
        std::string key = string_at();
        skip();
        if (i < s.size() && s[i] == '"') {
            out[key] = string_at();
        } else {
            // Numbers and literals run to the next comma or brace. If neither follows, end is
            // npos: substr takes the rest and the outer loop stops.
            size_t end = s.find_first_of(",}", i);
            out[key] = s.substr(i, end - i);
            i = end;
        }
    }
    return out;
}

std::vector<std::string> Describe(const std::vector<Record> &records, const std::string &root)
{
    // The slash keeps siblings apart: with root /w, /w/a becomes a, while /wx/a stays whole.
    std::string prefix = root + "/";
    auto rel = [&](const std::string &name) {
        return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
    };
    auto member = [](const Record &r, const char *key) {
        auto it = r.find(key);
        return it != r.end() ? it->second : std::string();
    };
    std::vector<std::string> out;
    for (const Record &r : records) {
        std::string type = member(r, "EventType");
        std::string s = type + " " + member(r, "Object") + " ";
        if (type == "DELETE")
            s += rel(member(r, "PrevFileName"));
        else if (type == "RENAME")
            s += rel(member(r, "PrevFileName")) + " -> " + rel(member(r, "FileName"));
        else
            s += rel(member(r, "FileName"));
        out.push_back(s);
    }
    // Makes the result independent of the order in which records arrived; duplicates remain.
    std::sort(out.begin(), out.end());
    return out;
}

Tree::Tree(std::string root) : root_(std::move(root))
{
    std::filesystem::create_directories(root_);
}

std::string Tree::path(const std::string &rel) const
{
    return root_ + "/" + rel;
}

void Tree::Write(const std::string &rel, const std::string &content)
{
    // Truncating keeps the inode of an existing file, so a rewrite is a modification, not a new
    // file.
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + path(rel));
}

void Tree::Mkdir(const std::string &rel)
{
    std::filesystem::create_directories(path(rel));
}

void Tree::Remove(const std::string &rel)
{
    // Takes whole directories, and a missing path is no error.
    std::filesystem::remove_all(path(rel));
}

void Tree::Rename(const std::string &from, const std::string &to)
{
    std::filesystem::rename(path(from), path(to));
}

void Tree::Symlink(const std::string &target, const std::string &rel)
{
    // The target is stored as given, without the root, unlike both names in Link().
    if (symlink(target.c_str(), path(rel).c_str()) != 0)
        throw std::runtime_error("symlink failed: " + path(rel));
}

void Tree::Link(const std::string &existing, const std::string &rel)
{
    if (link(path(existing).c_str(), path(rel).c_str()) != 0)
        throw std::runtime_error("link failed: " + path(rel));
}

void Tree::Fifo(const std::string &rel)
{
    if (mkfifo(path(rel).c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed: " + path(rel));
}

void Tree::SetMtime(const std::string &rel, long seconds)
{
    struct timespec ts[2];
    ts[0].tv_sec = seconds;
    ts[0].tv_nsec = 0;
    // The first entry is the access time, the second the modification time. Symlinks are not
    // followed here or in Mtime(), so both concern the link itself.
    ts[1] = ts[0];
    if (utimensat(AT_FDCWD, path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed: " + path(rel));
}

long Tree::Mtime(const std::string &rel) const
{
    struct stat st;
    if (lstat(path(rel).c_str(), &st) != 0)
        throw std::runtime_error("lstat failed: " + path(rel));
    return st.st_mtim.tv_sec;
}

// The name must be one OpenSSL knows. Each byte gives two lowercase digits, high half first: 0x3f
// becomes "3f".
std::string Digest(const std::string &bytes, const char *md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_get_digestbyname(md), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; i++) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 0xf];
    }
    return hex;
}

Monitor::Monitor(const std::string &base, const std::string &watched, const std::string &directives,
                 const std::string &output)
    : watched_(watched), run_(std::make_unique<qztest::HostRun>())
{
    // The names fim and out are used again by PendingScanEvents() and TakeRecords(), so they must
    // change together.
    text_ = "CacheDir " + base +
            "/cache\n"
            "<Input fim>\n Module im_sorvat\n ScanInterval 0\n" +
            directives +
            "\n</Input>\n"
            "<Output out>\n Module om_jsonl\n File " +
            base + "/out.jsonl\n" + output +
            "\n</Output>\n"
            "<Route r>\n Path fim => out\n</Route>\n";
}

Monitor::~Monitor() = default;

bool Monitor::Start()
{
    return run_->Load(text_) && run_->Start();
}

void Monitor::StartScan()
{
    qz_module_t *m = module();
    // Calls the first exported procedure directly, so it depends on the module's export order.
    auto proc = reinterpret_cast<qz_expr_proc_t>(m->descriptor->exports->procs[0].entry);
    qz_expr_eval_ctx_t ctx{m, nullptr, nullptr};
    proc(&ctx, m, nullptr);
}

bool Monitor::IsScanning()
{
    qz_module_t *m = module();
    auto func = reinterpret_cast<qz_expr_func_t>(m->descriptor->exports->funcs[0].entry);
    qz_expr_eval_ctx_t ctx{m, nullptr, nullptr};
    qz_value_t v{};
    func(&ctx, m, &v, 0, nullptr);
    EXPECT_EQ(v.type, QZ_VALUE_TYPE_BOOLEAN);
    EXPECT_EQ(v.defined, 1);
    return v.v.boolean != 0;
}

bool Monitor::WaitScans(uint64_t n)
{
    return run_->PumpUntil([&] { return conf()->scan_count >= n && conf()->scanning == 0; }, std::chrono::seconds(60));
}

bool Monitor::Scan()
{
    // Taken before the start, so a scan that finishes quickly is still counted.
    uint64_t n = conf()->scan_count + 1;
    StartScan();
    return WaitScans(n);
}

std::vector<Record> Monitor::TakeRecords()
{
    // Let the sink write what the module handed over.
    run_->PumpFor(std::chrono::milliseconds(20));
    std::vector<std::string> lines = run_->SinkLines("out");
    std::vector<Record> out;
    for (size_t i = seen_; i < lines.size(); i++)
        if (!lines[i].empty())
            out.push_back(ParseJson(lines[i]));
    // Counts empty lines too, as it is an index into all lines: after 5 lines, the next call
    // starts at index 5.
    seen_ = lines.size();
    return out;
}

std::vector<std::string> Monitor::TakeChanges()
{
    return Describe(TakeRecords(), watched_);
}

int Monitor::PendingScanEvents()
{
    return qzhost_pending_events(run_->host(), "fim", QZ_EVENT_READ);
}

}  // namespace sorvattest
