// A host running the real im_sorvat plug-in over a tree in a temporary
// directory, its records written by an om_jsonl sink.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "im_sorvat.h"

namespace sorvattest {

// One change record: its members as text.
using Record = std::map<std::string, std::string>;

// The members of a flat JSON object (strings unescaped, numbers as written).
Record ParseJson(const std::string &line);

// "TYPE OBJECT name" or "TYPE OBJECT prev -> name" for each record, names
// relative to root, sorted.
std::vector<std::string> Describe(const std::vector<Record> &records, const std::string &root);

// Files and directories under a root; paths are relative to it.
class Tree {
public:
    explicit Tree(std::string root);
    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const;
    void Write(const std::string &rel, const std::string &content);
    void Mkdir(const std::string &rel);
    void Remove(const std::string &rel);  // files, links, whole directories
    void Rename(const std::string &from, const std::string &to);
    void Symlink(const std::string &target, const std::string &rel);
    void Link(const std::string &existing, const std::string &rel);
    void Fifo(const std::string &rel);
    // Sets the modification time to seconds since the epoch.
    void SetMtime(const std::string &rel, long seconds);
    long Mtime(const std::string &rel) const;

private:
    std::string root_;
};

// Lowercase hexadecimal digest of bytes with the named OpenSSL digest.
std::string Digest(const std::string &bytes, const char *md = "SHA1");

class Monitor {
public:
    // base: a directory for the CacheDir (base/cache) and the sink's file;
    // monitors that follow one another on one base share the baseline.
    // output: more directives for the om_jsonl block.
    Monitor(const std::string &base, const std::string &watched, const std::string &directives,
            const std::string &output = "");
    ~Monitor();
    bool Start();
    const std::string &Error() const { return run_->Error(); }

    qztest::HostRun &run() { return *run_; }
    qz_module_t *module() { return run_->Module("fim"); }
    im_sorvat_conf *conf() { return static_cast<im_sorvat_conf *>(module()->config); }

    // Calls the exported start_scan() as the module's own statement would.
    void StartScan();
    bool IsScanning();
    // Starts a scan and pumps until it has finished; false on the deadline.
    bool Scan();
    // Pumps until the scan count reaches n and no scan is under way.
    bool WaitScans(uint64_t n);
    // Records written since the last call.
    std::vector<Record> TakeRecords();
    // Describe() of the records written since the last call.
    std::vector<std::string> TakeChanges();
    int PendingScanEvents();

private:
    std::string watched_;
    std::unique_ptr<qztest::HostRun> run_;
    std::string text_;
    size_t seen_ = 0;
};

}  // namespace sorvattest
