/*
 * im_sorvat's files share these; none of it is exported. The frame
 * (im_sorvat.cpp) holds the entry points; each concern has a file of its own,
 * listed in DESIGN.md.
 */
#ifndef IM_SORVAT_INTERNAL_H
#define IM_SORVAT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "im_sorvat.h"

namespace sorvat {

constexpr size_t kReadBlock = 65536;

inline im_sorvat_conf *conf_of(qz_module_t *module)
{
    return static_cast<im_sorvat_conf *>(module->config);
}

// ---- the configuration string under "im_sorvat_cfg" (im_sorvat_fingerprint.cpp) ----

/* Discards the baseline when the stored configuration string lacks an item of
 * the current one, and stores the current one. had_baseline: a baseline was
 * loaded, so a missing string means the cache was lost, not a first start. */
void config_change_check(qz_module_t *module, bool had_baseline);

/* Reads whether the loaded baseline's first scan ended; a baseline without
 * the mark is one that holds entries. */
void load_baseline_mark(qz_module_t *module);
/* Stores the mark; flushed with the configuration cache. */
void set_baseline_mark(qz_module_t *module, bool complete);

// ---- baseline store (im_sorvat_store.cpp) ----

// What loading the baseline found; reason says why when it was not loaded.
enum class store_load { loaded, absent, damaged, unusable };
store_load load_container(qz_module_t *module, std::string *reason = nullptr);
// remove false: synced to its files; true: its files deleted.
void close_container(im_sorvat_conf *conf, bool remove);
/* The ERROR for an instance that had a baseline and starts a new one. */
void report_new_baseline(qz_module_t *module, const std::string &reason);
// A new, empty baseline in place of the current one.
void delete_container(qz_module_t *module);

// ---- entry codec (im_sorvat_codec.cpp; file2kvs and kvs2file are in im_sorvat.h) ----

// A stored value with only its scan time changed; false when it is too short to be one.
bool restamp_value(std::string &value, int64_t scan_time);

// ---- change detection and renames (im_sorvat_changes.cpp) ----

// The rename search's index of the baseline by inode, built once a scan.
im_sorvat_rename_index *rename_index_for(qz_module_t *module);
std::vector<std::string> rename_candidates(const im_sorvat_rename_index *index, uint64_t inode);
// Frees the index's memory; the next search builds it again.
void rename_index_clear(im_sorvat_conf *conf);

enum class change_kind { none, created, renamed, changed, deleted };

struct change_result {
    bool made = false; /* a record was handed over */
    bool accepted = false;
    std::string old_key; /* RENAME: the previous entry's key and stored value */
    std::string old_value;
};

// One record to the daemon; false when refused (the slice then ends).
bool hand_over(qz_module_t *module, change_kind kind, const im_sorvat_file_info *prev, const im_sorvat_file_info *curr);
/* Reports prev -> curr: DELETE without curr, NEW (or RENAME when an old name is
 * found) without prev, else CHANGE. */
change_result log_changes(qz_module_t *module, const im_sorvat_file_info *prev, const im_sorvat_file_info *curr);
bool entry_changed(const im_sorvat_file_info *prev, const im_sorvat_file_info *curr);
// Stores the entry and marks it reached in this scan.
void write_entry(im_sorvat_conf *conf, const im_sorvat_file_info *info);
// Rewrites a stored value with only its scan time changed, and marks it reached.
void touch_entry(im_sorvat_conf *conf, const std::string &key, std::string value, apr_time_t now);

// ---- safe open and digest (im_sorvat_digest.cpp) ----

// Where an object is: the descriptor of its directory and its name there.
struct object_at {
    int dirfd = -1;
    const char *leaf = nullptr;
    bool listed_regular = false; /* a listing that followed no link gave it as a regular file */
    uint64_t inode = 0;          /* a directory's own */
};

enum class file_result {
    taken,  /* info holds the file and its digest */
    cut,    /* the slice ran out in the digest; it continues in the next slice */
    kept,   /* the file exists but cannot be read now: its baseline entry stays */
    skipped /* gone, or no regular file */
};

file_result process_file(qz_module_t *module, im_sorvat_file_info *info, const object_at &at);
// Drops a digest cut between slices.
void end_suspension(im_sorvat_conf *conf);

// ---- object and delete processing (im_sorvat_objects.cpp) ----

void visited_create(qz_module_t *module);
bool visited(const im_sorvat_conf *conf, const char *name);
void mark_visited(im_sorvat_conf *conf, const char *name);
/* A directory whose entries this scan could not all see: no entry below it is
 * reported deleted. */
void mark_unlisted(im_sorvat_conf *conf, const std::string &dir);
void visited_clear(im_sorvat_conf *conf);
// Compares the object with its baseline entry, reports and stores the difference.
void object_processing(qz_module_t *module, const char *name, im_sorvat_object_type kind, const object_at &at);
/* Reports the baseline entries this scan did not reach as deleted and drops
 * them, a slice at a time; true when done. */
bool filedelete_detector(qz_module_t *module);

// ---- traversal and globs (im_sorvat_walk.cpp) ----

void destroy_scan_state(qz_module_t *module);
// Makes File entry n current (n past the last: none).
void make_current(qz_module_t *module, int n);
/* Walks the File entries from where the last slice stopped; sets suspended
 * when the slice is over first. */
void walk(qz_module_t *module);

// ---- slicing and scheduling (im_sorvat_slice.cpp) ----

apr_time_t mono_now();
// The slice has used its time or its records, or the daemon refused a record.
bool slice_spent(const im_sorvat_conf *conf);
/* Before each object or directory entry: true (and suspended set) when the
 * slice has taken one and is spent; else counts this one. */
bool slice_over(im_sorvat_conf *conf);
// Lets a test act between two steps of a walk.
inline void step(im_sorvat_conf *conf)
{
    if (conf->step_hook != nullptr)
        conf->step_hook(conf->step_hook_arg);
}
/* Posts the module's one scan event, due at time (0: now). A pending one that
 * comes due earlier stays, so there is never more than one chain. */
void schedule_scan(qz_module_t *module, apr_time_t due);
void drop_scan_event(im_sorvat_conf *conf);
void scan_slice(qz_module_t *module);
// An exception ends the scan under way; the baseline keeps what was written.
void abandon_scan(qz_module_t *module);

}  // namespace sorvat

#endif /* IM_SORVAT_INTERNAL_H */
